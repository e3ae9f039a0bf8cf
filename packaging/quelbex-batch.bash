# bash completion for quelbex-batch: its options; after an option, what it takes (a folder for -o,
# a file for --files-from and --manifest, an HTML page for --report, the forms of --shard, the
# default of --preview-size, nothing for the seconds of --settle and --poll); otherwise scan files
# (*.spm, in any case) and folders.

_quelbex_batch() {
  local cur prev
  local IFS=$'\n'
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  # --shard=a: bash splits the word at the '=' (COMP_WORDBREAKS), and the option is the word before.
  if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  COMPREPLY=()
  case $prev in
    -o | --output)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --files-from | --exclude-from | --manifest)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --report)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($( (compgen -d -- "$cur"; compgen -f -X '!*.[hH][tT][mM]*' -- "$cur") |
        sort -u))
      return
      ;;
    --preview-size)
      COMPREPLY=($(compgen -W $'512\n0' -- "$cur"))
      return
      ;;
    --shard)
      COMPREPLY=($(compgen -W $'auto\n1/' -- "$cur"))
      compopt -o nospace 2>/dev/null
      return
      ;;
    --settle | --poll | --exclude)
      return
      ;;
    -j | --jobs)
      COMPREPLY=($(compgen -W "$(nproc 2>/dev/null || echo 1)" -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    local options=$'-o\n--output\n-r\n--recursive\n-R\n--relative\n-j\n--jobs\n--files-from\n-0\n'
    options+=$'--exclude\n--exclude-from\n'
    options+=$'--shard\n--update\n--check\n--strict\n--verify\n--repair\n--preview\n--preview-size\n'
    options+=$'--report\n--manifest\n--json\n-q\n-v\n--quiet\n--verbose\n'
    options+=$'--watch\n--settle\n--poll\n--help\n--version'
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  compopt -o filenames 2>/dev/null
  COMPREPLY=($( (compgen -d -- "$cur"; compgen -f -X '!*.[sS][pP][mM]' -- "$cur") | sort -u))
}
complete -F _quelbex_batch quelbex-batch
