# bash completion for vell. Written by vell_docs from the definition of the
# command line; do not edit.

_vell_agents() {
  local home=${QUV_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/quv}
  local dir
  for dir in "$home"/vellery/*/; do
    [ -d "$dir" ] && basename "$dir"
  done
}

_vell() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local command="" positionals=0 i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case "$word" in
      -*) ;;
      *)
        if [ -z "$command" ]; then command=$word; else positionals=$((positionals + 1)); fi
        ;;
    esac
  done
  if [ -z "$command" ]; then
    local commands=(
    poll
    send
    alarm
    alarms
    inbox
    list
    status
    stop
    relay
    )
    COMPREPLY=($(compgen -W "${commands[*]} --help --version" -- "$cur"))
    return
  fi
  local options="" takes_agent=0 child=""
  case "$command" in
    poll)
      options="--help --live --psyche --fresh --mode --interval-ms --session --trigger --exit-on-delivery --unverified-peers"
      takes_agent=1
      child="listen"
      ;;
    send)
      options="--help --from --json"
      takes_agent=1
      child=""
      ;;
    alarm)
      options="--help --cancel --all --match"
      takes_agent=1
      child=""
      ;;
    alarms)
      options="--help --json"
      takes_agent=1
      child=""
      ;;
    inbox)
      options="--help --json"
      takes_agent=1
      child=""
      ;;
    list|status)
      options="--help --json"
      takes_agent=0
      child=""
      ;;
    stop)
      options="--help"
      takes_agent=1
      child=""
      ;;
    relay)
      options="--help --server --token --creds --tls-ca --name --replicas"
      takes_agent=0
      child=""
      ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [ "$positionals" -eq 0 ] && [ "$takes_agent" -eq 1 ]; then
    COMPREPLY=($(compgen -W "$(_vell_agents)" -- "$cur"))
  elif [ "$positionals" -eq 1 ] && [ -n "$child" ]; then
    COMPREPLY=($(compgen -W "$child" -- "$cur"))
  fi
}

complete -F _vell vell
