#!/usr/bin/env bash
# Whole-process benchmark: the agent's CPU time and wall time per command, polled from the local
# cloud and run to its final update (also "the agent's CPU per polled command").
#
# Usage: bench/command/command_cpu.sh [N]     (N trivial commands, default 200)
#
# The agent runs in cli mode with sleepScale 0 (no jitters), a 1 s poll period (the agent still
# polls at most every 5 s, 10 commands a poll) and 2 workers. Once it has run one warm-up
# command, its CPU (utime+stime of /proc/<pid>/stat) is read, N commands `true` are submitted,
# and after every one has a terminal state it is read again. Wall time runs from the first
# acknowledgement to the last final update, as the cloud recorded them.
# TOLVEX_BIN (or TOLVEX_BUILD_DIR) picks the binary; it is built into build/ when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
count="${1:-200}"
case "$count" in *[!0-9]* | "" | 0) echo "usage: $0 [N]" >&2; exit 2 ;; esac

source scripts/lib/localcloud_agent.sh
la_ensure_binary
la_start_cloud_and_agent sleepScale=0 pollCommandInterval=1s commandExecutionMaxWorkers=2
# One command first, so that first-use costs (service clients, connections, threads) are paid
# before the measurement.
warmup=$(la_ctl submit --text true | la_json id)
la_ctl wait "$warmup" --state terminal --timeout 120 >/dev/null
pid=$LA_AGENT_PID
cpu0=$(la_cpu_ms "$pid")
children0=$(awk -v hz="$(getconf CLK_TCK)" '{print int(($16 + $17) * 1000 / hz)}' "/proc/$pid/stat")
seq0=$(la_ctl requests | la_json -1.seq)

la_helper submit-many "$count" true >"$LA_WORK/ids"
mapfile -t ids <"$LA_WORK/ids"
la_helper wait-terminal 900 "${ids[@]}"

cpu1=$(la_cpu_ms "$pid")
children1=$(awk -v hz="$(getconf CLK_TCK)" '{print int(($16 + $17) * 1000 / hz)}' "/proc/$pid/stat")
hwm=$(la_status_kb "$pid" VmHWM)
timing=$(la_helper timing "${ids[@]}")
polls=$(la_ctl requests --op poll --since "$seq0" | la_json_length)
la_agent_stop
la_cloud_stop

"$LA_PY" - "$count" "$cpu0" "$cpu1" "$children0" "$children1" "$hwm" "$polls" \
  "$LA_AGENT_STATUS" "$timing" <<'EOF'
import json, sys
count, cpu0, cpu1, ch0, ch1, hwm, polls, status = (int(a) for a in sys.argv[1:9])
t = json.loads(sys.argv[9])
cpu = cpu1 - cpu0
wall = t["wallSeconds"]
print("%d trivial commands (`true`), 10 per poll, 2 workers, sleepScale 0:" % count)
print("  final states: %s; %d updates; %d polls while they ran" % (
    ", ".join("%s %d" % kv for kv in sorted(t["states"].items())), t["updates"], polls))
print("  wall, first ack to last final update: %.2f s -> %.2f commands/s" % (wall, count / wall))
print("  agent CPU (utime+stime): %d ms in all -> %.2f ms per command"
      " (= the agent's CPU per polled command)" % (cpu, cpu / count))
print("  CPU of the commands' bash processes (cutime+cstime): %.2f ms per command" % ((ch1 - ch0) / count))
print("  agent peak RSS (VmHWM): %.1f MB; exit status after SIGTERM: %d" % (hwm / 1024, status))
EOF
