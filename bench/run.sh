#!/usr/bin/env bash
# The whole benchmark: builds quelbex for it, compares conversions with durable copies of the same
# bytes for 1024², 4096² and 8192² rasters, converts and checks the largest rasters, and times each
# pass in GB/s next to memcpy; then quelbex-batch --verify against reading the files, and the cost
# of --preview and of --manifest (bench/README.md). Needs valgrind and about 9 GiB of free disk;
# as root, the floors are measured on ext4, XFS, btrfs and a tmpfs made on loop devices too
# (xfsprogs, btrfs-progs).
#
#   bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh cmake g++ make libgtest-dev libbenchmark-dev python3 valgrind time \
  libspng-dev libssl-dev nlohmann-json3-dev liburing-dev xfsprogs btrfs-progs
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUELBEX_BENCH=ON -DBUILD_TESTING=OFF
cmake --build build-bench -j "$(nproc)"
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores," \
  "$(free -g | awk '/Mem:/ {print $2}') GiB, $(uname -r)"
python3 bench/run.py --quelbex build-bench/quelbex --pairs 7 --sizes 1024,2048,4096,8192 --largest
build-bench/bench/quelbex_passes --benchmark_min_time=0.5
build-bench/bench/stretch_forms
build-bench/bench/stretch_forms --every-range
# The crash-safe write order against 1.0.0's, which flushed once at the end.
if git rev-parse -q --verify 0453fa0^{commit} >/dev/null; then
  rm -rf build-bench/v1.0.0 && git worktree add -f --detach build-bench/v1.0.0 0453fa0 >/dev/null
  cmake -S build-bench/v1.0.0 -B build-bench/v1.0.0/build -DBUILD_TESTING=OFF >/dev/null
  cmake --build build-bench/v1.0.0/build -j "$(nproc)" --target quelbex >/dev/null
  python3 bench/flush_cost.py --before build-bench/v1.0.0/build/quelbex --after build-bench/quelbex --pairs 21
  git worktree remove --force build-bench/v1.0.0
fi
python3 bench/batch.py --quelbex build-bench/quelbex --batch build-bench/batch/quelbex-batch
python3 bench/fresh_scan.py --quelbex build-bench/quelbex
python3 bench/syscalls.py --batch build-bench/batch/quelbex-batch
python3 bench/floor.py --quelbex build-bench/quelbex --batch build-bench/batch/quelbex-batch \
  --fsync-batch build-bench/bench/fsync_batch
taskset -c 0,1 python3 bench/floor.py --quelbex build-bench/quelbex \
  --batch build-bench/batch/quelbex-batch --fs dir
python3 bench/verify_preview.py --batch build-bench/batch/quelbex-batch
python3 bench/preview_cost.py --batch build-bench/batch/quelbex-batch
python3 bench/preview_cost.py --batch build-bench/batch/quelbex-batch --dir /dev/shm
python3 bench/watch.py --batch build-bench/batch/quelbex-batch
python3 bench/manifest.py --batch build-bench/batch/quelbex-batch
