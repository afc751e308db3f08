#!/usr/bin/env bash
# Builds everything and runs every test, as CI does:
#   1. format: clang-format over every C++ file of ours (no changes allowed);
#   2. one AddressSanitizer + UndefinedBehaviorSanitizer build of everything (libraries, the
#      agent, tests, benchmarks, the fuzz harnesses), then every unit and end-to-end test against
#      it (the end-to-end tests also check the real agent binary for memory faults; the fuzz
#      harnesses replay their corpora);
#   3. the Debian package built from that build, installed into a scratch root, and the
#      installed agent run against the local cloud for one command;
#   4. one ThreadSanitizer build of the concurrency tests only (label "tsan"), and those tests.
# The sanitizer builds use clang: it compiles this code base faster than GCC, and
# libFuzzer comes with it.
# It prints the time of each stage, the total and the compiler-cache hit rate.
#
# TOLVEX_QUICK=1 builds without sanitizers instead (build/, as the demo uses) and runs every
# unit and end-to-end test there: the fast loop while developing.
#
# The compiler cache lives outside the checkout (CCACHE_DIR, default ~/.cache/tolvex-ccache,
# capped at CCACHE_MAXSIZE, default 8G) and is shared by every clone on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tolvex-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
export CTEST_OUTPUT_ON_FAILURE=1
mkdir -p "$CCACHE_DIR"
ccache --zero-stats >/dev/null

total_start=$(date +%s)
timings=()

fmt_secs() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# stage NAME COMMAND...: runs COMMAND and records how long it took.
stage() {
  local name=$1 start rc=0
  shift
  echo "== ${name}"
  start=$(date +%s)
  "$@" || rc=$?
  timings+=("$(printf '%-22s %s' "$name" "$(fmt_secs $(($(date +%s) - start)))")")
  if [ "$rc" -ne 0 ]; then
    echo "== ${name} failed (exit ${rc})"
    report
    exit "$rc"
  fi
}

report() {
  echo "== stage times"
  printf '  %s\n' "${timings[@]}"
  printf '  %-22s %s\n' total "$(fmt_secs $(($(date +%s) - total_start)))"
  ccache --print-stats 2>/dev/null | awk -F'\t' '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END { n = hits + misses; printf "  compiler cache: %d hits of %d compilations (%.0f%%)\n",
          hits, n, n ? 100 * hits / n : 0 }'
}

format_check() {
  git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror
}

# cmake_build DIR TARGET CMAKE_ARGS...: configures DIR and builds TARGET there. (Stages run
# their command in a condition, where `set -e` does not apply; hence the explicit &&.)
cmake_build() {
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && ninja -C "$dir" -j"$jobs" "$target"
}

if [ "${TOLVEX_QUICK:-0}" = "1" ]; then
  stage format format_check
  stage build cmake_build build all -DCMAKE_BUILD_TYPE=RelWithDebInfo
  stage tests ctest --test-dir build -j"$jobs" --timeout 600
  stage package bash scripts/package_test.sh build
  report
  exit 0
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

stage format format_check
stage "asan build" cmake_build build-asan all -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=address \
  "${clang[@]}"
stage "asan tests" ctest --test-dir build-asan -j"$jobs" --timeout 900
stage package bash scripts/package_test.sh build-asan
stage "tsan build" cmake_build build-tsan tests_tsan -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=thread \
  -DTOLVEX_BENCH=OFF "${clang[@]}"
stage "tsan tests" ctest --test-dir build-tsan -L tsan -j"$jobs" --timeout 900
report
