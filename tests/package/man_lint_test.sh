#!/usr/bin/env bash
# The manual pages render without a warning: `groff -man -ww -z` and `mandoc -T lint` print
# nothing. Skips (77) when the tool is not installed.
# Usage: man_lint_test.sh groff|mandoc PAGE...
set -uo pipefail
tool=$1
shift
command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
[ $# -gt 0 ] || { echo "no manual page to check"; exit 1; }
failed=0
for page in "$@"; do
  case $tool in
    groff) report=$(groff -man -ww -z -t "$page" 2>&1) ;;
    mandoc) report=$(mandoc -T lint -W all "$page" 2>&1) ;;
  esac
  status=$?
  if [ $status -ne 0 ] || [ -n "$report" ]; then
    printf '%s: %s (status %d)\n%s\n' "$tool" "$page" "$status" "$report"
    failed=1
  fi
done
exit $failed
