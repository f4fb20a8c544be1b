#!/usr/bin/env bash
# memcheck.sh KELMOR TAPE DIR: valgrind memcheck over the real tape image, listing it and
# extracting its owner's files in DIR; any error or leak fails.
set -u
kelmor=$1 tape=$2 dir=$3
supp=$(cd "$(dirname "$0")" && pwd)/memcheck.supp
if [ ! -f "$tape" ]; then
    echo "skipped: no real tape image at $tape (../shared is absent)"
    exit 77
fi
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
vg=(valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all
    --errors-for-leak-kinds=all --track-fds=yes --suppressions="$supp")
"${vg[@]}" "$kelmor" -d 31 -v -u -f "$tape" >/dev/null || exit 1
"${vg[@]}" "$kelmor" -x 1 1 -f "$tape" >/dev/null || exit 1
n=$(find . -type f | wc -l)
[ "$n" -eq 9 ] || { echo "expected 9 extracted files, found $n"; exit 1; }
