#!/usr/bin/env bash
# The bash completion of quelbex offers the expected words: drives the function that
# `complete -p quelbex` names over a table of command lines, in a folder of sample files.
# Usage: completion_test.sh COMPLETION_SCRIPT
set -uo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir "sub dir" notes.spm
touch a.spm B.SPM "my scan.spm" notes.txt old.img "sub dir/x.Spm" "sub dir/y.img" "it's.spm"

# shellcheck source=/dev/null
source "$script"
registered=$(complete -p quelbex)
if [[ $registered != "complete -F "*" quelbex" ]]; then
  echo "complete -p quelbex gives: $registered"
  exit 1
fi
function=${registered#complete -F }
function=${function% quelbex}

failures=0
# Each row: the expected words, one per '|', then the words of the command line after `quelbex`,
# the last one being completed.
cases=(
  "B.SPM|a.spm|it's.spm|my scan.spm|notes.spm|sub dir;"
  "my scan.spm;m"
  "my scan.spm;my\\ s"
  "my scan.spm;'my s"
  "my scan.spm;\"my s"
  ";n.txt"
  "sub dir/x.Spm;sub\\ dir/"
  "a.img;a.spm;"
  "B.img;B.SPM;"
  "my scan.img;my\\ scan.spm;"
  "sub dir/x.img;sub\\ dir/x.Spm;"
  "it's.img;it\\'s.spm;"
  "notes.img;notes.spm;no"
  "a.img;a.spm;a"
  "old.img;a.spm;o"
  "notes.spm|old.img|sub dir;notes.txt;"
  "sub dir/y.img;notes.txt;sub\\ dir/"
  ";a.spm;a.img;"
)
for row in "${cases[@]}"; do
  expected=${row%%;*}
  IFS=';' read -r -a args <<<"${row#*;};"
  COMP_WORDS=(quelbex "${args[@]}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function" quelbex "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|')
  if [[ $got != "$expected" ]]; then
    echo "FAIL: quelbex ${args[*]}: expected '$expected', got '$got'"
    failures=$((failures + 1))
  fi
done
echo "${#cases[@]} command lines, $failures failed"
[[ $failures -eq 0 ]]
