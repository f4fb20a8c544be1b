#!/usr/bin/env bash
# package.sh make BUILD DIR PROGRAM...: makes the .debs of the build in DIR with cpack and checks
# them: kelmor (each program, its compressed manual page and its bash completion), libkelmor1
# (the library under its SONAME in the multiarch directory, its shlibs, its symbols, which are
# what it exports, and its ldconfig trigger), libkelmor-dev (the header, the link, kelmor.pc,
# the CMake package and libkelmor(3)) and, where the build has the module, python3-kelmor (the
# module and its stubs, on the Python it was built for); each with Depends: from
# dpkg-shlibdeps, its copyright file and a changelog whose last entry is the package's version,
# and not one tag from lintian, pedantic and informational ones included.
# package.sh install DIR SOURCE PROGRAM...: installs those .debs together, runs each program's
# --version, reads each manual page and libkelmor(3) with man, lists and extracts a tape with
# the installed Python module (the real one of SOURCE/../shared/fixtures where it is there)
# against what the installed kelmor extracts, builds the example of SOURCE with pkg-config
# against the installed library and runs it, and purges the packages again; only where the
# machine allows it (root, dpkg, none of them installed already), and one run at a time.
set -u
mode=$1
shift
fail() { echo "$*"; exit 1; }
# has DEB FILE...: the package holds each file (a link too).
has() {
    local deb=$1 list f
    shift
    list=$(dpkg-deb -c "$deb") || exit 1
    for f in "$@"; do
        grep -q " \./$f\( -> .*\)\?\$" <<<"$list" || fail "$(basename "$deb") lacks $f: $list"
    done
}

