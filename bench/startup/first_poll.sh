#!/usr/bin/env bash
# Whole-process benchmark: the agent's start-up, from exec to its first poll of the command
# service, against the local cloud.
#
# Usage: bench/startup/first_poll.sh [N]     (N starts, default 5)
#
# Each start runs `tolvex -cli` with sleepScale 0 (no start-up jitter) on the same state root:
# the first start creates the command store, the later ones open it as an agent does after a
# reboot. The time runs from just before exec to the arrival of the first poll request as the
# local cloud logged it (its receipt time less its serving time), so it includes reading the
# configuration, opening the store, the instance identity from the metadata service, the
# security token from federation and the TLS handshakes. The agent's first metadata and
# federation requests are shown the same way. Every start ends with SIGTERM.
# TOLVEX_BIN (or TOLVEX_BUILD_DIR) picks the binary; it is built into build/ when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
starts="${1:-5}"
case "$starts" in *[!0-9]* | "" | 0) echo "usage: $0 [N]" >&2; exit 2 ;; esac

source scripts/lib/localcloud_agent.sh
la_ensure_binary
la_init
la_cloud_start
la_config "$LA_WORK/config.yml" sleepScale=0 pollCommandInterval=1s

last_seq() { la_ctl requests | "$LA_PY" -c '
import json, sys
logged = json.load(sys.stdin)
print(logged[-1]["seq"] if logged else 0)'; }

: >"$LA_WORK/starts.jsonl"
for n in $(seq "$starts"); do
  since=$(last_seq)
  t0=$(date +%s%3N)
  la_agent_start "$LA_WORK/config.yml"
  la_ctl wait-requests --op poll --since "$since" --count 1 --timeout 60 >/dev/null
  la_ctl requests --since "$since" | "$LA_PY" -c '
import json, sys
t0, n = int(sys.argv[1]), int(sys.argv[2])
first = {}
for r in json.load(sys.stdin):
    kind = "poll" if r["op"] == "poll" else r["service"]
    first.setdefault(kind, r["timeMs"] - r["ms"] - t0)
print(json.dumps({"start": n, "ms": first}))' "$t0" "$n" >>"$LA_WORK/starts.jsonl"
  la_agent_stop
  [ "$LA_AGENT_STATUS" -eq 0 ] || { echo "the agent exited with $LA_AGENT_STATUS" >&2; exit 1; }
done
la_cloud_stop

"$LA_PY" - "$LA_WORK/starts.jsonl" <<'PY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
kinds = sorted({k for r in rows for k in r["ms"]}, key=lambda k: rows[-1]["ms"].get(k, 0))
print("start-up to the first poll, %d starts (the first on an empty state root), ms from exec:" % len(rows))
for r in rows:
    print("  start %d: %s" % (r["start"], ", ".join("%s %d" % (k, r["ms"][k]) for k in kinds if k in r["ms"])))
later = [r["ms"]["poll"] for r in rows[1:]] or [rows[0]["ms"]["poll"]]
print("  first poll: first start %d ms; later starts median %d ms (min %d, max %d)" % (
    rows[0]["ms"]["poll"], statistics.median(later), min(later), max(later)))
PY
