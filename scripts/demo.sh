#!/usr/bin/env bash
# The demo: builds the agent, runs it in cli mode with a temporary state root and log
# directory, lets its jobs start, stops it with SIGTERM and shows what it logged.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$(nproc)" tolvex

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/config.yml" <<YML
logDir: $work/log
stateRoot: $work/state
pluginTmpDir: $work/tmp
metadataAddress: 127.0.0.1:9
pollCommandInterval: 5m
commandExecutionMaxWorkers: 2
YML

echo "== starting: tolvex -cli -agent-config $work/config.yml"
build/plugins/tolvex/cmd/main/tolvex -cli -agent-config "$work/config.yml" &
pid=$!
sleep 2
echo "== sending SIGTERM to $pid"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "== agent exited with status $status; its log ($work/log/tolvex.log):"
cat "$work/log/tolvex.log"
echo "== state left under $work/state:"
find "$work/state" -maxdepth 3 | sed "s|$work/||"
