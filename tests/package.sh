#!/usr/bin/env bash
# package.sh BUILD DIR: makes the .deb of the build in DIR with cpack and checks that it holds
# both programs and both manual pages.
set -u
build=$1 dir=$2
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: no $tool (dpkg-dev) to make the .deb with"
        exit 77
    fi
done
rm -rf "$dir" && mkdir -p "$dir" || exit 1
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$dir" >"$dir/cpack.log" 2>&1 ||
    { cat "$dir/cpack.log"; exit 1; }
deb=$(ls "$dir"/kelmor_*.deb) || exit 1
list=$(dpkg-deb -c "$deb") || exit 1
for f in usr/bin/kelmor usr/bin/kelmor-mktape usr/share/man/man1/kelmor.1 \
    usr/share/man/man1/kelmor-mktape.1; do
    grep -q -E " \./$f(\.gz)?\$" <<<"$list" || { echo "$deb lacks $f:"; echo "$list"; exit 1; }
done
dpkg-deb -f "$deb" Package Version Maintainer Depends Description
