#!/usr/bin/env bash
# Runs every whole-process benchmark and the store benchmark one after another against one
# binary and prints one table of their figures (bench/report.py), the rows with a peer (curl;
# sha256sum and tar) measured in the same run as the agent.
#
# Usage: bench/report.sh [OUT]    (OUT: where each benchmark's full output goes; default a new
#                                  directory under /tmp, kept)
#
# The programs come from $TOLVEX_BUILD_DIR, by default build/ (RelWithDebInfo: `cmake -S . -B
# build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && ninja -C build tolvex bench_store`).
# Figures depend on the machine and its load: run it on a quiet machine and quote the table with
# its date. About 12 minutes on a 2-core machine, most of it the 200 commands of the
# per-command row (polling paces them).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-$(mktemp -d /tmp/tolvex-bench.XXXXXX)}"
mkdir -p "$out"
build="$PWD/${TOLVEX_BUILD_DIR:-build}"
export TOLVEX_BIN="$build/plugins/tolvex/cmd/main/tolvex"
store_bench="$build/bench/store/bench_store"
for f in "$TOLVEX_BIN" "$store_bench"; do
  [ -x "$f" ] || { echo "missing $f (build the tolvex and bench_store targets)" >&2; exit 1; }
done

run() {
  local name=$1
  shift
  echo "== $name: $*" >&2
  "$@" >"$out/$name.txt" 2>"$out/$name.err" || {
    echo "$name failed; its output is in $out/$name.txt and $out/$name.err" >&2
    exit 1
  }
}

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "binary: $TOLVEX_BIN"
  echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 2^20}' /proc/meminfo)"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out/about.txt"

run idle_cli bash bench/idle/idle_agent.sh 30 cli
run idle_plugin bash bench/idle/idle_agent.sh 30 plugin
run startup bash bench/startup/first_poll.sh 6
run command_cpu bash bench/command/command_cpu.sh 200
run store "$store_bench" --benchmark_format=json
run upload bash bench/upload/run.sh "$TOLVEX_BIN"
run artifact bash bench/artifact/run.sh "$TOLVEX_BIN"
run big_output bash bench/command/big_output.sh
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/about.txt"

/usr/bin/python3 bench/report.py "$out"
echo "(every benchmark's full output: $out)" >&2
