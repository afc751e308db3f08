#!/usr/bin/env bash
# Fuzzes one libFuzzer harness of fuzz/ for a while.
#
#   bash scripts/fuzz.sh list            the harnesses
#   bash scripts/fuzz.sh NAME SECONDS    fuzz NAME for SECONDS
#
# The first run configures build-fuzz/ (clang, ASan + UBSan, every unit instrumented for
# libFuzzer's coverage with TOLVEX_FUZZ_COVERAGE); later runs only build what changed. The
# build is RelWithDebInfo at -O1 with assertions on (no NDEBUG): several times the executions per
# second of a Debug build under the sanitizers, while every assert still fires and stacks stay
# readable.
#
# The run works in build-fuzz/work/NAME/: corpus/ starts as a copy of fuzz/corpus/NAME/ and keeps
# every new interesting input across runs (the repository is never written); each run's logs and
# crash, leak, time-out and out-of-memory inputs go to run-<time>/. It exits non-zero when the
# harness found something. FUZZ_JOBS=N runs N jobs in N workers (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  echo "usage: $0 list | $0 NAME SECONDS" >&2
  exit 2
}

harnesses() {
  for f in fuzz/*_fuzz.cc; do
    basename "$f" _fuzz.cc
  done
}

[ $# -ge 1 ] || usage
if [ "$1" = "list" ]; then
  harnesses
  exit 0
fi
[ $# -eq 2 ] || usage
name=$1
seconds=$2
harnesses | grep -x -- "$name" >/dev/null || { echo "no harness named '$name' (see: $0 list)" >&2; exit 2; }
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "SECONDS must be a positive number" >&2
  exit 2
fi
jobs=${FUZZ_JOBS:-1}

build="build-fuzz"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTOLVEX_SANITIZE=address \
    -DTOLVEX_FUZZ_COVERAGE=ON -DTOLVEX_BENCH=OFF >/dev/null
fi
ninja -C "$build" "${name}_fuzz"

work="$root/$build/work/$name"
run="$work/run-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$work/corpus" "$run"
# Seeds that the corpus lacks (a seed changed in the repository comes in under its name).
cp -n "fuzz/corpus/$name/"* "$work/corpus/"
echo "== fuzzing $name for ${seconds}s: corpus $work/corpus, logs and findings $run"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
rc=0
(cd "$run" && "$root/$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=25 \
  -jobs="$jobs" -workers="$jobs" -artifact_prefix="$run/" -print_final_stats=1 \
  "$work/corpus") || rc=$?

for log in "$run"/fuzz-*.log; do
  [ -f "$log" ] || continue
  echo "== $log (end)"
  tail -n 25 "$log"
done
findings=$(find "$run" -maxdepth 1 -type f \
  \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sed 's/^/  /')
echo "== corpus: $(find "$work/corpus" -type f | wc -l) inputs in $work/corpus"
if [ "$rc" -ne 0 ] || [ -n "$findings" ]; then
  echo "== $name found something (exit $rc):"
  [ -z "$findings" ] || echo "$findings"
  echo "replay one: $build/fuzz/${name}_fuzz <file>"
  exit 1
fi
echo "== $name: nothing found"
