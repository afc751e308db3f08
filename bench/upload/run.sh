#!/usr/bin/env bash
# Whole-process benchmark: uploading a command's output to object storage, the agent against
# plain curl clients, in one run against one local cloud.
#
# Usage: bench/upload/run.sh AGENT_BINARY [BYTES]      (from the repository root; BYTES default
#                                                       1073741824: 1 GiB)
#   e.g. bench/upload/run.sh build-bench/plugins/tolvex/cmd/main/tolvex
#
# Rows (each uploads the same BYTES of random data, to the same object, replaced row by row):
#   curl -T, PAR          one PUT of the file to a write PAR of the object
#   curl parts, PAR       multipart through the PAR with the agent's URL upload settings (parts of
#                         PAR_PART bytes, PAR_PARALLEL at a time, default 32 MiB and 4): create,
#                         one `curl -T part` per part, commit
#   agent, PAR            the agent runs `cat FILE` with an output PAR of the object
#                         (`ctl submit --output-par`) and uploads its output file
#   curl parts, signed    multipart by the signed API with the upload manager's settings (parts of
#                         TUPLE_PART bytes, TUPLE_PARALLEL at a time, default 128 MiB and 5):
#                         CreateMultipartUpload, UploadPart signed without the body (signatures by
#                         localcloud/tests/zsigner.py as the instance), CommitMultipartUpload
#   agent, tuple          the agent runs `cat FILE` with an output tuple (`--output-tuple`)
# The curl clients send parts from part files cut beforehand (not timed; page cache either way);
# a python driver only starts the curls and sends create and commit.
#
# Figures per row: "upload s" is the upload as the local cloud saw it, from the start of the first
# object storage request of the row to the end of the last (request log); MiB/s = BYTES over that;
# "client s" the client's own wall time (curl rows: create to commit answer); CPU s the client's
# user+system time (agent: over the whole row, command reaping and reports included); peak RSS the
# agent's VmHWM (a fresh agent per agent row; its idle VmHWM after the first poll in brackets). Each
# object is checked against the file's SHA-256 (result "ok"); an agent row that did not upload shows
# the command's state and message.
#
# The local cloud keeps its data (objects) in BENCH_DATA_DIR, by default /dev/shm when it has room
# (so that the disk's write-back is not what is measured; every row writes the same bytes there),
# else ${TMPDIR:-/tmp}. The agent runs in cli mode with sleepScale 0 (no jitter before a tuple
# upload). LA_KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { sed -n '5,6p' "$0" >&2; exit 2; }
TOLVEX_BIN=$(realpath "$1")
bytes="${2:-1073741824}"
case "$bytes" in *[!0-9]* | "") echo "BYTES must be a number" >&2; exit 2 ;; esac
PAR_PART=${PAR_PART:-33554432}
PAR_PARALLEL=${PAR_PARALLEL:-4}
TUPLE_PART=${TUPLE_PART:-134217728}
TUPLE_PARALLEL=${TUPLE_PARALLEL:-5}

source scripts/lib/localcloud_agent.sh
bench() { "$LA_PY" bench/upload/upload_bench.py "$@"; }

la_init
if [ -z "${BENCH_DATA_DIR:-}" ]; then
  BENCH_DATA_DIR=${TMPDIR:-/tmp}
  if [ -w /dev/shm ] && [ "$(df -B1 --output=avail /dev/shm | tail -1)" -gt $((3 * bytes)) ]; then
    BENCH_DATA_DIR=/dev/shm
  fi
fi
cloud_tmp=$(mktemp -d "$BENCH_DATA_DIR/tolvex-upload-bench.XXXXXX")
trap 'la_cleanup; rm -rf "$cloud_tmp"' EXIT
TMPDIR=$cloud_tmp la_cloud_start
ns=$(la_ctl addresses | la_json namespace)
bucket=bench
object=upload/out
la_ctl bucket "$ns/$bucket" >/dev/null
ca=$(la_ctl addresses | la_json caFile)
rows=$LA_WORK/rows.jsonl

src=$LA_WORK/source.bin
head -c "$bytes" /dev/urandom >"$src"
src_sha=$(sha256sum "$src" | cut -d' ' -f1)
mkdir "$LA_WORK/par-parts" "$LA_WORK/tuple-parts"
split -b "$PAR_PART" -d -a 5 "$src" "$LA_WORK/par-parts/part."
split -b "$TUPLE_PART" -d -a 5 "$src" "$LA_WORK/tuple-parts/part."
echo "$bytes bytes ($(awk -v b="$bytes" 'BEGIN {printf "%.2f", b / 2^30}') GiB); cloud data in" \
  "$cloud_tmp; agent $TOLVEX_BIN" >&2

