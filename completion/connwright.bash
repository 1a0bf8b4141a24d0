# bash completion for connwright                           -*- shell-script -*-
# Flags, the values of -action and -type, and file names after -config.
# Self-contained: it needs nothing from the bash-completion package.

_connwright() {
    local flags="-action -config -location -name -project -token -type"
    local actions="create create-gitlab get list inspect delete listrepos"
    local types="GITHUB GITLAB"

    # Join "-flag" "=" "value" back into one word: bash splits words at "="
    # when COMP_WORDBREAKS holds it, as it does by default. `split` notes
    # that the word being completed is only the part after the "=".
    local -a words=()
    local i w split=""
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((${#words[@]} > 0)) && [[ $w == "=" || ${COMP_WORDS[i - 1]} == "=" ]]; then
            words[-1]+=$w
            ((i == COMP_CWORD)) && split=1
        else
            words+=("$w")
        fi
    done
    local n=$((${#words[@]} - 1))
    local cur=${words[n]}

    # Read the words before the cursor as the program does: a flag without
    # "=" takes the next word as its value, and the first word that is not a
    # flag (or a lone "-" or "--") ends the flags, so nothing follows it.
    local wants=""
    COMPREPLY=()
    for ((i = 0; i < n; i++)); do
        w=${words[i]}
        [[ $w != -* || $w == "-" || $w == "--" ]] && return 0
        [[ $w == *=* ]] && continue
        if ((i + 1 == n)); then
            wants=${w#-}
            wants=${wants#-}
        else
            ((i++))
        fi
    done

    local prefix=""
    if [[ -z $wants && $cur == -*=* ]]; then
        wants=${cur%%=*}
        wants=${wants#-}
        wants=${wants#-}
        [[ -z $split ]] && prefix=${cur%%=*}=
        cur=${cur#*=}
    fi

    case $wants in
        action) COMPREPLY=($(compgen -P "$prefix" -W "$actions" -- "$cur")) ;;
        type) COMPREPLY=($(compgen -P "$prefix" -W "$types" -- "$cur")) ;;
        config)
            [[ -z $prefix ]] && compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -P "$prefix" -f -- "$cur"))
            ;;
        "")
            if [[ $cur == --* ]]; then
                COMPREPLY=($(compgen -P - -W "$flags" -- "${cur#-}"))
            elif [[ -z $cur || $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$flags" -- "$cur"))
            fi
            ;;
    esac
    return 0
}

complete -F _connwright connwright
