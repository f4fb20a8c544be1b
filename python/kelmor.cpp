// The Python module kelmor (its compiled part, kelmor._kelmor), over libkelmor's public API
// alone: a tape is an image being read, iterated file by file; a file's bytes are taken from the
// image's events as they come, or, where the image is a plain regular file, read again where its
// records lie.  Every record is handled here, in C++; Python sees one call per file.
//
// Each tape has a lock, taken with the GIL let go, around everything that touches its image or
// its files' state: two Python threads may share a tape, and one that waits on a slow pipe holds
// no other thread up.
#include <kelmor/kelmor.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

constexpr std::size_t SPAN = std::size_t{1} << 20U; // bytes read again from the image at a time
constexpr std::size_t TEXTPAD = 65;                 // room that untext needs beyond its input

// Records of one length that lie step bytes apart: a file of records of one length is a run or
// two, whatever its size.
struct run {
    unsigned long long at;   // where the first one's data lie in the image
    std::size_t len;         // the bytes of each
    unsigned long long step; // from one to the next
    std::size_t n;           // how many
};

// A file of the tape: its header, and what is known of its data.
struct entry {
    explicit entry(const kelmor::file &f) : head(f) {}
    const kelmor::file head;     // its header's fields
    long long records = 0;       // at its end: its data records,
    unsigned long long size = 0; // their bytes,
    unsigned long long end = 0;  // where its last record ends in the image,
    bool damaged = false;        // and whether data of it were lost
    bool ended = false;
    std::vector<run> runs; // where its records lie, in a plain file
    // In a stream: its bytes from byte keptat on, that have been read and not handed out; gone
    // once the next file is taken.
    std::string kept;
    unsigned long long keptat = 0;
    bool gone = false;
};

// What the reader of an image has.
struct tapestate {
    std::mutex mu;
    kelmor::image *im = nullptr; // null once closed
    std::string shown;           // the image's name, as given
    std::string member;          // the setting, which the image reads as it goes
    bool again = false;          // a plain file, whose records can be read again
    bool packed = false;         // compressed or in an archive
    std::string layout = "simh";
    std::optional<std::string> packname;
    std::optional<std::string> mbrname;
    std::vector<std::string> msgs;
    int status = 0;
    bool done = false;                      // EV_DONE has come
    kelmor::event held;                     // an event taken ahead, at the opening, not yet handled
    bool hasheld = false;                   //
    std::shared_ptr<entry> cur;             // the file whose data are being read
    std::shared_ptr<entry> last;            // the file last given
    std::vector<std::weak_ptr<entry>> ends; // of a packed image, the files ended, for checks
                                            // that fail after their end
    std::vector<unsigned char> span;        // what reread reads of the image at a time
    tapestate() = default;
    tapestate(const tapestate &) = delete;
    tapestate &operator=(const tapestate &) = delete;
    ~tapestate()
    {
        kelmor::imgclose(im);
    }
};

using tapeptr = std::shared_ptr<tapestate>;
using entryptr = std::shared_ptr<entry>;

// The exceptions, made in C++ without the GIL and turned into Python's where they leave.
struct notape : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct streamgone : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct syserr {
    int err;
    std::string name;
};

[[noreturn]] void closed()
{
    throw py::value_error("I/O operation on closed tape");
}

// f runs with the GIL let go and the tape's lock held.
template <class F>
auto locked(tapestate &t, F f)
{
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lk(t.mu);
    return f();
}

void addrun(entry &x, unsigned long long at, std::size_t len)
{
    if (!x.runs.empty()) {
        run &r = x.runs.back();
        if (r.len == len && r.n == 1 && at > r.at) {
            r.step = at - r.at;
            ++r.n;
            return;
        }
        if (r.len == len && at == r.at + r.n * r.step) {
            ++r.n;
            return;
        }
    }
    x.runs.push_back({at, len, 0, 1});
}

// A check of the packing failed on the bytes [from, to): every file ended whose bytes lie there
// is damaged (the library marks the one being read).
void marked(tapestate &t, unsigned long long from, unsigned long long to)
{
    std::size_t keep = 0;
    for (std::weak_ptr<entry> &w : t.ends) {
        entryptr x = w.lock();
        if (x == nullptr)
            continue;
        if (from < x->end && x->head.offset < to)
            x->damaged = true;
        t.ends[keep++] = std::move(w);
    }
    t.ends.resize(keep);
}

