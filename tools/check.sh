#!/usr/bin/env bash
# Builds quelbex and runs every test suite. Installs what the build needs when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

bash tools/install-deps.sh

echo "== Linux build and tests"
cmake -S . -B build -DQUELBEX_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure
