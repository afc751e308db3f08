#!/usr/bin/env bash
# Whole-process benchmark: a deployment's artifact downloaded, verified by SHA-256 and expanded
# by the agent, against curl + sha256sum + tar doing the same with the same bytes, in one run
# against one local cloud.
#
# Usage: bench/artifact/run.sh AGENT_BINARY [BYTES]    (from the repository root; BYTES: the size
#                                                     aimed at for the tar.gz, default 524288000:
#                                                     500 MiB)
#   e.g. bench/artifact/run.sh build-bench/plugins/tolvex/cmd/main/tolvex
#
# The artifact: one tar.gz of a folder "payload" with a realistic mix (made once per run, not
# timed): incompressible binaries (random, ~60 % of BYTES), base64 text of random data, log-like
# text lines, a few zero-filled files and 2000 small source-like files. Its expanded size is about
# 1.6 x BYTES. The same bytes are added to the local cloud twice: as a generic artifact (for the
# agent) and as an object behind a read PAR (for curl, unsigned).
#
# Rows:
#   curl + sha256sum + tar   `curl -o F PAR`, `sha256sum F`, `tar xzf F`, one after the other;
#                            each step's wall time and the sum
#   agent                    a deployment (`ctl deploy --artifact`, one step `true`) whose artifact
#                            the agent downloads, checks against the artifact's sha256 and expands
#                            into the deployment's working directory. "total s" is the agent's own
#                            time for it: from its main-log line "Downloading artifacts" to
#                            "Download artifact(s) succeeded" (microsecond stamps of tolvex.log);
#                            "download s" is the content request as the local cloud saw it (start
#                            to end of the artifactContent request, request log); "written s" runs
#                            from the start to the store's "downloadded ... to ..." line (clients,
#                            credentials, the request, the file written); "check + expand s" from
#                            there to the end (digest request, hashing, expansion).
# Both expanded trees are compared file by file (SHA-256 of every file; result "ok"). Peak RSS is
# the agent's VmHWM after the deployment, a fresh agent, its idle VmHWM after its first poll in
# brackets; CPU s its user+system time over the deployment (the step `true` included).
#
# The cloud keeps its data in BENCH_DATA_DIR, by default /dev/shm when it has room, else
# ${TMPDIR:-/tmp}. Both clients write to the work directory (LA_WORK, under ${TMPDIR:-/tmp}), so
# they meet the same disk. SKIP_AGENT=1 runs the curl row alone (to check the script and the
# cloud's half without an agent). LA_KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { sed -n '6,9p' "$0" >&2; exit 2; }
TOLVEX_BIN=$(realpath "$1")
bytes="${2:-524288000}"
case "$bytes" in *[!0-9]* | "") echo "BYTES must be a number" >&2; exit 2 ;; esac
SKIP_AGENT=${SKIP_AGENT:-0}

source scripts/lib/localcloud_agent.sh
bench() { "$LA_PY" bench/artifact/artifact_bench.py "$@"; }

la_init
if [ -z "${BENCH_DATA_DIR:-}" ]; then
  BENCH_DATA_DIR=${TMPDIR:-/tmp}
  if [ -w /dev/shm ] && [ "$(df -B1 --output=avail /dev/shm | tail -1)" -gt $((4 * bytes)) ]; then
    BENCH_DATA_DIR=/dev/shm
  fi
fi
cloud_tmp=$(mktemp -d "$BENCH_DATA_DIR/tolvex-artifact-bench.XXXXXX")
trap 'la_cleanup; rm -rf "$cloud_tmp"' EXIT
TMPDIR=$cloud_tmp la_cloud_start
ns=$(la_ctl addresses | la_json namespace)
ca=$(la_ctl addresses | la_json caFile)
rows=$LA_WORK/rows.jsonl

# --- the artifact ---------------------------------------------------------------------------------
src=$LA_WORK/src
artifact=$LA_WORK/payload.tar.gz
bench make-tree "$src/payload" "$bytes"
tar -C "$src" -czf "$artifact" payload
artifact_bytes=$(stat -c %s "$artifact")
artifact_sha=$(sha256sum "$artifact" | cut -d' ' -f1)
expanded_bytes=$(du -sb --apparent-size "$src/payload" | cut -f1)
tree_sums=$(bench tree-sums "$src/payload")
rm -rf "$src"
echo "artifact $artifact_bytes bytes ($(awk -v b="$artifact_bytes" 'BEGIN {printf "%.1f", b / 2^20}')" \
  "MiB), expanded $expanded_bytes bytes; cloud data in $cloud_tmp; agent $TOLVEX_BIN" >&2

