#!/usr/bin/env bash
# quelbex.exe and quelbex-batch.exe are console programs carrying one application manifest each
# (UTF-8 code page, long paths, asInvoker, Windows 10 and 11) and a VERSIONINFO resource with the
# project's version, under the program's own name and description.
# Usage: exe_resources_test.sh OBJDUMP WINDRES VERSION EXE...
set -uo pipefail
objdump=$1 windres=$2 version=$3
shift 3
for tool in "$objdump" "$windres"; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ $# -gt 0 ] || { echo "FAIL: no program named"; exit 1; }
failures=0
expect() {  # expect WHAT FIXED_STRING TEXT
  if ! grep -qF -- "$2" <<<"$3"; then
    echo "FAIL: $1: no '$2'"
    failures=$((failures + 1))
  fi
}
IFS=. read -r major minor patch <<<"$version"
for exe in "$@"; do
  name=$(basename "$exe" .exe)
  headers=$("$objdump" -p "$exe") || exit 1
  expect "$name: subsystem" "(Windows CUI)" "$headers"

  resources=$("$windres" -i "$exe" -O rc) || exit 1
  manifests=$(grep -c '^[0-9]* 24 ' <<<"$resources")
  if [ "$manifests" -ne 1 ] || ! grep -q '^1 24 ' <<<"$resources"; then
    echo "FAIL: $name: $manifests manifests, not one with id 1"
    failures=$((failures + 1))
  fi
  # windres doubles the quotes inside the manifest's string literals.
  for value in '>UTF-8</activeCodePage>' \
      'xmlns=""http://schemas.microsoft.com/SMI/2019/WindowsSettings""' \
      '>true</longPathAware>' 'xmlns=""http://schemas.microsoft.com/SMI/2016/WindowsSettings""' \
      'level=""asInvoker""' 'supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""' \
      "name=\"\"$name\"\" version=\"\"$version.0\"\"" "<description>$name: "; do
    expect "$name: manifest" "$value" "$resources"
  done
  expect "$name: version" "FILEVERSION $major, $minor, $patch, 0" "$resources"
  expect "$name: version" "PRODUCTVERSION $major, $minor, $patch, 0" "$resources"
  for value in "\"ProductName\", \"quelbex\"" "\"ProductVersion\", \"$version\"" \
      "\"FileVersion\", \"$version\"" "\"InternalName\", \"$name\"" \
      "\"OriginalFilename\", \"$name.exe\"" "MIT License" "\"FileDescription\", \"$name: "; do
    expect "$name: version" "$value" "$resources"
  done
  [ $failures -eq 0 ] && echo "ok: $name: manifest and version $version"
done
[ $failures -eq 0 ]