if [ "$mode" = make ]; then
    build=$1 dir=$2
    shift 2
    rm -rf "$dir" || exit 1
    missing=
    for need in cpack:cmake dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-parsechangelog:dpkg-dev \
        dpkg-architecture:dpkg-dev file:file lintian:lintian nm:binutils; do
        command -v "${need%%:*}" >/dev/null || missing+=" ${need#*:}"
    done
    if [ -n "$missing" ]; then
        echo "skipped: the .debs are made and checked with packages not installed here:$missing"
        exit 77
    fi
    mkdir -p "$dir" || exit 1
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$dir" >"$dir/cpack.log" 2>&1 ||
        fail "cpack failed: $(cat "$dir/cpack.log")"
    pkgs="kelmor libkelmor1 libkelmor-dev"
    if [ -d "$build/python/kelmor" ]; then
        pkgs+=" python3-kelmor"
    else
        echo "python3-kelmor not made: the build has no Python module (pybind11-dev, python3-dev)"
    fi
    version=$(dpkg-parsechangelog -l "$(dirname "$0")/../packaging/changelog" -S Version)
    arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH) || exit 1
    debs=()
    for p in $pkgs; do
        deb=$(echo "$dir/${p}_"*.deb)
        [ -f "$deb" ] || fail "no $p .deb made: $(ls "$dir")"
        debs+=("$deb")
        [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
            fail "packaging/changelog: last entry $version, $p $(dpkg-deb -f "$deb" Version): add an entry"
        has "$deb" "usr/share/doc/$p/copyright" "usr/share/doc/$p/changelog.gz"
        depends=$(dpkg-deb -f "$deb" Depends)
        case $p in
        kelmor)
            for prog in "$@"; do
                has "$deb" "usr/bin/$prog" "usr/share/man/man1/$prog.1.gz" \
                    "usr/share/bash-completion/completions/$prog"
            done
            grep -q libc6 <<<"$depends" || fail "kelmor: no Depends: on libc6: $depends"
            grep -q libarchive13 <<<"$depends" || fail "kelmor: no Depends: on libarchive13: $depends"
            ;;
        libkelmor1)
            lib=usr/lib/$arch
            has "$deb" "$lib/libkelmor.so.1"
            grep -q libc6 <<<"$depends" || fail "libkelmor1: no Depends: on libc6: $depends"
            grep -q libarchive13 <<<"$depends" || fail "libkelmor1: no Depends: on libarchive13: $depends"
            rm -rf "${dir:?}/lib" && dpkg-deb -R "$deb" "$dir/lib" || exit 1
            so=$(readlink -f "$dir/lib/$lib/libkelmor.so.1")
            soname=$(objdump -p "$so" | awk '$1 == "SONAME" { print $2 }')
            [ "$soname" = libkelmor.so.1 ] || fail "libkelmor1: the SONAME is '$soname'"
            [ "$(cat "$dir/lib/DEBIAN/triggers")" = "activate-noawait ldconfig" ] ||
                fail "libkelmor1: no ldconfig trigger"
            grep -q "^libkelmor 1 libkelmor1 " "$dir/lib/DEBIAN/shlibs" ||
                fail "libkelmor1: shlibs: $(cat "$dir/lib/DEBIAN/shlibs")"
            for s in postinst postrm; do
                [ -e "$dir/lib/DEBIAN/$s" ] && fail "libkelmor1 has a $s: $(cat "$dir/lib/DEBIAN/$s")"
            done
            # Each symbol the library exports, and no other, in the symbols file.
            nm -D --defined-only "$so" | awk '{ print $3 }' | sort >"$dir/exported"
            awk '/^ / { sub(/@.*/, "", $1); print $1 }' "$dir/lib/DEBIAN/symbols" | sort \
                >"$dir/listed"
            diff "$dir/listed" "$dir/exported" >"$dir/symbols.diff" ||
                fail "packaging/libkelmor1.symbols is not what the library exports (> a symbol to add \
with the version it first came in, < one gone, which wants a new SONAME): $(cat "$dir/symbols.diff")"
            ;;
        libkelmor-dev)
            has "$deb" usr/include/kelmor/kelmor.h "usr/lib/$arch/libkelmor.so" \
                "usr/lib/$arch/pkgconfig/kelmor.pc" "usr/lib/$arch/cmake/kelmor/kelmorConfig.cmake" \
                usr/share/man/man3/libkelmor.3.gz
            grep -q "libkelmor1 (= $version)" <<<"$depends" ||
                fail "libkelmor-dev: no Depends: on libkelmor1 (= $version): $depends"
            ;;
        python3-kelmor)
            py=usr/lib/python3/dist-packages/kelmor
            has "$deb" "$py/__init__.py" "$py/__init__.pyi" "$py/py.typed"
            list=$(dpkg-deb -c "$deb") || exit 1
            grep -q " \./$py/_kelmor\.cpython-.*\.so\$" <<<"$list" ||
                fail "python3-kelmor lacks the compiled module: $list"
            for d in "libkelmor1 (= $version)" "python3 (>= " "python3 (<< " libc6; do
                grep -q -F "$d" <<<"$depends" || fail "python3-kelmor: no Depends: $d...: $depends"
            done
            ;;
        esac
    done
    lintian --pedantic --display-info --fail-on error,warning,info,pedantic "${debs[@]}" \
        >"$dir/lintian.log" 2>&1 || fail "lintian: $(cat "$dir/lintian.log")"
    for deb in "${debs[@]}"; do
        dpkg-deb -f "$deb" Package Version Depends
    done
    exit 0
fi