la_ctl add-artifact payload.tar.gz 1.0 --file "$artifact" >"$LA_WORK/artifact.json"
la_ctl bucket "$ns/bench" >/dev/null
la_ctl put-object "$ns/bench/payload.tar.gz" --file "$artifact" >/dev/null
par_url=$(la_ctl par "$ns/bench/payload.tar.gz" --access ObjectRead | la_json url)

# --- curl + sha256sum + tar -------------------------------------------------------------------------
peer=$LA_WORK/peer
mkdir "$peer"
now() { date +%s.%N; }
t0=$(now)
curl -sS --fail --cacert "$ca" -o "$peer/payload.tar.gz" "$par_url"
t1=$(now)
peer_sha=$(sha256sum "$peer/payload.tar.gz" | cut -d' ' -f1)
t2=$(now)
tar -C "$peer" -xzf "$peer/payload.tar.gz"
t3=$(now)
result=ok
[ "$peer_sha" = "$artifact_sha" ] || result="SHA-256 differs"
[ "$result" != ok ] || [ "$(bench tree-sums "$peer/payload")" = "$tree_sums" ] || result="tree differs"
bench row label="curl + sha256sum + tar" \
  totalSeconds="$(awk -v a="$t0" -v b="$t3" 'BEGIN {printf "%.2f", b - a}')" \
  downloadSeconds="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')" \
  writtenSeconds="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')" \
  checkSeconds="$(awk -v a="$t1" -v b="$t2" 'BEGIN {printf "%.2f", b - a}')" \
  expandSeconds="$(awk -v a="$t2" -v b="$t3" 'BEGIN {printf "%.2f", b - a}')" \
  result="$result" >>"$rows"
rm -rf "$peer"

# --- the agent ----------------------------------------------------------------------------------------
if [ "$SKIP_AGENT" != 1 ]; then
  la_config "$LA_WORK/config.yml" sleepScale=0 pollCommandInterval=1s
  since=$(la_ctl requests | "$LA_PY" -c 'import json, sys; l = json.load(sys.stdin); print(l[-1]["seq"] if l else 0)')
  la_agent_start "$LA_WORK/config.yml"
  la_ctl wait-requests --op poll --status 200 --since "$since" --count 1 --timeout 60 >/dev/null
  idle_hwm=$(la_status_kb "$LA_AGENT_PID" VmHWM)
  cpu0=$(la_cpu_ms "$LA_AGENT_PID")
  since=$(la_ctl requests | "$LA_PY" -c 'import json, sys; l = json.load(sys.stdin); print(l[-1]["seq"] if l else 0)')
  la_ctl deploy --artifact payload.tar.gz 1.0 --step true --log --timeout 3600 >"$LA_WORK/deploy.json"
  id=$(la_json command.id <"$LA_WORK/deploy.json")
  deployment=$(la_json deploymentId <"$LA_WORK/deploy.json")
  la_ctl wait "$id" --state terminal --timeout 3600 >"$LA_WORK/final.json"
  hwm=$(la_status_kb "$LA_AGENT_PID" VmHWM)
  cpu1=$(la_cpu_ms "$LA_AGENT_PID")
  la_agent_stop
  wd=$LA_WORK/state/commands/wd/$deployment
  result=$(bench agent-result "$LA_WORK/final.json")
  if [ "$result" = ok ] && [ "$(bench tree-sums "$wd/payload")" != "$tree_sums" ]; then
    result="tree differs"
  fi
  bench row label=agent marks="$(bench log-marks "$LA_WORK/log/tolvex.log")" \
    downloadSeconds="$(bench request-seconds "$LA_ADDRESSES" "$since" artifactContent)" \
    cpuSeconds="$((cpu1 - cpu0))e-3" \
    rss="$(awk -v h="$hwm" -v i="$idle_hwm" 'BEGIN {printf "%.1f (%.1f)", h / 1024, i / 1024}')" \
    result="$result" >>"$rows"
fi

la_cloud_stop
echo
bench table "$rows" "$artifact_bytes" "$expanded_bytes"