// The next event into e, its bookkeeping done: the file it begins or ends, where a record lies,
// the messages; false once the image is read (or closed).
bool step(tapestate &t, kelmor::event &e)
{
    if (t.hasheld) {
        e = t.held;
        t.hasheld = false;
    } else if (t.done || t.im == nullptr || !kelmor::imgnext(t.im, e)) {
        t.done = t.done || t.im != nullptr;
        return false;
    }
    switch (e.kind) {
    case kelmor::EV_FILE:
        t.cur = std::make_shared<entry>(*e.f);
        break;
    case kelmor::EV_DATA:
        if (e.f != nullptr && t.again)
            addrun(*t.cur, e.at, e.len);
        break;
    case kelmor::EV_END: {
        entry &x = *t.cur;
        x.records = e.f->records;
        x.size = e.f->size;
        x.end = e.f->end;
        x.damaged = e.f->damaged;
        x.ended = true;
        if (t.packed)
            t.ends.push_back(t.cur);
        t.cur.reset();
        break;
    }
    case kelmor::EV_MESSAGE:
        t.msgs.emplace_back(e.text);
        if (e.from < e.to)
            marked(t, e.from, e.to);
        break;
    case kelmor::EV_DONE:
        t.done = true;
        break;
    }
    t.status = kelmor::imgstatus(t.im);
    return true;
}

// Reads on to the end of x, which is being read: its bytes kept where keep.  False where the
// tape was closed first.
bool drain(tapestate &t, entry &x, bool keep)
{
    kelmor::event e;
    while (!x.ended && t.cur.get() == &x && step(t, e))
        if (keep && e.kind == kelmor::EV_DATA && e.f != nullptr)
            x.kept.append(reinterpret_cast<const char *>(e.data), e.len);
    return x.ended;
}

// x's end, read on to where it has not come, its bytes kept in a stream (so that they can still
// be read): f.size and the others need it.
void ended(tapestate &t, entry &x)
{
    if (!x.ended && !drain(t, x, !t.again))
        closed();
}

// n bytes of x from byte pos, read again from the image where its records lie, into to; the
// bytes given.
std::size_t reread(tapestate &t, const entry &x, unsigned long long pos, unsigned char *to,
                   std::size_t n)
{
    std::vector<unsigned char> &span = t.span;
    std::size_t got = 0;
    unsigned long long start = 0; // the file's byte where the run begins
    for (const run &r : x.runs) {
        unsigned long long bytes = static_cast<unsigned long long>(r.len) * r.n;
        if (got == n)
            break;
        if (pos >= start + bytes) {
            start += bytes;
            continue;
        }
        std::size_t i = (pos - start) / r.len; // its record where pos lies
        std::size_t skip = (pos - start) % r.len;
        while (i < r.n && got < n) {
            // As many records as a span holds, in one read.
            std::size_t k =
                r.step > 0 ? std::min<std::size_t>(r.n - i, (SPAN - r.len) / r.step + 1) : 1;
            std::size_t len = (k - 1) * r.step + r.len;
            span.resize(len);
            long long rd = kelmor::imgreadat(t.im, span.data(), len, r.at + i * r.step);
            if (rd < static_cast<long long>(len))
                throw syserr{rd < 0 ? errno : EIO, t.shown};
            for (std::size_t j = 0; j < k && got < n; ++j, skip = 0) {
                std::size_t c = std::min(r.len - skip, n - got);
                std::memcpy(to + got, span.data() + j * r.step + skip, c);
                got += c;
            }
            i += k;
        }
        start += bytes;
        pos = start;
    }
    return got;
}

// DOS-11 text back into host text, a whole file's.
std::string hosttext(const unsigned char *p, std::size_t n)
{
    std::string out(n + TEXTPAD, '\0');
    bool cr = false;
    auto *to = reinterpret_cast<unsigned char *>(out.data());
    std::size_t k = kelmor::untext(to, p, n, &cr);
    if (cr) // a CR at the very end is the file's own
        to[k++] = '\r';
    out.resize(k);
    return out;
}