dir=$1 src=$2
shift 2
debs=("$dir"/*.deb)
[ -f "${debs[0]}" ] || { echo "skipped: no .deb in $dir (the package test made none)"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "skipped: the .debs are installed only by root"; exit 77; }
command -v dpkg >/dev/null || { echo "skipped: no dpkg to install the .debs with"; exit 77; }
# Two suites running at once on one machine take turns, on a lock that leaves no file behind.
exec 9</var/lib/dpkg && flock 9 || exit 1
pkgs=()
for deb in "${debs[@]}"; do
    pkgs+=("$(dpkg-deb -f "$deb" Package)")
done
state() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null; }
gone() { [ -z "$(state "$1")" ] || [ "$(state "$1")" = "unknown ok not-installed" ]; }
files=$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done |
    awk '$1 ~ /^[-l]/ { print substr($6, 2) }') || exit 1
for p in "${pkgs[@]}"; do
    gone "$p" || { echo "skipped: $p is on this machine already ($(state "$p")); the .debs are not put over it"; exit 77; }
done
for f in $files; do
    if [ -e "$f" ] || [ -L "$f" ]; then
        echo "skipped: $f is on this machine already; the .debs are not put over it"
        exit 77
    fi
done
log=$dir/install.log
trap 'dpkg --purge "${pkgs[@]}" >>"$log" 2>&1' EXIT
trap 'exit 1' HUP INT TERM
dpkg -i "${debs[@]}" >"$log" 2>&1 || fail "dpkg -i failed: $(cat "$log")"
version=$(dpkg-deb -f "${debs[0]}" Version)
for p in "$@"; do
    got=$("/usr/bin/$p" --version) || fail "$p --version failed: $got"
    grep -q "^$p $version\$" <<<"$got" || fail "$p --version: $got"
done
# Each page under its name: NAME.1 of each program, and the library's.
if command -v man >/dev/null; then
    for page in "${@/%/.1}" libkelmor.3; do
        name=$(sed -n '/^\.SH NAME/{n;s/\\-/-/g;p;q}' "$src/$page")
        text=$(LC_ALL=C MANWIDTH=80 man -P cat "${page##*.}" "${page%.*}" 2>"$dir/man.err") ||
            fail "man $page failed: $(cat "$dir/man.err")"
        [ -s "$dir/man.err" ] && fail "man $page: $(cat "$dir/man.err")"
        tr -s ' \n' ' ' <<<"$text" | grep -q -F "$name" || fail "man $page lacks \"$name\": $text"
    done
else
    echo "manual pages not read: man (man-db) is not installed"
fi
# A tape, listed and extracted by the installed module, as the installed kelmor extracts it.
work=$dir/use
rm -rf "$work" && mkdir -p "$work/kelmor" "$work/python" || exit 1
tape=$src/../shared/fixtures/simh_dos11.tap
if [ ! -f "$tape" ]; then
    echo "the real tape $tape is not there: a tape of kelmor-mktape's is read"
    printf 'a line\n' >"$work/a.txt" && head -c 3000 /dev/urandom >"$work/b.bin"
    tape=$work/t.tap
    /usr/bin/kelmor-mktape -o "$tape" -u 1,2 "$work/a.txt" -u 3,4 "$work/b.bin" ||
        fail "kelmor-mktape failed"
fi
if printf '%s\n' "${pkgs[@]}" | grep -qx python3-kelmor; then
    (cd "$work/kelmor" && /usr/bin/kelmor --all-owners --long-names --quiet -f "$tape") >"$work/kelmor.log" 2>&1 ||
        fail "kelmor --all-owners failed: $(cat "$work/kelmor.log")"
    # Byte code written beside it, as a user's run writes it, which the purge must take away.
    (cd "$work/python" && env -u PYTHONPATH -u PYTHONDONTWRITEBYTECODE /usr/bin/python3 -c '
import os, sys, kelmor
assert kelmor.__file__.startswith("/usr/lib/python3/dist-packages/"), kelmor.__file__
with kelmor.open(sys.argv[1], long_names=True) as tape:
    for f in tape:
        d = "%d,%d" % f.owner
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f.name + "." + f.type), "wb") as out:
            out.write(f.read())
        print(d, f.name, f.type, f.records, f.size, f.damaged)
    sys.exit(tape.status)
' "$tape") >"$work/python.log" 2>&1 || fail "the module failed: $(cat "$work/python.log")"
    [ -s "$work/python.log" ] || fail "the module listed no file"
    diff -r "$work/kelmor" "$work/python" >"$work/extract.diff" ||
        fail "the module extracted other than kelmor: $(cat "$work/extract.diff")"
fi
# The example, built with pkg-config against the installed library.
if printf '%s\n' "${pkgs[@]}" | grep -qx libkelmor-dev; then
    command -v pkg-config >/dev/null || fail "no pkg-config to build the example with"
    # shellcheck disable=SC2046 # the flags, a word each
    c++ -std=c++20 -o "$work/list" "$src/examples/list.cpp" $(pkg-config --cflags --libs kelmor) \
        >"$work/build.log" 2>&1 || fail "the example did not build: $(cat "$work/build.log")"
    got=$("$work/list" "$tape") || fail "the example failed: $got"
    [ -n "$got" ] || fail "the example listed no file"
fi
trap - EXIT
dpkg --purge "${pkgs[@]}" >>"$log" 2>&1 || fail "dpkg --purge failed: $(cat "$log")"
for p in "${pkgs[@]}"; do
    gone "$p" || fail "$p is left after the purge: $(state "$p")"
done
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for f in $files "${pkgs[@]/#//usr/share/doc/}" /usr/lib/python3/dist-packages/kelmor \
    /usr/include/kelmor "/usr/lib/$arch/cmake/kelmor"; do
    if [ -e "$f" ] || [ -L "$f" ]; then
        fail "$f is left after the purge"
    fi
done
echo "installed, used and purged ${pkgs[*]}"
