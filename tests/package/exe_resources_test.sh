#!/usr/bin/env bash
# quelbex.exe is a console program carrying one application manifest (UTF-8 code page, asInvoker,
# Windows 10 and 11) and a VERSIONINFO resource with the project's version.
# Usage: exe_resources_test.sh QUELBEX_EXE OBJDUMP WINDRES VERSION
set -uo pipefail
exe=$1 objdump=$2 windres=$3 version=$4
for tool in "$objdump" "$windres"; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
failures=0
expect() {  # expect WHAT FIXED_STRING TEXT
  if ! grep -qF -- "$2" <<<"$3"; then
    echo "FAIL: $1: no '$2'"
    failures=$((failures + 1))
  fi
}
headers=$("$objdump" -p "$exe") || exit 1
expect "subsystem" "(Windows CUI)" "$headers"

resources=$("$windres" -i "$exe" -O rc) || exit 1
manifests=$(grep -c '^[0-9]* 24 ' <<<"$resources")
if [ "$manifests" -ne 1 ] || ! grep -q '^1 24 ' <<<"$resources"; then
  echo "FAIL: $manifests manifests, not one with id 1"
  failures=$((failures + 1))
fi
# windres doubles the quotes inside the manifest's string literals.
expect "manifest" '>UTF-8</activeCodePage>' "$resources"
expect "manifest" 'xmlns=""http://schemas.microsoft.com/SMI/2019/WindowsSettings""' "$resources"
expect "manifest" 'level=""asInvoker""' "$resources"
expect "manifest" 'supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""' "$resources"
expect "manifest" "version=\"\"$version.0\"\"" "$resources"
IFS=. read -r major minor patch <<<"$version"
expect "version" "FILEVERSION $major, $minor, $patch, 0" "$resources"
expect "version" "PRODUCTVERSION $major, $minor, $patch, 0" "$resources"
for value in "\"ProductName\", \"quelbex\"" "\"ProductVersion\", \"$version\"" \
    "\"FileVersion\", \"$version\"" "\"OriginalFilename\", \"quelbex.exe\"" "MIT License" \
    "\"FileDescription\", \"quelbex: "; do
  expect "version" "$value" "$resources"
done
[ $failures -eq 0 ] && echo "ok: manifest and version $version"
[ $failures -eq 0 ]