std::string gonewhy(const tapestate &t, const entry &x)
{
    return t.shown + ": the bytes of " + x.head.name + "." + x.head.type +
           " are gone: an image in a pipe or a compressed stream, or a volume whose blocks lie "
           "scattered in it, is read in one pass, and a file's bytes can be read once, until "
           "the next file is taken";
}

// A plain file's bytes, whole, read again where its records lie into a bytes object of its
// size: one copy, into one block of memory.
py::bytes plainread(tapestate &t, entry &x, bool text)
{
    unsigned long long size = locked(t, [&] {
        if (t.im == nullptr || (!x.ended && !drain(t, x, false)))
            closed();
        return x.size;
    });
    auto b = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!b)
        throw py::error_already_set();
    // (b is this call's alone until it returns: it is filled without the GIL)
    auto *to = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(b.ptr()));
    std::string host;
    locked(t, [&] {
        if (t.im == nullptr)
            closed();
        reread(t, x, 0, to, size);
        if (text)
            host = hosttext(to, size);
    });
    if (!text)
        return b;
    return {host};
}

// The file's bytes, whole, in a bytes object.
py::bytes fileread(const tapeptr &tp, const entryptr &xp, bool text)
{
    tapestate &t = *tp;
    entry &x = *xp;
    if (t.again)
        return plainread(t, x, text);
    std::string bytes;
    locked(t, [&] {
        if (t.im == nullptr)
            closed();
        if (x.gone || x.keptat > 0)
            throw streamgone(gonewhy(t, x));
        if (!drain(t, x, true))
            closed();
        bytes =
            text ? hosttext(reinterpret_cast<const unsigned char *>(x.kept.data()), x.kept.size())
                 : x.kept;
    });
    return {bytes};
}

// What f.open() reads from: the file's bytes from byte pos on.
struct source {
    tapeptr t;
    entryptr x;
    unsigned long long pos = 0;
};

std::size_t srcread(source &s, unsigned char *to, std::size_t n)
{
    tapestate &t = *s.t;
    entry &x = *s.x;
    if (t.im == nullptr)
        closed();
    if (t.again) {
        if (s.pos >= x.size)
            return 0;
        std::size_t got = reread(t, x, s.pos, to, std::min<unsigned long long>(n, x.size - s.pos));
        s.pos += got;
        return got;
    }
    if (x.gone || s.pos < x.keptat)
        throw streamgone(gonewhy(t, x));
    if (s.pos < x.keptat + x.kept.size()) {
        std::size_t c = std::min<unsigned long long>(n, x.keptat + x.kept.size() - s.pos);
        std::copy_n(x.kept.data() + (s.pos - x.keptat), c, to);
        s.pos += c;
        return c;
    }
    if (x.ended)
        return 0;
    // Past what was kept: the next record, handed out once, its rest kept.
    x.kept.clear();
    x.keptat = s.pos;
    kelmor::event e;
    while (!x.ended && t.cur.get() == &x && step(t, e)) {
        if (e.kind != kelmor::EV_DATA || e.f == nullptr)
            continue;
        std::size_t c = std::min(n, e.len);
        std::memcpy(to, e.data, c);
        x.kept.assign(reinterpret_cast<const char *>(e.data) + c, e.len - c);
        s.pos += c;
        x.keptat = s.pos;
        return c;
    }
    if (!x.ended)
        closed();
    return 0;
}

std::string fsname(const py::object &path)
{
    py::bytes b = py::module_::import("os").attr("fsencode")(path);
    return std::string(b);
}

