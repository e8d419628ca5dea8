#!/usr/bin/env bash
# Sets everything up and runs the main job: builds the release tree and runs what exists so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELT_SANITIZE=none -DQELT_TESTS=OFF >/dev/null
ninja -C build/release
echo "built: $(ls build/release/bench 2>/dev/null | tr '\n' ' ')"
if [ -x build/release/bench/bench_kernel_alloc ]; then
  build/release/bench/bench_kernel_alloc --benchmark_min_time=0.05
fi
