"""The Python module kelmor, against what the kelmor program lists and extracts.

Run by CTest (the `python` test) with the build's package first on PYTHONPATH,
and KELMOR_BIN, KELMOR_MKTAPE and KELMOR_FIXTURES naming the programs and the
real tapes.
"""

import bz2
import concurrent.futures
import datetime
import errno
import gzip
import hashlib
import io
import json
import lzma
import os
import pathlib
import shutil
import subprocess
import threading
import zipfile

import pytest

import kelmor

KELMOR = os.environ.get("KELMOR_BIN", "kelmor")
FIXTURES = pathlib.Path(os.environ.get("KELMOR_FIXTURES", "../shared/fixtures"))
REAL = ["simh_dos11.tap", "simh_padded.tap", "dos11_magtape.tap"]

# Tapes built here: RADIX-50 names, 14-byte headers, records and tape marks.
R50 = " abcdefghijklmnopqrstuvwxyz$.?0123456789"


def r50(text):
    out = b""
    for i in range(0, len(text), 3):
        w = 0
        for c in text[i : i + 3].ljust(3):
            w = w * 40 + R50.index(c)
        out += w.to_bytes(2, "little")
    return out


def header(name, typ, owner, prot=0o233, date=28354):
    long = r50(name[6:9].ljust(3)) if len(name) > 6 else b"\0\0"
    return (r50(name[:6].ljust(6)) + r50(typ.ljust(3)) + bytes([owner[1], owner[0]])
            + prot.to_bytes(2, "little") + date.to_bytes(2, "little") + long)


def record(data, filler=b"\x5f"):
    n = len(data).to_bytes(4, "little")
    return n + data + (filler if len(data) % 2 else b"") + n


MARK = bytes(4)


def pattern(n, seed=0):
    return bytes((i * 7 + i // 251 + seed) & 0xFF for i in range(n))


def text(s):
    return s.replace("\n", "\r\n").encode().ljust(512, b"\0")


# name, type, owner, records
FILES = [
    ("prog14", "sav", (1, 1), [pattern(512), pattern(14)]),
    ("notes", "txt", (1, 2), [text("first line\nsecond line\n")]),
    ("example12", "mac", (3, 4), [text("\tMOV\tR0,R1\n" * 50), text("\tHALT\n")]),
    ("odd", "obj", (3, 4), [pattern(13, 1), pattern(1001, 2), b"z"]),
    ("empty", "dat", (200, 200), []),
]


def build(files=FILES):
    """The tape of files, and where each file's header lies."""
    image = b""
    offsets = []
    for name, typ, owner, recs in files:
        offsets.append(len(image))
        image += record(header(name, typ, owner))
        for r in recs:
            image += record(r)
        image += MARK
    return image + MARK, offsets


def kelmor_run(path, *words, cwd):
    """kelmor --json of the image, every owner's files extracted into cwd: its file lines, each
    with the bytes it extracted, its messages (without "kelmor: ") and its status."""
    r = subprocess.run([KELMOR, "--json", "--all-owners", "--quiet", *words, "-f", str(path)],
                       cwd=cwd, capture_output=True, check=False)
    files = []
    for line in r.stdout.decode().splitlines():
        o = json.loads(line)
        if o["type"] == "file":
            o["data"] = (pathlib.Path(cwd) / o["file"]).read_bytes()
            files.append(o)
    err = [line.removeprefix("kelmor: ") for line in r.stderr.decode().splitlines()]
    return files, err, r.returncode


def everything(tape, text=False):
    """What iterating a tape gives: each file's fields and bytes."""
    return [(f.name, f.type, f.owner, f.protection, f.date, f.offset, f.read(text=text),
             f.records, f.size, f.damaged, f.member) for f in tape]


def write(tmp, name, data):
    p = tmp / name
    p.write_bytes(data)
    return p


def real(name):
    p = FIXTURES / name
    if not p.exists():
        pytest.skip(f"the real tape {p} is not there")
    return p


@pytest.mark.parametrize("name", REAL)
@pytest.mark.parametrize("text", [False, True])
def test_real_tapes_give_what_kelmor_extracts(tmp_path, name, text):
    path = real(name)
    words = ["--long-names"] + (["--text"] if text else [])
    want, err, status = kelmor_run(path, *words, cwd=tmp_path)
    with kelmor.open(path, long_names=True) as tape:
        got = [(f, f.read(text=text)) for f in tape]
        assert tape.status == status == 0
        assert tape.messages == [] and err == []
        assert tape.layout == "simh" and tape.packed is None
    assert len(got) == len(want)
    for (f, data), w in zip(got, want):
        assert f"{f.owner[0]},{f.owner[1]}/{f.name}.{f.type}" == w["file"]
        assert list(f.owner) == w["owner"]
        assert f"{f.protection:03o}" == w["protection"]
        assert (f.date.isoformat() if f.date else None) == w["date"]
        assert (f.offset, f.records, f.size, f.damaged) == (
            w["offset"], w["records"], w["bytes"], w["damaged"])
        assert f.member is None
        assert data == w["data"]


# DOS-11 volumes, found from their bytes or named by their medium, read as tapes.
@pytest.mark.parametrize("name, medium", [("dos11_rk05.dsk", "rk05"),
                                          ("dos11_dectape.dta", "dectape")])
def test_real_volumes_give_what_kelmor_extracts(tmp_path, name, medium):
    path = real(name)
    want, err, status = kelmor_run(path, "--long-names", cwd=tmp_path)
    for fmt in (None, medium):
        with kelmor.open(path, long_names=True, format=fmt) as tape:
            got = [(f"{f.owner[0]},{f.owner[1]}/{f.name}.{f.type}", f.records, f.size,
                    f.contiguous, f.block, f.blocks, f.damaged, f.read()) for f in tape]
            assert tape.layout == medium and tape.status == status == 0
        assert got == [(w["file"], w["records"], w["bytes"], w["contiguous"], w["block"],
                        w["blocks"], w["damaged"], w["data"]) for w in want]


def pipe_path(data):
    """A path that reads data from a pipe, written by a thread of its own."""
    r, w = os.pipe()

    def feed():
        with os.fdopen(w, "wb") as f:
            try:
                f.write(data)
            except BrokenPipeError:
                pass

    threading.Thread(target=feed, daemon=True).start()
    return f"/dev/fd/{r}", r


def zipped(image):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("readme.txt", "not a tape")
        z.writestr("tapes/t.tap", image)
    return b.getvalue()


SOURCES = {
    "plain": (lambda b: b, None),
    "gzip": (gzip.compress, "gzip"),
    "bzip2": (bz2.compress, "bzip2"),
    "xz": (lzma.compress, "xz"),
    "zip": (zipped, "zip"),
}


@pytest.mark.parametrize("source", [*SOURCES, "pipe", "gzip pipe", "zstd"])
def test_every_source_gives_the_same_files(tmp_path, source):
    image, offsets = build()
    if source == "zstd":
        if shutil.which("zstd") is None:
            pytest.skip("no zstd program to compress with")
        data = subprocess.run(["zstd", "-q", "-c"], input=image, capture_output=True,
                              check=True).stdout
        packed = "zstd"
    elif source.endswith("pipe"):
        data, packed = (gzip.compress(image), "gzip") if source == "gzip pipe" else (image, None)
    else:
        pack, packed = SOURCES[source]
        data = pack(image)
    fd = None
    if source.endswith("pipe"):
        path, fd = pipe_path(data)
    else:
        path = write(tmp_path, "t.tap", data)
    try:
        with kelmor.open(path, long_names=True, member="*.tap" if source == "zip" else None) as t:
            got = everything(t)
            assert (t.layout, t.packed, t.status, t.messages) == ("simh", packed, 0, [])
    finally:
        if fd is not None:
            os.close(fd)
    member = "tapes/t.tap" if source == "zip" else None
    assert got == [
        (name, typ, owner, 0o233, datetime.date(1998, 12, 20), at,
         b"".join(recs), len(recs), len(b"".join(recs)), False, member)
        for (name, typ, owner, recs), at in zip(FILES, offsets)
    ]


def test_text_is_host_text(tmp_path):
    image, _ = build()
    path = write(tmp_path, "t.tap", image)
    want, _, _ = kelmor_run(path, "--long-names", "--text", cwd=tmp_path)
    with kelmor.open(path, long_names=True) as tape:
        assert [f.read(text=True) for f in tape] == [w["data"] for w in want]
    assert want[1]["data"] == b"first line\nsecond line\n"


def test_a_plain_file_is_read_again_at_any_time(tmp_path):
    path = write(tmp_path, "t.tap", build()[0])
    with kelmor.open(path, long_names=True) as tape:
        files = list(tape)
        assert tape.status == 0
        for f, (_, _, _, recs) in zip(reversed(files), reversed(FILES)):
            assert f.read() == b"".join(recs)
            with f.open() as r:
                assert isinstance(r, io.BufferedReader) and r.seekable()
                assert r.read(5) + r.read() == b"".join(recs)
                r.seek(3)
                got = r.read(1000)
                assert got == b"".join(recs)[3:1003]
                assert r.tell() == 3 + len(got)


@pytest.mark.parametrize("pack", [gzip.compress, lambda b: b], ids=["gzip", "pipe"])
def test_a_stream_keeps_a_files_bytes_until_the_next_is_taken(tmp_path, pack):
    data = pack(build()[0])
    path, fd = pipe_path(data)
    try:
        with kelmor.open(path, long_names=True) as tape:
            a = next(tape)
            assert a.read() == a.read() == pattern(512) + pattern(14)
            b = next(tape)
            with pytest.raises(kelmor.StreamError):
                a.read()
            assert isinstance(kelmor.StreamError(), io.UnsupportedOperation)
            assert b.size == 512  # read on to its end, its bytes kept
            with b.open() as r:
                assert not r.seekable()
                assert r.read() == text("first line\nsecond line\n")
            assert b.read() == text("first line\nsecond line\n")
            c = next(tape)
            with c.open() as r:  # streamed: handed out once
                assert r.read(100) == text("\tMOV\tR0,R1\n" * 50)[:100]
                with pytest.raises(kelmor.StreamError):
                    c.read()
                assert len(r.read()) == 600 + 512 - 100
            assert [f.name for f in tape] == ["odd", "empty"]
            assert c.size == 600 + 512 and tape.status == 0
    finally:
        os.close(fd)


def test_damage_as_kelmor_tells_it(tmp_path):
    image, offsets = build()
    bad = bytearray(image)
    bad[offsets[1] - 7] ^= 1  # the trailing count of prog14.sav's last record
    junk = image[: offsets[3]] + b"no entry of a tape" + image[offsets[3]:]
    for name, data in [("flipped", bytes(bad)), ("junk", junk), ("cut", image[:offsets[2] + 300]),
                       ("cut.gz", gzip.compress(image)[:-40])]:
        path = write(tmp_path, name, data)
        for salvage in (False, True):
            out = tmp_path / f"{name}-{salvage}"
            out.mkdir()
            want, err, status = kelmor_run(path, "--long-names", *(["--salvage"] * salvage),
                                           cwd=out)
            with kelmor.open(path, long_names=True, salvage=salvage) as tape:
                got = [(f"{f.owner[0]},{f.owner[1]}/{f.name}.{f.type}", f.read(), f.records,
                        f.damaged) for f in tape]
                assert tape.status == status == 1
                for m in tape.messages:
                    assert f"{path}: {m}" in err or m in err, (m, err)
            assert got == [(w["file"], w["data"], w["records"], w["damaged"]) for w in want]
            assert any(d for *_, d in got), name


def test_a_check_that_fails_after_a_files_end_damages_it(tmp_path):
    gz = bytearray(gzip.compress(build()[0]))
    gz[-6] ^= 0x10  # the CRC at the end of the stream
    path = write(tmp_path, "t.tap.gz", bytes(gz))
    want, _, status = kelmor_run(path, "--long-names", cwd=tmp_path)
    with kelmor.open(path, long_names=True) as tape:
        files = list(tape)
        assert tape.status == status == 1
        assert any("may be wrong" in m for m in tape.messages)
    assert [f.damaged for f in files] == [w["damaged"] for w in want] == [True] * len(FILES)


def test_errors_are_pythons(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        kelmor.open(tmp_path / "nosuch.tap")
    assert e.value.errno == errno.ENOENT and e.value.filename == str(tmp_path / "nosuch.tap")
    with pytest.raises(IsADirectoryError):
        kelmor.open(tmp_path)
    hello = write(tmp_path, "hello.txt", b"Hello, world\n")
    with pytest.raises(kelmor.NotATapeError, match="first bytes 48 65 6c 6c 6f 2c 20 77"):
        kelmor.open(hello)
    assert issubclass(kelmor.NotATapeError, ValueError)
    with pytest.raises(ValueError, match="format"):
        kelmor.open(hello, format="dos")
    two = write(tmp_path, "two.zip", zip2())
    with pytest.raises(kelmor.NotATapeError, match="choose one with --member"):
        kelmor.open(two)
    with kelmor.open(two, member="b.tap") as t:
        assert [f.name for f in t] == ["a"]
    with kelmor.open(write(tmp_path, "empty.tap", b"")) as t:
        assert list(t) == [] and t.status == 0
    t = kelmor.open(write(tmp_path, "t.tap", build()[0]))
    f = next(t)
    t.close()
    assert t.closed
    with pytest.raises(ValueError, match="closed"):
        f.read()
    with pytest.raises(ValueError, match="closed"):
        next(t)
    with pytest.raises(ValueError, match="closed"):
        f.size  # noqa: B018 (its end never came)


def zip2():
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w") as z:
        z.writestr("a.tap", MARK)
        z.writestr("b.tap", record(header("a", "dat", (1, 2))) + record(b"xyz") + MARK)
    return b.getvalue()


def digest(f):
    return (f.name, f.size, hashlib.sha256(f.read()).hexdigest())


def digests(tape):
    return [digest(f) for f in tape]


def test_two_tapes_at_once(tmp_path):
    plain = write(tmp_path, "a.tap", build()[0])
    other = build(FILES[::-1])[0]
    packed = write(tmp_path, "b.tap.gz", gzip.compress(other))
    with kelmor.open(plain, long_names=True) as a, kelmor.open(packed) as b:
        alone = (digests(kelmor.open(plain, long_names=True)), digests(kelmor.open(packed)))
        both = [(digest(x), digest(y)) for x, y in zip(a, b)]  # file by file, in turn
        assert [x for x, _ in both] == alone[0] and [y for _, y in both] == alone[1]
    # Each in a thread of its own, many at once.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        runs = [pool.submit(lambda p=p: digests(kelmor.open(p, long_names=p == plain)))
                for p in [plain, packed] * 8]
        assert [r.result() for r in runs] == [alone[0], alone[1]] * 8


def test_threads_may_share_a_tape(tmp_path):
    files = [(f"f{i:05d}", "dat", (1, 2), [pattern(100 + i, i)]) for i in range(400)]
    path = write(tmp_path, "t.tap", build(files)[0])
    tape = kelmor.open(path)
    got = []
    lock = threading.Lock()

    def work():
        for f in tape:
            data = f.read()
            with lock:
                got.append((f.name, data))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == [(n, recs[0]) for n, _, _, recs in files]
    assert tape.status == 0


def test_the_stubs_name_what_the_module_has():
    import ast

    stub = pathlib.Path(kelmor.__file__).with_name("__init__.pyi")
    tree = ast.parse(stub.read_text())
    classes = {n.name: {m.name for m in n.body if isinstance(m, ast.FunctionDef)}
               for n in tree.body if isinstance(n, ast.ClassDef)}
    for cls in ("File", "Tape"):
        public = {a for a in dir(getattr(kelmor, cls))
                  if not a.startswith("_") or a in ("__iter__", "__next__", "__enter__",
                                                    "__exit__")}
        assert public <= classes[cls], public - classes[cls]
    assert pathlib.Path(kelmor.__file__).with_name("py.typed").exists()
