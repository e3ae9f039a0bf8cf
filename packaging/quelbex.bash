# bash completion for quelbex: scan files (*.spm, in any case) and folders for the first argument;
# for the second, the first argument's name with .img in place of .spm, or else image files and
# folders.

# Sets REPLY to the word as the shell will pass it: quotes and backslashes removed.
_quelbex_dequote() {
  local word=$1 out="" i c
  case $word in
    \'*) word=${word#\'}; REPLY=${word%\'}; return ;;
    \"*) word=${word#\"}; word=${word%\"} ;;
  esac
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ $c == \\ ]]; then
      ((i++))
      c=${word:i:1}
    fi
    out+=$c
  done
  REPLY=$out
}

# Files whose names end in .EXT in any case, and folders, that begin with CUR.
_quelbex_files() {
  local cur=$1 ext=$2 pattern="" i c
  for ((i = 0; i < ${#ext}; i++)); do
    c=${ext:i:1}
    pattern+="[${c,}${c^}]"
  done
  compgen -d -- "$cur"
  compgen -f -X "!*.$pattern" -- "$cur"
}

_quelbex() {
  local REPLY cur first
  local IFS=$'\n'
  _quelbex_dequote "${COMP_WORDS[COMP_CWORD]}"
  cur=$REPLY
  COMPREPLY=()
  compopt -o filenames 2>/dev/null
  case $COMP_CWORD in
    1) COMPREPLY=($(_quelbex_files "$cur" spm | sort -u)) ;;
    2)
      _quelbex_dequote "${COMP_WORDS[1]}"
      first=$REPLY
      if [[ ${first,,} == *?.spm && ${first%.*}.img == "$cur"* ]]; then
        COMPREPLY=("${first%.*}.img")
      else
        COMPREPLY=($(_quelbex_files "$cur" img | sort -u))
      fi
      ;;
  esac
}
complete -F _quelbex quelbex
