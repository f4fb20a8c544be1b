#!/bin/sh
# unmount.sh DIR: unmounts every file system mounted below DIR (lazily, deepest first) and ends
# every kelmor-mount whose words name a place below DIR, so that no test leaves a mount or a
# process behind, failed or not.  Exits with 1 when it found anything to clean.
dir=${1%/}
[ -d "$dir" ] || exit 0
left=0
for m in $(awk -v d="$dir/" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo | sort -r); do
    echo "unmount.sh: $m was still mounted"
    fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m"
    left=1
done
for p in /proc/[0-9]*; do
    cmd=$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null) || continue
    case $cmd in
    *kelmor-mount\ *"$dir/"*)
        echo "unmount.sh: process ${p#/proc/} still ran: $cmd"
        kill -9 "${p#/proc/}" 2>/dev/null
        left=1
        ;;
    esac
done
exit $left
