# SPDX-License-Identifier: MIT
# Bash completion for kavri: its commands, each command's options and the
# values that are few (widths) or files.

_kavri() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command="" sub="" i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    [[ $word == -* ]] && continue
    if [[ -z $command ]]; then
      command=$word
    elif [[ $command == trace && -z $sub ]]; then
      sub=$word
    fi
  done

  case $prev in
    --width) COMPREPLY=($(compgen -W "1 2 4" -- "$cur")); return ;;
    --save | --from) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --phys | --size | --irq | --port | --timeout | --device | --u8 | --u16 | --u32) return ;;
    --interval | --pid | --count | --watch) return ;;
    --kind) COMPREPLY=($(compgen -W "open close register discard rename control port-read port-write planted process-gone memory-write" -- "$cur")); return ;;
  esac

  local global="--simulate --json --quiet --help"
  local widths="--width --u8 --u16 --u32"
  local options
  case $command in
    "")
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$global --version" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "list register discard rename control read write wait inport outport trace version error doctor demo top monitor" -- "$cur"))
      fi
      return ;;
    list) options="--save --from" ;;
    register) options="--phys --size --irq --port" ;;
    read | write | inport | outport) options="$widths --force" ;;
    wait) options="$widths --change --timeout" ;;
    demo) options="--device" ;;
    top) options="--interval --device --pid" ;;
    monitor) options="--pid --kind --watch --count" ;;
    trace)
      if [[ -z $sub ]]; then
        [[ $cur != -* ]] && COMPREPLY=($(compgen -W "level flush dump" -- "$cur")) && return
      elif [[ $sub == dump ]]; then
        options="--follow --pid"
      fi ;;
  esac
  [[ $cur == -* ]] && COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
}

complete -F _kavri kavri
