#!/usr/bin/env bash
# readme.sh README BUILD SOURCE DIR: runs the examples of README, so that they cannot drift from
# what the programs do; README may be a manual page too (NAME.1).
#
# An example is a fenced block whose first line begins with "$ " (in a manual page, a block
# between .EX and .EE, its roff escapes undone): each such line is a command, continued on the
# next where it ends in a backslash, and the lines up to the next one are what it prints,
# standard output and standard error together.  Each block runs in a directory of its own under
# DIR that holds what the README says the examples start from: the text files of SOURCE/sample,
# the sample tape that the demo writes from them (sample.tap), and the real tapes and volumes of
# ../shared/fixtures.
# The programs of BUILD come first in PATH; the zone is UTC, the umask 022, the locale C, and
# TMPDIR is not set.  What a command prints is compared with the README's lines after two
# changes that no reader sees: the carriage returns that end kelmor's lines are taken out, and
# the owner and group of files, in `ls -l`, are shown as root's.  A block that runs kelmor-mount
# is run only where FUSE is there.
set -u
readme=$1 build=$(cd "$2" && pwd) src=$(cd "$3" && pwd) dir=$4
fixtures=$src/../shared/fixtures
if [ ! -d "$fixtures" ]; then
    echo "skipped: the examples use the real tapes of $fixtures (../shared is absent)"
    exit 77
fi
rm -rf "$dir" && mkdir -p "$dir" && dir=$(cd "$dir" && pwd) || exit 1
what=$(basename "$readme")
if [[ $readme == *.1 ]]; then # its examples as the README's are written
    sed -f - "$readme" >"$dir/examples.md" <<'EOF' || exit 1
s/^\.EX$/```/
s/^\.EE$/```/
s/\\-/-/g
s/\\(aq/'/g
s/\\(dq/"/g
s/\\&//g
s/\\e/\\/g
EOF
    readme=$dir/examples.md
fi
export PATH=$build:$PATH TZ=UTC LC_ALL=C
unset TMPDIR
umask 022
fuse=false
[ -c /dev/fuse ] && command -v fusermount3 >/dev/null && fuse=true
me="$(id -un) $(id -gn)"

# Splits README into DIR/N.cmd (the commands, one per line) and DIR/N.want.K (what command K
# prints), one N for each example.
awk -v dir="$dir" '
    /^```/ && !inblock { inblock = 1; first = 1; run = 0; next }
    /^```/ && inblock { inblock = 0; next }
    inblock && first { first = 0; run = /^\$ /; if (run) { n++; k = 0 } }
    inblock && run && /^\$ / {
        k++
        cmd = substr($0, 3)
        while (cmd ~ /\\$/ && (getline more) > 0) {
            sub(/^ +/, "", more)
            cmd = substr(cmd, 1, length(cmd) - 1) more
        }
        print cmd > (dir "/" n ".cmd")
        printf "" > (dir "/" n ".want." k)
        next
    }
    inblock && run { print >> (dir "/" n ".want." k) }
' "$readme"

fail=0 ran=0
for cmds in "$dir"/*.cmd; do
    n=$(basename "$cmds" .cmd)
    if grep -q kelmor-mount "$cmds" && ! $fuse; then
        echo "$what example $n not run: it mounts, and there is no FUSE here"
        continue
    fi
    box=$dir/$n
    mkdir -p "$box"
    cp "$src"/sample/*.mac "$src"/sample/*.txt "$src"/sample/*.com "$fixtures"/*.tap \
        "$fixtures"/*.dsk "$fixtures"/*.dta "$box/"
    chmod u+w "$box"/*.tap
    (cd "$box" && kelmor-mktape -o sample.tap -a -u 1,2 hello.mac readme.txt -u 3,4 notes.txt \
        -u 1,2 build.com 2>"$dir/$n.sample.err") || { cat "$dir/$n.sample.err"; exit 1; }
    # One shell runs the block's commands in turn, so that a cd or a file made holds for the
    # commands after it; what each prints goes to a file of its own.
    k=0 script=""
    while IFS= read -r cmd; do
        k=$((k + 1))
        script+="{ $cmd
} >'$dir/$n.got.$k' 2>&1 </dev/null
"
    done <"$cmds"
    (cd "$box" && bash -c "$script")
    ran=$((ran + 1))
    for ((i = 1; i <= k; i++)); do
        tr -d '\r' <"$dir/$n.got.$i" | sed "s/ $me / root root /" >"$dir/$n.seen.$i"
        if ! cmp -s "$dir/$n.want.$i" "$dir/$n.seen.$i"; then
            echo "$what example $n, command $i: $(sed -n "${i}p" "$cmds")"
            diff -u "$dir/$n.want.$i" "$dir/$n.seen.$i" | tail -n +3
            fail=1
        fi
    done
done
# A mount that an example failed to take down goes, and fails the test.
"$src/tests/unmount.sh" "$dir" || fail=1
echo "$ran examples of $what run"
exit $fail
