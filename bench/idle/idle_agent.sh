#!/usr/bin/env bash
# Whole-process benchmark: resident memory and CPU time of an idle agent in cli mode.
# Usage: bench/idle/idle_agent.sh [seconds]   (default 30)
# Builds the agent if needed, starts it with a temporary state root and log directory,
# samples /proc for the given time, prints the figures and stops the agent with SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs="${1:-30}"
[ -x build/plugins/tolvex/cmd/main/tolvex ] || { cmake -S . -B build -G Ninja >/dev/null && ninja -C build tolvex >/dev/null; }
bin=build/plugins/tolvex/cmd/main/tolvex

work=$(mktemp -d)
trap 'kill -TERM "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cat > "$work/config.yml" <<YML
logDir: $work/log
stateRoot: $work/state
pluginTmpDir: $work/tmp
metadataAddress: 127.0.0.1:9
pollCommandInterval: 5m
YML

"$bin" -cli -agent-config "$work/config.yml" 2>"$work/stderr" &
pid=$!
sleep 1
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
t0=$(ticks)
peak=0
for _ in $(seq "$secs"); do
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  [ "$rss" -gt "$peak" ] && peak=$rss
  sleep 1
done
t1=$(ticks)
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
cpu_ms=$(( (t1 - t0) * 1000 / hz ))
printf 'idle agent over %ss: peak RSS %.1f MB, CPU %d ms (%.3f%% of one core), %s threads\n' \
  "$secs" "$(echo "$peak / 1024" | bc -l)" "$cpu_ms" "$(echo "$cpu_ms / ($secs * 10)" | bc -l)" "$threads"
kill -TERM "$pid"
wait "$pid"
echo "exit status after SIGTERM: $?"
