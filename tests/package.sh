#!/usr/bin/env bash
# package.sh make BUILD DIR PROGRAM...: makes the .deb of the build in DIR with cpack and checks
# it: each program, its compressed manual page and its bash completion, a Depends: from dpkg-shlibdeps, a changelog
# whose last entry is the package's version, and not one tag from lintian, pedantic and
# informational ones included.
# package.sh install DIR PROGRAM...: installs that .deb, runs each program's --version, reads
# each manual page with man, and purges the package again; only where the machine allows it
# (root, dpkg, no kelmor installed already), and one run at a time.
set -u
mode=$1
shift
fail() { echo "$*"; exit 1; }

if [ "$mode" = make ]; then
    build=$1 dir=$2
    shift 2
    rm -rf "$dir" || exit 1
    missing=
    for need in cpack:cmake dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-parsechangelog:dpkg-dev \
        file:file lintian:lintian; do
        command -v "${need%%:*}" >/dev/null || missing+=" ${need#*:}"
    done
    if [ -n "$missing" ]; then
        echo "skipped: the .deb is made and checked with packages not installed here:$missing"
        exit 77
    fi
    mkdir -p "$dir" || exit 1
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$dir" >"$dir/cpack.log" 2>&1 ||
        fail "cpack failed: $(cat "$dir/cpack.log")"
    deb=$(echo "$dir"/kelmor_*.deb)
    list=$(dpkg-deb -c "$deb") || exit 1
    for p in "$@"; do
        for f in usr/bin/$p usr/share/man/man1/$p.1.gz usr/share/bash-completion/completions/$p; do
            grep -q " \./$f\( -> .*\)\?\$" <<<"$list" || fail "$deb lacks $f: $list"
        done
    done
    version=$(dpkg-deb -f "$deb" Version)
    logged=$(dpkg-parsechangelog -l "$(dirname "$0")/../packaging/changelog" -S Version)
    [ "$logged" = "$version" ] ||
        fail "packaging/changelog: last entry $logged, package $version: add an entry"
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no Depends: on libc6: $(dpkg-deb -I "$deb")"
    dpkg-deb -f "$deb" Depends | grep -q libarchive13 ||
        fail "no Depends: on libarchive13: $(dpkg-deb -I "$deb")"
    lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" \
        >"$dir/lintian.log" 2>&1 || fail "lintian: $(cat "$dir/lintian.log")"
    dpkg-deb -f "$deb" Package Version Depends
    exit 0
fi

dir=$1
shift
deb=$(echo "$dir"/kelmor_*.deb)
[ -f "$deb" ] || { echo "skipped: no .deb in $dir (the package test made none)"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "skipped: the .deb is installed only by root"; exit 77; }
command -v dpkg >/dev/null || { echo "skipped: no dpkg to install the .deb with"; exit 77; }
# Two suites running at once on one machine take turns, on a lock that leaves no file behind.
exec 9</var/lib/dpkg && flock 9 || exit 1
state() { dpkg-query -W -f='${Status}' kelmor 2>/dev/null; }
files=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { print substr($6, 2) }') || exit 1
if [ -n "$(state)" ] && [ "$(state)" != "unknown ok not-installed" ]; then
    echo "skipped: kelmor is on this machine already ($(state)); the .deb is not put over it"
    exit 77
fi
for f in $files; do
    if [ -e "$f" ]; then
        echo "skipped: $f is on this machine already; the .deb is not put over it"
        exit 77
    fi
done
log=$dir/install.log
trap 'dpkg --purge kelmor >>"$log" 2>&1' EXIT
trap 'exit 1' HUP INT TERM
dpkg -i "$deb" >"$log" 2>&1 || fail "dpkg -i failed: $(cat "$log")"
for p in "$@"; do
    version=$("/usr/bin/$p" --version) || fail "$p --version failed: $version"
    grep -q "^$p $(dpkg-deb -f "$deb" Version)\$" <<<"$version" || fail "$p --version: $version"
    if command -v man >/dev/null; then
        name=$(sed -n '/^\.SH NAME/{n;s/\\-/-/g;p;q}' "$(dirname "$0")/../$p.1")
        page=$(LC_ALL=C MANWIDTH=80 man -P cat "$p" 2>"$dir/man.err") ||
            fail "man $p failed: $(cat "$dir/man.err")"
        [ -s "$dir/man.err" ] && fail "man $p: $(cat "$dir/man.err")"
        tr -s ' \n' ' ' <<<"$page" | grep -q -F "$name" || fail "man $p lacks \"$name\": $page"
    else
        echo "man $p not read: man (man-db) is not installed"
    fi
done
trap - EXIT
dpkg --purge kelmor >>"$log" 2>&1 || fail "dpkg --purge failed: $(cat "$log")"
[ -z "$(state)" ] || [ "$(state)" = "unknown ok not-installed" ] ||
    fail "kelmor is left after the purge: $(state)"
for f in $files /usr/share/doc/kelmor; do
    [ -e "$f" ] && fail "$f is left after the purge"
done
echo "installed, ran and purged $(basename "$deb")"
