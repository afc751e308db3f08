#!/usr/bin/env bash
# Builds everything and runs every test: unit and end-to-end tests, then the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency tests under
# ThreadSanitizer. Set TOLVEX_QUICK=1 to skip the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
export CTEST_OUTPUT_ON_FAILURE=1

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$jobs"
ctest --test-dir build -j"$jobs" --timeout 600

if [ "${TOLVEX_QUICK:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=address \
    -DTOLVEX_BENCH=OFF >/dev/null
  ninja -C build-asan -j"$jobs" tests_unit
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -L unit -j"$jobs" --timeout 900

  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=thread \
    -DTOLVEX_BENCH=OFF >/dev/null
  ninja -C build-tsan -j"$jobs" tests_tsan
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan -L tsan -j"$jobs" --timeout 900
fi
