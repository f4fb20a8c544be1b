#!/usr/bin/env bash
# completion.sh COMPLETION DIR: the bash completion of the three programs, asked as bash asks it
# (the words of the line split at "=" too, the last one being completed), in DIR, which holds a
# few files, tape images among them, and a directory.
set -u
comp=$1 dir=$2
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
touch a.tap b.tap.gz notes.txt
mkdir sub
# shellcheck source=../packaging/completion.bash
source "$comp" || exit 1
fail=0

# ask FUNCTION WORD... -- WANT...: what FUNCTION completes the last WORD to, against WANT.
ask()
{
    local fn=$1 words=() got want
    shift
    while [ "$1" != -- ]; do
        words+=("$1")
        shift
    done
    shift
    COMP_WORDS=("${words[@]}") COMP_CWORD=$((${#words[@]} - 1)) COMPREPLY=()
    "$fn" 2>/dev/null
    got=$( ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    want=$( (($# == 0)) || printf '%s\n' "$@" | sort | tr '\n' ' ')
    if [ "$got" != "$want" ]; then
        echo "$fn ${words[*]}: got '$got', want '$want'"
        fail=1
    fi
}

ask _kelmor kelmor --for -- --format=
ask _kelmor kelmor --format = "" -- auto simh tpc rf11 rk05 rp03 rk06 rk07 rl01 rl02 rx01 rx02 \
    tu58 dectape
ask _kelmor kelmor --format = t -- tpc tu58
ask _kelmor kelmor --format = r -- rf11 rk05 rp03 rk06 rk07 rl01 rl02 rx01 rx02
ask _kelmor kelmor --format=tp -- --format=tpc
ask _kelmor_mount kelmor-mount --format = d -- dectape
ask _kelmor kelmor --text = m -- mac map
ask _kelmor kelmor --to -- --touch --to-stdout
ask _kelmor kelmor -f "" -- a.tap b.tap.gz sub
ask _kelmor kelmor -vf "" -- a.tap b.tap.gz sub
ask _kelmor kelmor --file = a -- a.tap
ask _kelmor kelmor --directory = s -- sub
ask _kelmor kelmor a --
ask _kelmor_mktape kelmor-mktape --format = "" -- simh tpc
ask _kelmor_mktape kelmor-mktape -o "" -- a.tap b.tap.gz sub
ask _kelmor_mktape kelmor-mktape --ren -- --rename
ask _kelmor_mktape kelmor-mktape -o t.tap n -- notes.txt
ask _kelmor_mount kelmor-mount "" -- a.tap b.tap.gz sub
ask _kelmor_mount kelmor-mount --long-names a.tap "" -- sub
ask _kelmor_mount kelmor-mount -o all -- allow_other
ask _kelmor_mount kelmor-mount --oct -- --octal
ask _kelmor_mount kelmor-mount --text = a -- auto

# Each program has its completion.
for p in kelmor kelmor-mktape kelmor-mount; do
    complete -p "$p" >/dev/null 2>&1 || { echo "no completion for $p"; fail=1; }
done
exit $fail