// kelmor.open(): the image opened and its first read made, so that what is no tape is told
// here; messages before the first file are kept.
tapeptr tapeopen(const py::object &path, bool salvage, bool longnm,
                 const std::optional<std::string> &format, const std::optional<py::object> &member)
{
    auto tp = std::make_shared<tapestate>();
    tapestate &t = *tp;
    std::string name = fsname(path);
    t.shown = py::str(py::module_::import("os").attr("fsdecode")(path));
    kelmor::settings s;
    s.salvage = salvage;
    s.long_names = longnm;
    s.format = format ? format->c_str() : nullptr;
    if (member) {
        t.member = fsname(*member);
        s.member = t.member.c_str();
    }
    locked(t, [&] {
        t.im = kelmor::imgopen(name.c_str(), s);
        if (t.im == nullptr && errno == EINVAL && format) // (the library's word for it)
            throw py::value_error("format '" + *format +
                                  "' is neither a layout nor a medium that kelmor reads");
        if (t.im == nullptr)
            throw syserr{errno, t.shown};
        kelmor::event e;
        while (kelmor::imgnext(t.im, e)) {
            if (e.kind == kelmor::EV_MESSAGE && e.status >= 2)
                throw notape(t.shown + ": " + e.text);
            if (e.kind == kelmor::EV_MESSAGE) {
                t.msgs.emplace_back(e.text);
                continue;
            }
            t.held = e;
            t.hasheld = true;
            break;
        }
        t.again = kelmor::imgreadat(t.im, nullptr, 0, 0) == 0;
        const char *p = kelmor::imgpacked(t.im);
        t.packed = p != nullptr;
        if (p != nullptr)
            t.packname = p;
        if (const char *m = kelmor::imgmember(t.im))
            t.mbrname = m;
        t.layout = kelmor::imglayout(t.im);
        t.status = kelmor::imgstatus(t.im);
    });
    return tp;
}

// The Python objects: each holds the tape's state, which lives as long as any of them.
struct Tape {
    tapeptr t;
};
struct File {
    tapeptr t;
    entryptr x;
};

std::optional<File> tapenext(const Tape &tape)
{
    tapestate &t = *tape.t;
    entryptr x = locked(t, [&]() -> entryptr {
        if (t.im == nullptr)
            closed();
        if (t.last != nullptr && !t.again) { // its bytes go
            t.last->gone = true;
            t.last->kept = std::string();
        }
        if (t.cur != nullptr)
            drain(t, *t.cur, false);
        kelmor::event e;
        while (step(t, e))
            if (e.kind == kelmor::EV_FILE)
                return t.last = t.cur;
        t.last.reset();
        return nullptr;
    });
    if (x == nullptr)
        return std::nullopt;
    return File{tape.t, x};
}

void tapeclose(const Tape &tape)
{
    tapestate &t = *tape.t;
    locked(t, [&] {
        if (t.im != nullptr)
            t.status = kelmor::imgstatus(t.im);
        kelmor::imgclose(t.im);
        t.im = nullptr;
        t.cur.reset();
    });
}

// A field known at the file's end.
template <class F>
auto atend(const File &f, F get)
{
    return locked(*f.t, [&] {
        ended(*f.t, *f.x);
        return get(*f.x);
    });
}

const char *const TAPEDOC =
    R"(A tape image being read, from its start to its end, in one pass.

Iterating it gives its files in turn, each a kelmor.File.  An image in a
plain regular file can be read again where its records lie, so that each
file's bytes can be read at any time while the tape is open.  An image in a
pipe, or a compressed image, or a file of an archive, is read in one pass, as
tarfile reads a stream: a file's bytes are there until the next file is
taken, and can be read once (f.read() any number of times, or f.open()),
unless f.size, f.records or f.damaged was asked first.

It is a context manager: leaving the with block closes it.)";

const char *const FILEDOC =
    R"(A file of a tape: what its header says, and what its data held.

name, type, owner (project, programmer), protection and date are its
header's; records, size and damaged are known at its end: asking one of them
before reads on to it (in a stream, keeping the file's bytes in memory, so
that they can still be read).  Of a compressed image, a check of the
compression that fails after the file's end (a CRC at the end of the stream)
may still make damaged true: it is final once the tape has been read to its
end.)";

// kelmor.NotATapeError, kelmor.StreamError, and OSError with errno, from what C++ throws.
void deferrors(py::module_ &m)
{
    static py::exception<notape> notapeexc(m, "NotATapeError", PyExc_ValueError);
    notapeexc.doc() = "The image holds no tape that kelmor reads (and kelmor ends with status 2).";
    py::object unsupported = py::module_::import("io").attr("UnsupportedOperation");
    static py::exception<streamgone> goneexc(m, "StreamError", unsupported.ptr());
    goneexc.doc() = "The bytes of a file of a tape read in one pass are no longer there.";
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the translator type pybind11 takes
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const notape &e) {
            notapeexc(e.what());
        } catch (const streamgone &e) {
            goneexc(e.what());
        } catch (const syserr &e) {
            py::object err = py::module_::import("builtins").attr("OSError");
            PyErr_SetObject(err.ptr(), py::make_tuple(e.err, std::strerror(e.err), e.name).ptr());
        }
    });
}

