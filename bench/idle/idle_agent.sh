#!/usr/bin/env bash
# Whole-process benchmark: resident memory and CPU time of an idle agent, in cli mode (started,
# polling nothing: the metadata address answers nothing) or in plugin mode (serving the host
# protocol on its socket, no host connected yet).
# Usage: bench/idle/idle_agent.sh [seconds] [cli|plugin]   (default 30, cli)
# TOLVEX_BIN picks the binary (default: build/'s, built when missing). Starts it with a
# temporary state root and log directory, samples /proc for the given time, prints the figures
# and stops the agent with SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs="${1:-30}"
mode="${2:-cli}"
bin="${TOLVEX_BIN:-build/plugins/tolvex/cmd/main/tolvex}"
[ -x "$bin" ] || { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && ninja -C build tolvex >/dev/null; }

work=$(mktemp -d)
trap 'kill -TERM "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cat > "$work/config.yml" <<YML
logDir: $work/log
stateRoot: $work/state
pluginTmpDir: $work/tmp
metadataAddress: 127.0.0.1:9
pollCommandInterval: 5m
YML

case "$mode" in
  cli) "$bin" -cli -agent-config "$work/config.yml" >"$work/stdout" 2>"$work/stderr" & ;;
  plugin) "$bin" -agent-config "$work/config.yml" >"$work/stdout" 2>"$work/stderr" & ;;
  *) echo "mode must be cli or plugin" >&2 && exit 2 ;;
esac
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
[ "$mode" = cli ] || grep -q '|grpc|' "$work/stdout" || { echo "no handshake line" >&2 && exit 1; }
printf 'idle agent (%s mode) over %ss: peak RSS %.1f MB, CPU %d ms (%.3f%% of one core), %s threads\n' \
  "$mode" "$secs" "$(echo "$peak / 1024" | bc -l)" "$cpu_ms" "$(echo "$cpu_ms / ($secs * 10)" | bc -l)" "$threads"
kill -TERM "$pid"
wait "$pid"
echo "exit status after SIGTERM: $?"