last_seq() {
  la_ctl requests | "$LA_PY" -c '
import json, sys
logged = json.load(sys.stdin)
print(logged[-1]["seq"] if logged else 0)'
}
write_par() { la_ctl par "$ns/$bucket/$object" --access ObjectWrite | la_json url; }
# The stored object's SHA-256 against the file's: "ok" or what differs.
check_object() {
  la_ctl objects | "$LA_PY" -c '
import json, sys
want_name, want_sha, since = sys.argv[1], sys.argv[2], sys.argv[3]
found = [o for o in json.load(sys.stdin) if o["object"] == want_name and o["timeCreated"] > since]
if not found:
    print("no object committed")
elif found[0]["sha256"] != want_sha:
    print("SHA-256 differs (size %d)" % found[0]["size"])
else:
    print("ok")' "$object" "$src_sha" "$1"
}
now_rfc3339() { date -u +%Y-%m-%dT%H:%M:%S.%3NZ; }

# --- curl rows -----------------------------------------------------------------------------------
since=$(last_seq); t0=$(now_rfc3339); url=$(write_par)
/usr/bin/time -f '{"seconds": %e, "cpuSeconds": %U, "sys": %S}' -o "$LA_WORK/time.json" \
  curl -sS --fail-with-body -o /dev/null --cacert "$ca" -T "$src" "$url"
client=$("$LA_PY" -c '
import json, sys
t = json.load(open(sys.argv[1]))
t["cpuSeconds"] += t.pop("sys")
print(json.dumps(t))' "$LA_WORK/time.json")
bench row label="curl -T" target=PAR parts=1 window="$(bench window "$LA_ADDRESSES" "$since")" \
  clientSeconds="$(la_json seconds <<<"$client")" cpuSeconds="$(la_json cpuSeconds <<<"$client")" \
  result="$(check_object "$t0")" >>"$rows"

since=$(last_seq); t0=$(now_rfc3339); url=$(write_par)
client=$(bench par-multipart "$LA_ADDRESSES" "$url" "$LA_WORK/par-parts" "$PAR_PARALLEL")
bench row label="curl parts x$PAR_PARALLEL" target=PAR parts="$(la_json parts <<<"$client")" \
  window="$(bench window "$LA_ADDRESSES" "$since")" \
  clientSeconds="$(la_json seconds <<<"$client")" cpuSeconds="$(la_json cpuSeconds <<<"$client")" \
  result="$(check_object "$t0")" >>"$rows"

since=$(last_seq); t0=$(now_rfc3339)
client=$(bench signed-multipart "$LA_ADDRESSES" "$ns" "$bucket" "$object" "$LA_WORK/tuple-parts" \
  "$TUPLE_PARALLEL")
bench row label="curl parts x$TUPLE_PARALLEL" target=signed parts="$(la_json parts <<<"$client")" \
  window="$(bench window "$LA_ADDRESSES" "$since")" \
  clientSeconds="$(la_json seconds <<<"$client")" \
  cpuSeconds="$(la_json cpuSeconds <<<"$client")" result="$(check_object "$t0")" >>"$rows"

# --- agent rows: a fresh agent each, so that its peak RSS is that row's --------------------------
agent_row() {
  local label=$1 target=$2 output_flag=$3 idle_hwm cpu0 id since t0 hwm cpu1 result
  la_config "$LA_WORK/config.yml" sleepScale=0 pollCommandInterval=1s
  since=$(last_seq)
  la_agent_start "$LA_WORK/config.yml"
  la_ctl wait-requests --op poll --status 200 --since "$since" --count 1 --timeout 60 >/dev/null
  idle_hwm=$(la_status_kb "$LA_AGENT_PID" VmHWM)
  cpu0=$(la_cpu_ms "$LA_AGENT_PID")
  since=$(last_seq); t0=$(now_rfc3339)
  id=$(la_ctl submit --text "cat '$src'" "$output_flag" "$ns/$bucket/$object" --timeout 3600 |
    la_json id)
  la_ctl wait "$id" --state terminal --timeout 1800 >"$LA_WORK/final.json"
  hwm=$(la_status_kb "$LA_AGENT_PID" VmHWM)
  cpu1=$(la_cpu_ms "$LA_AGENT_PID")
  la_agent_stop
  result=$(check_object "$t0")
  if [ "$result" != ok ]; then
    result="$result; $("$LA_PY" -c '
import json, sys
view = json.load(open(sys.argv[1]))["command"]
final = [u for u in view["updates"] if u["lifecycleState"] != "IN_PROGRESS"]
body = final[-1]["body"]["outputContent"] if final else {}
print("%s: %s" % (view["lifecycleState"], body.get("message", "")))' "$LA_WORK/final.json")"
  fi
  bench row label="$label" target="$target" \
    window="$(bench window "$LA_ADDRESSES" "$since")" cpuSeconds="$((cpu1 - cpu0))e-3" \
    rss="$(awk -v h="$hwm" -v i="$idle_hwm" 'BEGIN {printf "%.1f (%.1f)", h / 1024, i / 1024}')" \
    result="$result" >>"$rows"
}
agent_row agent PAR --output-par
agent_row agent tuple --output-tuple

la_cloud_stop
echo
bench table "$rows" "$bytes"
