#!/usr/bin/env bash
# Builds quelbex and runs every test suite:
#   1. the tree is clang-format clean;
#   2. the Python tests and the Python module are flake8 clean;
#   3. the Linux build (g++) and its tests, quelbex-batch on a Slurm cluster of one node that the
#      test brings up on this machine (as root) among them, and the Python module's pytest suite;
#   4. the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer (clang), halting
#      on the first report, over the plain (non-AVX2) sample loops;
#   5. quelbex-batch's tests built with ThreadSanitizer (clang);
#   6. the fuzz target for about a minute (clang, libFuzzer), from the seed corpus;
#   7. the Windows build (MinGW-w64) and its tests under Wine, checked against the Linux build,
#      the error box among them on a virtual display (Xvfb);
#   8. the package tests of both builds with every tool they use.
# Installs what it needs from Debian's archive when it is missing. Set QUELBEX_FUZZ_SECONDS to fuzz
# for longer or shorter.
#   bash tools/check.sh [--quick]
# --quick, for an edit loop: step 3 alone, without the Slurm cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: bash tools/check.sh [--quick]" >&2; exit 2 ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)
# Every temporary file of the run (the tests', lintian's, Wine's prefix) goes in one folder, removed
# at the end whatever happens.
scratch=$(mktemp -d)
cleanup() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
export TMPDIR="$scratch"

# The Linux build and its tests: libspng-dev, the PNGs of --preview on Linux (Windows' own encoder,
# WIC, serves the MinGW build); libssl-dev, the SHA-256 of the records (Windows' CNG serves the
# MinGW build); nlohmann-json3-dev, the reading of a manifest (header-only: the MinGW build takes
# the same); python3-jsonschema, the manifest held to its schema; gdb, the faults struck at a
# system call; strace, the calls of a conversion; pybind11, numpy and pytest, the Python module
# (on here: it can't be left out unseen).
linux_tests() {
  cmake -S . -B build -DQUELBEX_WERROR=ON -DQUELBEX_PYTHON=ON
  cmake --build build -j "$jobs"
  ctest --test-dir build -j "$jobs" --timeout 600 --output-on-failure -E '^cluster\.Slurm$'
}
bash tools/install-deps.sh cmake g++ make libgtest-dev googletest python3 gdb libspng-dev \
  libssl-dev nlohmann-json3-dev python3-jsonschema strace pybind11-dev python3-pybind11 \
  python3-numpy python3-pytest
if $quick; then
  echo "== 3. Linux build and tests (--quick: nothing else)"
  linux_tests
  exit 0
fi
# chromium: the test of the page of --report in a real browser.
bash tools/install-deps.sh clang-format flake8 clang libclang-rt-14-dev \
  g++-mingw-w64-x86-64-posix wine wine64 xvfb xdotool chromium
# The Slurm cluster of tests/cluster: the daemons, started by the test itself (their packages'
# own services are not used).
bash tools/install-deps.sh munge slurmctld slurmd

echo "== 1. Format"
# The tree is kept as clang-format writes it. The files are found without git, so that an unpacked
# archive is checked too; an empty list would make clang-format read standard input.
mapfile -t sources < <(find batch bench common converter examples formats fuzz platform python \
  tests -name '*.cpp' -o -name '*.h' | sort)
[ ${#sources[@]} -gt 0 ] || { echo "no source files found"; exit 1; }
clang-format --dry-run --Werror "${sources[@]}" </dev/null

echo "== 2. Lint of the Python tests and module"
# Debian's flake8, with the settings of .flake8.
flake8 tests python

echo "== 3. Linux build and tests"
linux_tests
# The cluster alone, timed: as root it must run, not skip.
log=$(mktemp)
started=$SECONDS
ctest --test-dir build -R '^cluster\.Slurm$' --no-tests=error --timeout 600 --output-on-failure \
  -V | tee "$log"
echo "the Slurm cluster test took $((SECONDS - started)) s"
if [ "$(id -u)" -eq 0 ] && grep -q '\*\*\*Skipped' "$log"; then
  echo "the Slurm cluster test was skipped although this runs as root"
  exit 1
fi
rm -f "$log"

echo "== 4. Sanitized build and tests (ASan, UBSan)"
cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUELBEX_SANITIZE=ON -DQUELBEX_VECTOR_CLONES=OFF -DQUELBEX_WERROR=ON
cmake --build build-asan -j "$jobs"
# A report must not pass for quelbex's own status 1.
ASAN_OPTIONS=exitcode=86:detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --timeout 900 --output-on-failure

echo "== 5. ThreadSanitizer build of quelbex-batch and its tests"
cmake -S . -B build-tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUELBEX_TSAN=ON -DQUELBEX_VECTOR_CLONES=OFF -DQUELBEX_WERROR=ON
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
  ctest --test-dir build-tsan -j "$jobs" --timeout 900 --output-on-failure \
    -L batch

echo "== 6. Fuzzing"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DQUELBEX_FUZZ=ON -DBUILD_TESTING=OFF \
  -DQUELBEX_VECTOR_CLONES=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz_convert
fuzz_work=$(TMPDIR=/tmp mktemp -d)  # kept when it holds a finding
fuzz_log="$fuzz_work/log"
if ! build-fuzz/fuzz/fuzz_convert -max_total_time="${QUELBEX_FUZZ_SECONDS:-60}" \
    -artifact_prefix="$fuzz_work/" -print_final_stats=1 "$fuzz_work" fuzz/corpus >"$fuzz_log" 2>&1; then
  tail -n 60 "$fuzz_log"
  echo "fuzz_convert found a fault; its input is in $fuzz_work (save it in fuzz/crashers)"
  exit 1
fi
grep -E "^Done [0-9]+ runs|stat::number_of_executed_units" "$fuzz_log"
rm -rf "$fuzz_work"

echo "== 7. Windows build, tests under Wine"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUELBEX_WERROR=ON \
  -DQUELBEX_LINUX_QUELBEX="$PWD/build/quelbex"
cmake --build build-win -j "$jobs"
# A fresh, headless Wine: with no display the error box can't wait for a click.
export WINEPREFIX="$scratch/wine" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# The suite's own fixture makes the prefix and keeps one server for its length (wine.Start).
ctest --test-dir build-win -j "$jobs" --timeout 600 --output-on-failure

# ---- Packaging: the package.* tests of both builds with every tool they use ----
# The suites above skip a package.* case whose tool is missing; with the tools installed here
# they run again, and none may skip.
echo "== 8. Packages: the .deb, lintian, the manual pages, the completions, the watch's service, the zip under Wine"
bash tools/install-deps.sh file dpkg-dev lintian mandoc groff-base man-db bash-completion systemd
for dir in build build-win; do
  log=$(mktemp)
  ctest --test-dir "$dir" -R '^package\.' --no-tests=error --timeout 600 --output-on-failure \
    | tee "$log"
  if grep -q '\*\*\*Skipped' "$log"; then
    echo "a package test was skipped in $dir although its tools are installed"
    exit 1
  fi
  rm -f "$log"
done