void deffile(py::module_ &m)
{
    py::class_<File>(m, "File", FILEDOC)
        .def_property_readonly(
            "name", [](const File &f) { return std::string(f.x->head.name); },
            "Its name, up to 6 characters (9 with long_names), in lower case.")
        .def_property_readonly(
            "type", [](const File &f) { return std::string(f.x->head.type); },
            "Its type, up to 3 characters.")
        .def_property_readonly(
            "owner", [](const File &f) { return py::make_tuple(f.x->head.proj, f.x->head.prog); },
            "Its owner, the UIC, as (project, programmer).")
        .def_property_readonly(
            "protection", [](const File &f) { return f.x->head.prot; },
            "Its protection code (0o233 is <233>).")
        .def_property_readonly(
            "date",
            [](const File &f) -> py::object {
                const kelmor::file &h = f.x->head;
                if (h.year == 0)
                    return py::none();
                return py::module_::import("datetime").attr("date")(h.year, h.month, h.day);
            },
            "Its date, a datetime.date, or None where its header has none or no day.")
        .def_property_readonly(
            "offset", [](const File &f) { return f.x->head.offset; },
            "Where its header lies in the image (decompressed).")
        .def_property_readonly(
            "contiguous", [](const File &f) { return f.x->head.contiguous; },
            "Of a DOS-11 volume: its blocks lie one after another (else each links to the "
            "next).  False on a tape.")
        .def_property_readonly(
            "block", [](const File &f) { return f.x->head.block; },
            "Of a DOS-11 volume: its first block, 0 where it has none.  0 on a tape.")
        .def_property_readonly(
            "blocks", [](const File &f) { return f.x->head.blocks; },
            "Of a DOS-11 volume: how many blocks it has, as its directory entry says.  0 on a "
            "tape.")
        .def_property_readonly(
            "member", [](const File &f) { return f.t->mbrname; },
            "The file of the archive that the tape was read from, or None.")
        .def_property_readonly(
            "records",
            [](const File &f) { return atend(f, [](const entry &x) { return x.records; }); },
            "Its data records.")
        .def_property_readonly(
            "size", [](const File &f) { return atend(f, [](const entry &x) { return x.size; }); },
            "The bytes of its data records, as f.read() gives them.")
        .def_property_readonly(
            "damaged",
            [](const File &f) { return atend(f, [](const entry &x) { return x.damaged; }); },
            "Data of it were lost, to damage, a failed check of the compression or a record of "
            "more than 8192 bytes, whose first 8192 alone are given.")
        .def(
            "read", [](const File &f, bool text) { return fileread(f.t, f.x, text); },
            py::kw_only(), py::arg("text") = false,
            R"(Its bytes, as kelmor extracts them.

With text=True, turned from DOS-11 text back into host text, as kelmor --text
does: CR LF becomes LF, NUL and DEL fill go.)")
        .def(
            "open",
            [](const File &f) {
                locked(*f.t, [&] {
                    if (f.t->im == nullptr)
                        closed();
                    if (f.t->again)
                        ended(*f.t, *f.x);
                });
                return py::module_::import("kelmor").attr("_reader")(source{f.t, f.x, 0});
            },
            R"(A binary file object (an io.BufferedReader) that reads its bytes.

Of a plain regular file it can seek; of a tape read in one pass it streams
them, each once.)")
        .def("__repr__", [](const File &f) {
            const kelmor::file &h = f.x->head;
            return "<kelmor.File [" + std::to_string(h.proj) + "," + std::to_string(h.prog) + "] " +
                   h.name + "." + h.type + ">";
        });
}

