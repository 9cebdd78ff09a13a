# bash completion for korvane-cli: its commands, each command's options, and
# file names where a file is expected (TIFF images, a folder for equalize's
# output, a PNG for analyze's map, an ICC profile for --profile, a table
# of limits for check --limits).

_korvane_cli_tiffs() {
    _filedir '@([tT][iI][fF]?([fF])|[jJ][fF][xX])'
}

# ICC profiles: .icc, and .icm as some systems name them.
_korvane_cli_profiles() {
    _filedir '@([iI][cC][cC]|[iI][cC][mM])'
}

# A command's options when the word starts with a dash, TIFF names otherwise.
_korvane_cli_options_or_tiffs() {
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$1" -- "$cur"))
    else
        _korvane_cli_tiffs
    fi
}

_korvane_cli() {
    local cur prev words cword split
    _init_completion -s || return

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            analyze | equalize | card | check)
                command=${words[i]}
                break
                ;;
        esac
    done

    # After "--" every argument is a file to read.
    local j
    for ((j = i + 1; j < cword; j++)); do
        if [[ ${words[j]} == -- ]]; then
            _korvane_cli_tiffs
            return
        fi
    done

    case $command in
        "")
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'analyze equalize card check cards' -- "$cur"))
            fi
            return
            ;;
        analyze)
            case $prev in
                --map)
                    _filedir png
                    return
                    ;;
                --profile)
                    _korvane_cli_profiles
                    return
                    ;;
                --dark)
                    _korvane_cli_tiffs
                    return
                    ;;
                --smooth | --map-width | --black)
                    return
                    ;;
            esac
            $split && return
            _korvane_cli_options_or_tiffs '--json --smooth --colour --linear --profile --black --dark --map
                --map-width --help'
            ;;
        equalize)
            case $prev in
                -w | --white | --dark)
                    _korvane_cli_tiffs
                    return
                    ;;
                -o | --out | --cards)
                    _filedir -d
                    return
                    ;;
                --profile)
                    _korvane_cli_profiles
                    return
                    ;;
                -a | --amount | -j | --jobs | --smooth | --max-clipped | --max-card-distance | --black | \
                    --max-gain)
                    return
                    ;;
            esac
            $split && return
            _korvane_cli_options_or_tiffs '--white --cards --max-card-distance --out --amount --overwrite
                --skip-existing --json --quiet --jobs --smooth --max-clipped --colour --linear --profile
                --black --dark --max-gain --help'
            ;;
        cards)
            $split && return
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--json --help' -- "$cur"))
            else
                _filedir -d
            fi
            ;;
        card)
            case $prev in
                -o | --out)
                    _korvane_cli_tiffs
                    return
                    ;;
                --reject)
                    return
                    ;;
            esac
            $split && return
            _korvane_cli_options_or_tiffs '--out --median --normalise --reject --overwrite --json --help'
            ;;
        check)
            case $prev in
                -w | --white | --dark)
                    _korvane_cli_tiffs
                    return
                    ;;
                --profile)
                    _korvane_cli_profiles
                    return
                    ;;
                --limits)
                    _filedir tsv
                    return
                    ;;
                --map)
                    _filedir png
                    return
                    ;;
                -a | --amount | --smooth | --grid | --max-nonuniformity | --max-delta-l | --map-width | \
                    --black | --max-gain)
                    return
                    ;;
            esac
            $split && return
            _korvane_cli_options_or_tiffs '--json --white --colour --smooth --linear --amount --profile
                --black --dark --max-gain --grid --max-nonuniformity --max-delta-l --limits --map --map-width
                --help'
            ;;
    esac
} &&
    complete -F _korvane_cli korvane-cli
