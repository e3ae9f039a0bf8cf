#!/usr/bin/env bash
# Builds quelbex and runs every test suite: the Linux build, then the Windows build (MinGW-w64)
# under Wine, checked against the Linux build. Installs what it needs from Debian's archive when
# it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

bash tools/install-deps.sh cmake g++ make libgtest-dev googletest python3 \
  g++-mingw-w64-x86-64-posix wine wine64

echo "== Linux build and tests"
cmake -S . -B build -DQUELBEX_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --timeout 600 --output-on-failure

echo "== Windows build, tests under Wine"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUELBEX_WERROR=ON \
  -DQUELBEX_LINUX_QUELBEX="$PWD/build/quelbex"
cmake --build build-win -j "$jobs"
# A fresh, headless Wine: with no display the error box can't wait for a click.
wine_home=$(mktemp -d)
trap 'WINEPREFIX="$wine_home/prefix" wineserver -k 2>/dev/null || true; rm -rf "$wine_home"' EXIT
export WINEPREFIX="$wine_home/prefix" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
wineboot -i >/dev/null 2>&1
wineserver -p 2>/dev/null || true  # keep one server for the whole suite
ctest --test-dir build-win -j "$jobs" --timeout 600 --output-on-failure
