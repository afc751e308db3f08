#!/usr/bin/env bash
# Whole-process benchmark: the agent's memory while it runs and reports a command with a huge
# output. The output goes to a file and only its first 1024 characters are sent, so the agent's
# resident memory must stay where an idle agent's is, whatever the output's size.
#
# Usage: bench/command/big_output.sh [BYTES]     (default 2147483648: 2 GiB; needs that much disk
#                                                  under ${TMPDIR:-/tmp})
#
# The agent runs in cli mode with sleepScale 0: no jitters, and progress reports (each reads the
# output's head while it grows) every 100 ms. After its first poll the idle figures are read
# (VmRSS, VmHWM); then one command writes BYTES bytes of "a" to its standard output; VmRSS is
# sampled every 0.2 s until the command is terminal, then VmHWM (the peak) is read again. The
# bytes the agent itself read (rchar of /proc/<pid>/io, less its command's) show how much of the
# output it looked at.
# TOLVEX_BIN (or TOLVEX_BUILD_DIR) picks the binary; it is built into build/ when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
bytes="${1:-2147483648}"
case "$bytes" in *[!0-9]* | "") echo "usage: $0 [BYTES]" >&2; exit 2 ;; esac

source scripts/lib/localcloud_agent.sh
la_ensure_binary
la_start_cloud_and_agent sleepScale=0 pollCommandInterval=1s commandExecutionMaxWorkers=2
pid=$LA_AGENT_PID
rchar() { awk '$1 == "rchar:" {print $2}' "/proc/$pid/io"; }
idle_rss=$(la_status_kb "$pid" VmRSS)
idle_hwm=$(la_status_kb "$pid" VmHWM)
cpu0=$(la_cpu_ms "$pid")
read0=$(rchar)

# The script ends by writing what its processes read (bash's rchar, which holds its reaped
# children's) to a file: the agent's rchar, which holds that too once bash is reaped, less this,
# is what the agent itself read.
script="head -c $bytes /dev/zero | tr '\\0' a
while read -r key value; do if [ \"\$key\" = rchar: ]; then echo \"\$value\" >$LA_WORK/script.rchar; fi; done </proc/\$\$/io"
id=$(la_ctl submit --text "$script" --timeout 3600 | la_json id)
# Samples until the command is terminal (the wait below ends the sampler); a measurement, not a
# synchronisation.
(
  trap 'exit 0' TERM
  while :; do
    la_status_kb "$pid" VmRSS
    sleep 0.2
  done
) >"$LA_WORK/rss.samples" &
sampler=$!
la_ctl wait "$id" --state terminal --timeout 1800 >"$LA_WORK/final.json"
kill -TERM "$sampler"
wait "$sampler" || true

hwm=$(la_status_kb "$pid" VmHWM)
rss=$(la_status_kb "$pid" VmRSS)
cpu1=$(la_cpu_ms "$pid")
read1=$(rchar)
on_disk=$(stat -c %s "$LA_WORK"/state/commands/wd/*/stdout)
la_agent_stop
la_cloud_stop

script_read=$(cat "$LA_WORK/script.rchar")
"$LA_PY" - "$bytes" "$idle_rss" "$idle_hwm" "$hwm" "$rss" "$((cpu1 - cpu0))" \
  "$((read1 - read0 - script_read))" \
  "$on_disk" "$LA_AGENT_STATUS" "$LA_WORK/rss.samples" "$LA_WORK/final.json" <<'EOF'
import json, sys
bytes_, idle_rss, idle_hwm, hwm, rss, cpu, read, on_disk, status = (int(a) for a in sys.argv[1:10])
samples = [int(line) for line in open(sys.argv[10]) if line.strip()]
view = json.load(open(sys.argv[11]))["command"]
final = [u for u in view["updates"] if u["lifecycleState"] != "IN_PROGRESS"][-1]
content = final["body"]["outputContent"]
text = content["text"]
mb = lambda kb: kb / 1024
print("a command writing %d bytes (%.2f GiB) of output; sleepScale 0:" % (bytes_, bytes_ / 2**30))
print("  idle agent: VmRSS %.1f MB, VmHWM %.1f MB" % (mb(idle_rss), mb(idle_hwm)))
print("  while it ran and reported: VmRSS sampled %d times every 0.2 s: min %.1f, max %.1f MB;"
      " VmHWM after %.1f MB (%+.1f MB over idle)" % (
          len(samples), mb(min(samples)), mb(max(samples)), mb(hwm), mb(hwm - idle_hwm)))
print("  VmRSS after: %.1f MB; output file on disk: %d bytes" % (mb(rss), on_disk))
print("  the agent itself read %d bytes during the run (files and sockets; its rchar less its"
      " command's)" % read)
print("  agent CPU during the run: %d ms; %d updates (%d IN_PROGRESS)" % (
    cpu, len(view["updates"]), len(view["updates"]) - 1))
print("  the service received: %s, exit code %s, %d characters of text (%s), message %s" % (
    final["lifecycleState"], content["exitCode"], len(text),
    "1024 + \"...\"" if len(text) == 1027 and text.endswith("...") else "not cut", content["message"]))
print("  exit status after SIGTERM: %d" % status)
EOF
