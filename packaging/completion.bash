# bash completion for kelmor, kelmor-mktape and kelmor-mount: their options, the values of
# --format and --text, and tape images where an image is due.  Installed as "kelmor", with
# kelmor-mktape and kelmor-mount as links to it, where bash-completion loads a command's
# completion from a file of its name.

# COMPREPLY: the files whose names look like a tape image's, and directories; every file where
# none does (DOS-11 volumes among them).
# The media of DOS-11 volumes that --format takes, beside the tapes' layouts.
_kelmor_media="rf11 rk05 rp03 rk06 rk07 rl01 rl02 rx01 rx02 tu58 dectape"

_kelmor_images()
{
    local f IFS=$'\n'
    COMPREPLY=()
    for f in $(compgen -f -- "$1"); do
        case $f in
        *.tap | *.TAP | *.tpc | *.TPC | *.gz | *.bz2 | *.xz | *.lz | *.lzma | *.zst | *.lz4 | \
            *.Z | *.zip | *.tar | *.tgz | *.7z | *.dsk | *.DSK | *.dta | *.DTA) COMPREPLY+=("$f") ;;
        *) [ -d "$f" ] && COMPREPLY+=("$f") ;;
        esac
    done
    [ ${#COMPREPLY[@]} -gt 0 ] || COMPREPLY=($(compgen -f -- "$1"))
    compopt -o filenames 2>/dev/null
}

# COMPREPLY: the directories whose names begin with $1.
_kelmor_dirs()
{
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$1"))
    compopt -o filenames 2>/dev/null
}

# COMPREPLY: the words of $1 that begin with $2.
_kelmor_words()
{
    local IFS=$' \t\n'
    COMPREPLY=($(compgen -W "$1" -- "$2"))
}

# The option whose value is being typed into _kelmor_opt, and that value into _kelmor_val:
# --opt=VAL in one word (then _kelmor_pre is --opt=, which the words completed take in front),
# or split at "=" as bash splits it, or the word after an option that takes one (given as the
# arguments); false where the word is no value.
_kelmor_value()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} o
    local before=
    ((COMP_CWORD >= 2)) && before=${COMP_WORDS[COMP_CWORD - 2]}
    _kelmor_pre=
    if [[ $cur == --*=* ]]; then
        _kelmor_opt=${cur%%=*} _kelmor_val=${cur#*=} _kelmor_pre=${cur%%=*}=
    elif [ "$cur" = = ] && [[ $prev == --* ]]; then
        _kelmor_opt=$prev _kelmor_val=
    elif [ "$prev" = = ] && [[ $before == --* ]]; then
        _kelmor_opt=$before _kelmor_val=$cur
    else
        for o in "$@"; do
            if [ "$prev" = "$o" ]; then
                _kelmor_opt=$prev _kelmor_val=$cur
                return 0
            fi
        done
        return 1
    fi
    return 0
}

# The words completed for a value typed as --opt=VAL in one word take --opt= in front.
_kelmor_whole()
{
    local i
    for i in "${!COMPREPLY[@]}"; do
        COMPREPLY[i]=$_kelmor_pre${COMPREPLY[i]}
    done
}

# COMPREPLY: the options of $1 that begin with $2; one that takes its value after "=" is left
# open for it.
_kelmor_opts()
{
    _kelmor_words "$1" "$2"
    [[ ${COMPREPLY[0]:-} == *= ]] && compopt -o nospace 2>/dev/null
    return 0
}

_kelmor()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local _kelmor_opt _kelmor_val _kelmor_pre
    if [[ $prev == -[a-zA-Z]*[fF] ]]; then # letters in one word, the last f: the image
        _kelmor_images "$cur"
    elif _kelmor_value -f -d; then
        case $_kelmor_opt in
        -f | --file) _kelmor_images "$_kelmor_val" ;;
        -d | --debug) _kelmor_words "1 2 4 8 16 31" "$_kelmor_val" ;;
        --format) _kelmor_words "auto simh tpc $_kelmor_media" "$_kelmor_val" ;;
        --text) _kelmor_words "auto mac txt for bas cmd com lst map" "$_kelmor_val" ;;
        --directory) _kelmor_dirs "$_kelmor_val" ;;
        *) COMPREPLY=() ;;
        esac
        _kelmor_whole
    elif [[ $cur == -* ]]; then
        _kelmor_opts "-d -f -u -v -x --debug= --file= --log-uics --verbose --extract= --quiet
            --list --long-names --name= --all-owners --directory= --text --text= --touch
            --keep-old-files --octal --json --sha256 --to-stdout --format= --member= --salvage
            --help --version" "$cur"
    else
        COMPREPLY=() # a word that is no option is no image: kelmor names it with -f
    fi
}

_kelmor_mktape()
{
    local cur=${COMP_WORDS[COMP_CWORD]} IFS=$'\n'
    local _kelmor_opt _kelmor_val _kelmor_pre
    if _kelmor_value -o -u -p -d; then
        case $_kelmor_opt in
        -o | --output) _kelmor_images "$_kelmor_val" ;;
        -d | --date) _kelmor_words "none" "$_kelmor_val" ;;
        --format) _kelmor_words "simh tpc" "$_kelmor_val" ;;
        *) COMPREPLY=() ;;
        esac
        _kelmor_whole
    elif [[ $cur == -* ]]; then
        _kelmor_opts "-o -u -p -d -a -b --output= --uic= --protection= --date= --ascii --binary
            --long-names --append --exact-size --format= --octal --rename --help --version" "$cur"
    else # the files to write, and trees of them
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
    fi
}

_kelmor_mount()
{
    local cur=${COMP_WORDS[COMP_CWORD]} i words=0
    local _kelmor_opt _kelmor_val _kelmor_pre
    if _kelmor_value -o; then
        case $_kelmor_opt in
        -o) _kelmor_words "allow_other auto_unmount default_permissions" "$_kelmor_val" ;;
        --format) _kelmor_words "auto simh tpc $_kelmor_media" "$_kelmor_val" ;;
        --text) _kelmor_words "auto mac txt for bas cmd com lst map" "$_kelmor_val" ;;
        *) COMPREPLY=() ;;
        esac
        _kelmor_whole
        return
    fi
    if [[ $cur == -* ]]; then
        _kelmor_opts "-f -o --foreground --long-names --name= --text --text= --format=
            --member= --salvage --octal --help --version" "$cur"
        return
    fi
    # The first word that is no option is the image, the second the mount point.
    for ((i = 1; i < COMP_CWORD; ++i)); do
        case ${COMP_WORDS[i]} in
        -o) ((++i)) ;;
        -* | =) ;;
        *) [ "${COMP_WORDS[i - 1]}" = = ] || ((++words)) ;;
        esac
    done
    if ((words == 0)); then
        _kelmor_images "$cur"
    else
        _kelmor_dirs "$cur"
    fi
}

complete -F _kelmor kelmor
complete -F _kelmor_mktape kelmor-mktape
complete -F _kelmor_mount kelmor-mount