void deftape(py::module_ &m)
{
    py::class_<source>(m, "_Source")
        .def("readinto",
             [](source &s, const py::buffer &b) {
                 py::buffer_info info = b.request(true);
                 auto n = static_cast<std::size_t>(info.size * info.itemsize);
                 auto *to = static_cast<unsigned char *>(info.ptr);
                 return locked(*s.t, [&] { return srcread(s, to, n); });
             })
        .def("seekable", [](const source &s) { return s.t->again; })
        .def("tell", [](const source &s) { return s.pos; })
        .def("seek", [](source &s, long long off, int whence) {
            if (!s.t->again)
                throw streamgone(s.t->shown +
                                 ": an image in a pipe or a compressed stream, or a volume whose "
                                 "blocks lie scattered in it, is read in one pass: its files "
                                 "cannot be sought in");
            long long base = whence == 0   ? 0
                             : whence == 1 ? static_cast<long long>(s.pos)
                             : whence == 2 ? static_cast<long long>(s.x->size)
                                           : throw py::value_error("whence must be 0, 1 or 2");
            if (base + off < 0)
                throw py::value_error("negative seek position");
            s.pos = static_cast<unsigned long long>(base + off);
            return s.pos;
        });

    py::class_<Tape>(m, "Tape", TAPEDOC)
        .def("__iter__", [](const Tape &t) { return t; })
        .def("__next__",
             [](const Tape &t) {
                 std::optional<File> f = tapenext(t);
                 if (!f)
                     throw py::stop_iteration();
                 return *f;
             })
        .def("close", &tapeclose, "Closes the image; the files' bytes can no longer be read.")
        .def("__enter__", [](const Tape &t) { return t; })
        .def("__exit__", [](const Tape &t, const py::args &) { tapeclose(t); })
        .def_property_readonly(
            "closed",
            [](const Tape &t) { return locked(*t.t, [&] { return t.t->im == nullptr; }); })
        .def_property_readonly(
            "layout", [](const Tape &t) { return t.t->layout; },
            "How its records lie: 'simh' (4-byte counts, padded or not) or 'tpc'; of a DOS-11 "
            "volume, its medium ('rk05', ...).")
        .def_property_readonly(
            "packed", [](const Tape &t) { return t.t->packname; },
            "The compression or archive it came in ('gzip', 'zip', ...), or None.")
        .def_property_readonly(
            "status", [](const Tape &t) { return locked(*t.t, [&] { return t.t->status; }); },
            "kelmor's exit status for what was read so far: 0, 1 where data were lost.")
        .def_property_readonly(
            "messages", [](const Tape &t) { return locked(*t.t, [&] { return t.t->msgs; }); },
            "What kelmor tells on standard error of the reading so far, a string each, without "
            "the 'kelmor: IMAGE: ' before it.")
        .def("__repr__", [](const Tape &t) { return "<kelmor.Tape '" + t.t->shown + "'>"; });
}

} // namespace

PYBIND11_MODULE(_kelmor, m)
{
    m.doc() = "libkelmor's reader of DOS-11 tape images, for the package kelmor";
    m.attr("__version__") = kelmor::version();

    deferrors(m);
    deffile(m);
    deftape(m);

    m.def(
        "open",
        [](const py::object &path, bool salvage, bool long_names,
           const std::optional<std::string> &format, const std::optional<py::object> &member) {
            return Tape{tapeopen(path, salvage, long_names, format, member)};
        },
        py::arg("path"), py::kw_only(), py::arg("salvage") = false, py::arg("long_names") = false,
        py::arg("format") = py::none(), py::arg("member") = py::none(),
        R"(Opens a DOS-11 tape image and reads its start: a kelmor.Tape.

path names it ('-' is standard input): SIMH's .tap, padded or not, or TPC;
or a DOS-11 volume (a disk pack, a floppy, a TU58 cartridge, a DECtape),
whose files are read as a tape's; compressed (gzip, bzip2, xz, lzip, zstd,
lz4, compress) or in a zip, tar or 7z archive.  salvage reads on past
damage, to every file that survived; long_names reads names of up to 9
characters; format is 'auto' (the default), 'simh' or 'tpc', or a volume's
medium ('rk05', 'rx01', 'tu58', 'dectape', ... as kelmor --format takes
them), ValueError for any other; member chooses the file of an archive, by
its path or a shell pattern.  OSError where it cannot be opened;
kelmor.NotATapeError (a ValueError) where it holds no tape.)");
}
