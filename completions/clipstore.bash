# SPDX-License-Identifier: MIT
# bash completion for clipstore: commands, their options, and clip ids from
# `clipstore list` of the store named by a --dir already on the line.

_clipstore_ids() {
  local dir=$1
  local -a cmd=(clipstore)
  [[ -n $dir ]] && cmd+=(--dir "$dir")
  # "ID<TAB>PREVIEW" lines: the id is the digits before the TAB.
  "${cmd[@]}" list 2>/dev/null | cut -f1
}

_clipstore() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits "--dir=DIR" into "--dir", "=", "DIR".
  if [[ $cur == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 1]} cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  local commands='store list get search pin unpin delete wipe forget watch pick pause resume status help'
  local command= dir= i word args=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --dir | --label | --skip | --limit | --picker | --for | --max-age | --older-than | --secret-pattern)
        [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))
        [[ $word == --dir ]] && ((i + 1 < COMP_CWORD)) && dir=${COMP_WORDS[i + 1]}
        ((i++))
        ;;
      -*) ;;
      *) if [[ -z $command ]]; then command=$word; else ((args++)); fi ;;
    esac
  done
  # A ~ at the start of the directory is the user's home, as the shell
  # would have expanded it when the command runs.
  [[ $dir == '~'* ]] && dir=$HOME${dir:1}

  case $prev in
    --dir)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --picker)
      COMPREPLY=($(compgen -c -- "$cur"))
      return
      ;;
    --max-age)
      COMPREPLY=($(compgen -W 'off' -- "$cur"))
      return
      ;;
    --label | --skip | --limit | --for | --older-than | --secret-pattern) return ;;
  esac

  local options='--dir --help --version'
  case $command in
    store) options+=' --label --max-age --detect-secrets --no-detect-secrets --secret-pattern' ;;
    list) options+=' --skip --limit --json' ;;
    search) options+=' --limit --json' ;;
    watch) options+=' --primary --x11 --no-keep --ignore-window --max-age --no-detect-secrets --secret-pattern' ;;
    forget) options+=' --older-than' ;;
    pause) options+=' --for' ;;
    pick) options+=' --picker --print --paste --delete --pin' ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
  elif ((args == 0)); then
    case $command in
      get | pin | unpin | delete)
        COMPREPLY=($(compgen -W "$(_clipstore_ids "$dir")" -- "$cur"))
        ;;
      help) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    esac
  fi
}

complete -F _clipstore clipstore
