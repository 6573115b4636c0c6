# bash completion of kel: its commands, each command's options (read from `kel COMMAND --help`,
# so they are always those of the installed kel), file names for the options that take a file,
# the modes of --workers, and files for the positional arguments of summarize and verify.
_kel() {
  local cur prev words cword
  _init_completion || return

  local command="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      -*) ;;
      *) command="${words[i]}"; break ;;
    esac
  done

  if [[ -z "$command" ]]; then
    if [[ "$cur" == -* ]]; then
      COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
    else
      local commands
      commands="$("${words[0]}" --help 2>/dev/null |
        sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')"
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  case "$prev" in
    --module) _filedir so; return ;;
    --cnf | --out) _filedir; return ;;
    --workers) COMPREPLY=($(compgen -W "fork-server per-call in-process" -- "$cur")); return ;;
    --seed | --track | --nonces | --first | --jobs | --fuel | --shard | --shards | --timeout | \
      --max-memory | --hyperparameters | --show) return ;;
  esac

  if [[ "$cur" == -* ]]; then
    local options
    options="$("${words[0]}" "$command" --help 2>/dev/null |
      grep -o -- '--[a-z][a-z-]*' | sort -u)"
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [[ "$command" == summarize || "$command" == verify ]]; then
    _filedir
  fi
} && complete -F _kel kel
