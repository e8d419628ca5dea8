#!/usr/bin/env bash
# Sets everything up and runs the whole test suite:
#   1. the Debug build with AddressSanitizer and UndefinedBehaviorSanitizer: every test;
#   2. the ThreadSanitizer build: the concurrency tests (CTest label "tsan" and the kernel tests);
#   3. the clang libFuzzer build: each fuzz target for a short, bounded time.
# The include-floor check (scripts/include_floors.py) and the format check run first, then the plain
# Release build of the README (no tests run from it).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

bash scripts/install-deps.sh

status=0
budget_overrun=""
# The FUSE mounts up before the run (a user's own) are never the guard's to abort.
mkdir -p build
fuse_before=$ROOT/build/fuse-before-test
bash scripts/fuse_guard.sh snapshot "$fuse_before"

# Runs one phase of tests within a time budget (seconds). The FUSE guard watches it, so a test
# process stuck exiting on a mount of its own cannot hold the run; past the budget every FUSE
# connection that the phase's processes mounted is aborted and the phase is stopped, counted as
# failed. Mounts that were up before the run are never touched.
run_phase() {
  local budget=$1; shift
  setsid "$@" &
  local pid=$!
  bash scripts/fuse_guard.sh watch "$pid" "$fuse_before" &
  local guard=$!
  local start=$SECONDS rc=0
  while kill -0 "$pid" 2>/dev/null; do
    if [ $((SECONDS - start)) -ge "$budget" ]; then
      echo "== phase over its budget of ${budget}s: stopping it"
      budget_overrun="$budget_overrun $phase_name"
      bash scripts/fuse_guard.sh abort-all "$pid" "$fuse_before"
      kill -TERM -- -"$pid" 2>/dev/null
      sleep 5
      kill -KILL -- -"$pid" 2>/dev/null
      bash scripts/fuse_guard.sh abort-all "$pid" "$fuse_before"
      break
    fi
    sleep 2
  done
  wait "$pid" || rc=$?
  [ $((SECONDS - start)) -ge "$budget" ] && rc=1
  kill "$guard" 2>/dev/null
  wait "$guard" 2>/dev/null
  return $rc
}

echo "== include floors"
python3 scripts/include_floors.py || status=1

echo "== format"
bash scripts/format.sh --check || { echo "scripts/format.sh formats the files above"; status=1; }

# The build a newcomer types (the README's), so that no warning only an optimiser sees can break it
# unseen: the suite's own trees below are Debug.
echo "== build: release, as the README gives it"
if cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null; then
  cmake --build build/release -j "$JOBS" >build/release-build.log 2>&1 || {
    grep -E 'error|Error' build/release-build.log | head -40
    status=1
  }
else
  status=1
fi

echo "== build: debug (address + undefined sanitizers)"
cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQELT_SANITIZE=asan -DQELT_BENCH=ON >/dev/null
ninja -C build/debug
echo "== tests: debug"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
rm -f build/debug/Testing/Temporary/LastTestsFailed.log
phase_name=debug
run_phase "${QELT_DEBUG_BUDGET:-1500}" bash -c "cd build/debug && ctest --output-on-failure -j $JOBS --timeout 300" || status=1

echo "== build: tsan"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQELT_SANITIZE=tsan -DQELT_BENCH=OFF >/dev/null
ninja -C build/tsan
echo "== tests: tsan (kernel and concurrency tests)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
rm -f build/tsan/Testing/Temporary/LastTestsFailed.log
phase_name=tsan
# The file exerciser's runs stay in the first phase: under this sanitizer one of 20,000 operations
# took 258 s of a test's 300, and each of its mounts held some 900 MB, so that a few at once ran
# the machine out of memory.
# At most 6 at once: a thread-sanitized mount test with its qeltds holds 2-3 GB, and 15 at once ran
# a 24 GB machine out of memory (the kernel killed the mirror-resync and full-store tests).
TSAN_JOBS=${TSAN_JOBS:-$((JOBS > 6 ? 6 : JOBS))}
run_phase "${QELT_TSAN_BUDGET:-1200}" bash -c "cd build/tsan && ctest --output-on-failure -j $TSAN_JOBS --timeout 300 -L 'kernel|tsan' -E 'Exerciser'" || status=1

if ls tests/fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  echo "== build: fuzz (clang, libFuzzer)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQELT_SANITIZE=asan \
    -DQELT_FUZZ=ON -DQELT_BENCH=OFF >/dev/null
  ninja -C build/fuzz
  fuzz_pass=0
  fuzz_fail=0
  for src in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    corpus="$ROOT/build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    if [ -d "tests/fuzz/seeds/$name" ]; then seeds=("tests/fuzz/seeds/$name"); fi
    echo "-- fuzz: $name for ${FUZZ_SECONDS}s"
    if LSAN_OPTIONS=suppressions=$ROOT/tests/fuzz/lsan.supp "build/fuzz/tests/$name" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
      fuzz_pass=$((fuzz_pass + 1))
    else
      fuzz_fail=$((fuzz_fail + 1))
      tail -50 "build/fuzz/$name.log"
      status=1
    fi
  done
  echo "fuzz: $fuzz_pass passed, $fuzz_fail failed"
fi

# CI shows only the end of the output: repeat what failed where it will be seen.
echo "== summary"
for phase in debug tsan; do
  failed="build/$phase/Testing/Temporary/LastTestsFailed.log"
  if [ -s "$failed" ]; then
    echo "failed in $phase:"
    sed 's/^/  /' "$failed"
    # What each failed test said of its failure, cut short: the rest is in that phase's LastTest.log.
    while IFS= read -r line; do
      name=${line#*:}
      name=${name%% *}
      echo "-- $phase: $name"
      awk -v t="$name" '$0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == t { on = 1; next }
        on && /^<end of output>/ { exit }
        on && (/Failure|FAILED|Which is|Expected|Value of|rc |seed |signal|Sanitizer|SUMMARY|Timeout|killed/ || keep > 0) {
          print "   " $0; keep = (/Failure|Sanitizer/ ? 8 : keep - 1) }' \
        "build/$phase/Testing/Temporary/LastTest.log" 2>/dev/null | head -40
    done <"$failed"
  fi
done
[ -n "${budget_overrun:-}" ] && echo "over budget:$budget_overrun"
echo "status: $status"
exit $status
