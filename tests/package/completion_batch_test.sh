#!/usr/bin/env bash
# The bash completion of quelbex-batch offers its options, what each option takes, and scan files
# and folders: drives the function that `complete -p quelbex-batch` names over a table of command
# lines, in a folder of sample files. Then, where bash-completion is installed, a login shell finds
# both completions in the files that the build installs, as the package puts them.
# Usage: completion_batch_test.sh COMPLETION_SCRIPT [BUILD_DIR]
set -uo pipefail
script=$(realpath "$1")
build=${2:-}
work=$(mktemp -d)
prefix=$(mktemp -d)
trap 'rm -rf "$work" "$prefix"' EXIT
if [[ -n $build ]]; then
  cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
fi
cd "$work" || exit 1
mkdir "sub dir" out
touch a.spm B.SPM notes.txt list.txt old.img "sub dir/x.Spm" page.html Old.HTM

# shellcheck source=/dev/null
source "$script"
registered=$(complete -p quelbex-batch)
function=${registered#complete -F }
function=${function% quelbex-batch}

failures=0
# Each row: the expected words, one per '|', then the words after `quelbex-batch`, the last one
# being completed.
cases=(
  "B.SPM|a.spm|out|sub dir;"
  "--files-from;--fi"
  "--shard;--sh"
  "--check|--exclude|--exclude-from|--files-from|--help|--jobs|--json|--manifest|--output|--poll|--preview|--preview-size|--quiet|--recursive|--relative|--repair|--report|--settle|--shard|--strict|--update|--verbose|--verify|--version|--watch|-0|-R|-j|-o|-q|-r|-v;-"
  "--preview|--preview-size;--pre"
  "--recursive|--relative|--repair|--report;--verify;--re"
  "Old.HTM|out|page.html|sub dir;--report;"
  "512;--preview;--preview-size;5"
  "--watch;--wa"
  "--relative;--rel"
  "--verbose;--verb"
  ";--watch;--settle;"
  "out|sub dir;-o;"
  "out;--output;o"
  "list.txt;--files-from;l"
  "list.txt;--exclude-from;l"
  "list.txt;--manifest;l"
  ";--exclude;"
  "1/|auto;--shard;"
  "auto;-r;--shard;a"
  "1/|auto;--shard;=;"
  "auto;--shard;=;au"
  "sub dir/x.Spm;-r;sub dir/"
)
for row in "${cases[@]}"; do
  expected=${row%%;*}
  IFS=';' read -r -a args <<<"${row#*;};"
  COMP_WORDS=(quelbex-batch "${args[@]}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function" quelbex-batch "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|')
  if [[ $got != "$expected" ]]; then
    echo "FAIL: quelbex-batch ${args[*]}: expected '$expected', got '$got'"
    failures=$((failures + 1))
  fi
done
echo "${#cases[@]} command lines, $failures failed"

if [[ -n $build && -f /usr/share/bash-completion/bash_completion ]]; then
  for program in quelbex quelbex-batch; do
    found=$(env -i HOME="$work" PATH=/usr/bin:/bin XDG_DATA_DIRS="$prefix/share:/usr/share" \
      bash --login -i -c "source /usr/share/bash-completion/bash_completion; \
        _completion_loader $program; complete -p $program" 2>/dev/null)
    if [[ $found != "complete -F _${program//-/_} $program" ]]; then
      echo "FAIL: a login shell has no completion for $program: '$found'"
      failures=$((failures + 1))
    fi
  done
fi
[[ $failures -eq 0 ]]
