#!/usr/bin/env bash
# readme.sh README BUILD SOURCE DIR: runs the examples of README, so that they cannot drift from
# what the programs do.
#
# An example is a fenced block whose first line begins with "$ ": each such line is a command,
# and the lines up to the next one are what it prints, standard output and standard error
# together.  Each block runs in a directory of its own, DIR/N, that holds what the README says
# its examples start from: the text files of SOURCE/sample, the sample tape that the demo writes
# from them (sample.tap), and the real tapes of ../shared/fixtures.  The programs of BUILD come
# first in PATH; the zone is UTC, the umask 022 and the locale C.  A block whose first command
# is "$ # not run" is shown but not run (for output that no two machines share).
set -u
readme=$1 build=$(cd "$2" && pwd) src=$(cd "$3" && pwd) dir=$4
fixtures=$src/../shared/fixtures
if [ ! -d "$fixtures" ]; then
    echo "skipped: the examples use the real tapes of $fixtures (../shared is absent)"
    exit 77
fi
rm -rf "$dir" && mkdir -p "$dir" || exit 1
export PATH=$build:$PATH TZ=UTC LC_ALL=C
umask 022

# Splits README into DIR/N.cmd (the commands, one per line) and DIR/N.want.K (what command K
# prints), one N for each example.
awk -v dir="$dir" '
    /^```/ {
        if (inblock) { inblock = 0; next }
        inblock = 1; first = 1; next
    }
    inblock && first {
        first = 0
        if ($0 !~ /^\$ /) { inblock = 0; skip = 1; next }
        n++; k = 0
    }
    skip && /^```/ { skip = 0; next }
    inblock && /^\$ / {
        k++
        print substr($0, 3) > (dir "/" n ".cmd")
        printf "" > (dir "/" n ".want." k)
        next
    }
    inblock { print >> (dir "/" n ".want." k) }
' "$readme"

fail=0
for cmds in "$dir"/*.cmd; do
    n=$(basename "$cmds" .cmd)
    box=$dir/$n
    mkdir -p "$box"
    cp "$src"/sample/*.mac "$src"/sample/*.txt "$src"/sample/*.com "$box"/
    cp "$fixtures"/*.tap "$box"/
    (cd "$box" && kelmor-mktape -o sample.tap -a -u 1,2 hello.mac readme.txt -u 3,4 notes.txt \
        -u 1,2 build.com) || exit 1
    if [ "$(head -n 1 "$cmds")" = "# not run" ]; then
        continue
    fi
    # One shell runs the block's commands in turn, so that a cd or a file made holds for the
    # commands after it; what each prints goes to a file of its own.
    k=0 script=""
    while IFS= read -r cmd; do
        k=$((k + 1))
        script+="{ $cmd
} >'$dir/$n.got.$k' 2>&1
"
    done <"$cmds"
    (cd "$box" && bash -c "$script") </dev/null
    for ((i = 1; i <= k; i++)); do
        if ! cmp -s "$dir/$n.want.$i" "$dir/$n.got.$i"; then
            echo "README example $n, command $i: $(sed -n "${i}p" "$cmds")"
            diff -u "$dir/$n.want.$i" "$dir/$n.got.$i" | tail -n +3
            fail=1
        fi
    done
done
exit $fail
