# bash completion for ostrel: commands, options, help topics, the keys send
# knows, and session names (from `ostrel ls -q`, asking the data directory
# given with -d on the line being completed).

_ostrel_names() {
    local prog=$1 cur=$2 n q
    shift 2
    local -a names
    mapfile -t names < <(command "$prog" "$@" ls -q 2>/dev/null)
    for n in "${names[@]}"; do
        if [[ $n == "$cur"* ]]; then
            printf -v q '%q' "$n"
            COMPREPLY+=("$q")
        fi
    done
}

# COMPREPLY from compgen, one word a line (folders with blanks stay whole).
_ostrel_reply() {
    mapfile -t COMPREPLY < <(compgen "$@")
}

_ostrel() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local verb="" i w dashdash=""
    local -a dir=() args=() command=()
    COMPREPLY=()
    # The command word, the data directory before it, and the arguments after it.
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ -n $dashdash ]]; then
            command+=("$w")
            continue
        fi
        case $w in
        -d)
            # After new, -d means detached; anywhere else it names the data directory.
            if [[ $verb != new ]]; then
                dir=(-d "${COMP_WORDS[i + 1]/#\~/$HOME}")
                ((i++))
            fi
            ;;
        -e | --relay | -c | --history) ((i++)) ;;
        --) dashdash=yes ;;
        -*) ;;
        *)
            if [[ -z $verb ]]; then verb=$w; else args+=("$w"); fi
            ;;
        esac
    done

    if [[ -n $dashdash ]]; then
        # The command a new session runs: a program first.
        [[ $verb == new && ${#command[@]} -eq 0 ]] && _ostrel_reply -c -- "$cur"
        return 0
    fi
    case $prev in
    -d)
        [[ $verb == new ]] && return 0
        _ostrel_reply -d -- "$cur"
        return 0
        ;;
    -c)
        _ostrel_reply -d -- "$cur"
        return 0
        ;;
    -e | --relay | --history) return 0 ;;
    esac

    if [[ -z $verb ]]; then
        if [[ $cur == -* ]]; then
            _ostrel_reply -W '-d -e --relay -y -h --help --version' -- "$cur"
        else
            _ostrel_reply -W 'new attach a ls kill send show wait quit upgrade help' -- "$cur"
        fi
        return 0
    fi

    local opts="" takesName=""
    case $verb in
    new) opts='-d -c --' ;;
    attach | a) opts='-r -s -f --history' takesName=yes ;;
    ls | list) opts='-q' ;;
    kill | wait) takesName=yes ;;
    show) opts='--history --escapes' takesName=yes ;;
    send) opts='-l --' takesName=yes ;;
    quit) opts='-y' ;;
    help)
        [[ ${#args[@]} -eq 0 ]] && _ostrel_reply -W 'new attach a ls kill send show wait
            quit upgrade help options stop connection remote status' -- "$cur"
        return 0
        ;;
    esac
    if [[ $cur == -* ]]; then
        _ostrel_reply -W "$opts" -- "$cur"
    elif [[ -n $takesName && ${#args[@]} -eq 0 ]]; then
        _ostrel_names "${COMP_WORDS[0]}" "$cur" "${dir[@]}"
    elif [[ $verb == send ]]; then
        _ostrel_reply -W 'Enter Tab Escape Space BSpace Up Down Left Right Home End
            PageUp PageDown Insert Delete F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12' -- "$cur"
    fi
    return 0
}

complete -F _ostrel ostrel
