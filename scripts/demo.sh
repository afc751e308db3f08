#!/usr/bin/env bash
# The demo: builds the agent, starts the local cloud (a double of the instance metadata,
# federation, command and object storage services that checks every signature), runs the agent
# in cli mode against it with a temporary state root, sends it a handful of commands (success,
# failure, time limit, cancellation while running, a script fetched by a pre-authenticated URL,
# a long output, outputs uploaded to object storage by pre-authenticated URL and by
# namespace/bucket/object, a deployment with an artifact, a vault secret, a file copy and two
# steps), waits for each to end, shows what the command service received for each, what object
# storage keeps and the deployment's stage log, and stops the agent with SIGTERM and then the
# cloud. Everything is cleaned up on any failure
# (LA_KEEP=1 keeps the temporary directory). TOLVEX_BUILD_DIR picks the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tolvex-ccache}"
build="${TOLVEX_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j"$(nproc)" tolvex

TOLVEX_BIN="$PWD/$build/plugins/tolvex/cmd/main/tolvex"
source scripts/lib/localcloud_agent.sh

t0=$(date +%s.%N)
say() { printf '[%5.1fs] %s\n' "$(echo "$(date +%s.%N) - $t0" | bc)" "$*"; }
indent() { sed 's/^/          /'; }
# Waits (bounded) until the command service has command $1 in one of the states $2.
await() {
  la_ctl wait "$1" --state "$2" --timeout "${3:-60}" >/dev/null ||
    { say "command $1 did not reach $2 in time; the agent's log is kept" && return 1; }
}

la_init

say "starting the local cloud: instance metadata, federation, command service, object storage"
la_cloud_start
say "  command service $(la_json commands <"$LA_ADDRESSES"), metadata $(la_json imds <"$LA_ADDRESSES")"

la_config "$LA_WORK/config.yml" pollCommandInterval=1s commandExecutionMaxWorkers=2 sleepScale=0.02
say "the agent's config.yml (sleepScale 0.02 shortens its 1-9 s jitters to at most 0.18 s):"
indent <"$LA_WORK/config.yml"

# Each submitted command: id, label and the script as shown in the table. The ids are chosen
# here (the service would make random ones) so that the demo needs no JSON to learn them.
labels="$LA_WORK/labels.tsv"
submit() { # short name, label, shown script, ctl submit arguments (--deployment first: deploy)...
  local id="zrid1.instanceagentcommand.zr1.tac.demo-$1" label=$2 shown=$3 verb=submit
  shift 3
  if [ "${1:-}" = --deployment ]; then verb=deploy && shift; fi
  la_ctl "$verb" --id "$id" --display-name "$label" "$@" >/dev/null
  printf '%s\t%s\t%s\n' "$id" "$label" "$shown" >>"$labels"
  say "  ${label}: ${id}"
}
say "submitting nine commands to the command service (the agent is not running yet)"
# The two long runners first: the agent runs two at a time, so the rest goes past them.
cancel_id=zrid1.instanceagentcommand.zr1.tac.demo-cancel
submit cancel "cancelled while running" 'echo started; sleep 60' --text $'echo started\nsleep 60'
submit timeout "time limit 2 s" 'echo sleeping; sleep 30' --text $'echo sleeping\nsleep 30' \
  --timeout 2
# shellcheck disable=SC2016  # shown and sent as written, for the agent's bash to expand
submit ok "succeeds" 'echo "hello from $(id -un)"; uname -s' \
  --text $'echo "hello from $(id -un)"\nuname -s'
submit exit3 "exits 3" 'echo checking; ls /nonexistent; exit 3' \
  --text $'echo checking\nls /nonexistent\nexit 3'
submit long "long output" 'seq 1 20000   (108894 chars)' --text 'seq 1 20000'
script=$'#!/bin/bash\necho "fetched from object storage, run by bash $BASH_VERSION"\n'
par=$(la_ctl put-object zlocal/demo-scripts/hello.sh --text "$script" | la_json parUrl)
# A pre-authenticated URL is a secret: only its scheme and host are ever shown.
submit par "script by PAR" "<script at ${par%%/p/*}>" --uri "$par"
# Outputs that go to object storage: 40 MiB by a pre-authenticated URL for the whole bucket (the
# agent names the object after the command and sends it in parts of 32 MiB), and a smaller one
# to a namespace/bucket/object through the signed API.
la_ctl bucket zlocal/demo-out >/dev/null
upload_id=zrid1.instanceagentcommand.zr1.tac.demo-upload
submit upload "40 MiB output by URL" 'head -c 40M /dev/urandom' --text 'head -c 40M /dev/urandom' \
  --output-par-prefix zlocal/demo-out/
submit tuple "output to a tuple" 'seq 1 100000' --text 'seq 1 100000' \
  --output-tuple zlocal/demo-out/seq.txt
# A deployment: an archive from the generic artifact repository (checked against its SHA-256
# and expanded), a vault secret as a variable, a file copy and two steps; the stage log goes
# to a pre-authenticated URL.
mkdir -p "$LA_WORK/site/www"
echo '<h1>hello</h1>' >"$LA_WORK/site/www/index.html"
printf '#!/bin/sh\necho "serving $(ls www) from $PWD"\n' >"$LA_WORK/site/start.sh"
tar -C "$LA_WORK/site" -czf "$LA_WORK/site.tar.gz" www start.sh
la_ctl add-artifact site.tar.gz 1.0 --file "$LA_WORK/site.tar.gz" >/dev/null
secret=$(la_ctl add-secret --value 'demo-password' | la_json secretId)
deployment=zrid1.devopsdeployment.zr1.tac.demo
stage=zrid1.devopsstage.zr1.tac.demo
# shellcheck disable=SC2016  # expanded by the step's shell
submit deploy "deployment" 'site.tar.gz, vault variable, copy, 2 steps' --deployment \
  --deployment-id "$deployment" --stage-id "$stage" --artifact site.tar.gz 1.0 \
  --vault-variable "DB_PASSWORD=$secret" --file-copy www "$LA_WORK/srv/www" \
  --step 'sh start.sh' \
  --step 'echo "a password of ${#DB_PASSWORD} characters from the vault"' --log

say "starting the agent: tolvex -cli -agent-config $LA_WORK/config.yml"
la_agent_start "$LA_WORK/config.yml"
say "  pid $LA_AGENT_PID; it fetches the instance identity, gets a security token, polls, acks"

await "$cancel_id" IN_PROGRESS
say "the service saw the first command IN_PROGRESS (a progress report): cancelling it"
la_ctl cancel "$cancel_id" >/dev/null

while IFS=$'\t' read -r id label _; do
  state=$(la_ctl wait "$id" --state terminal --timeout 60 | la_json command.lifecycleState) ||
    { say "command $id did not end in time" && exit 1; }
  say "  ${label}: ${state}"
done <"$labels"

echo
echo "What the command service received for each command (its final update; output is cut to"
echo "1024 characters + \"...\", the message to 250):"
echo
la_helper table "$labels"
echo

say "the agent's log for the command that succeeded (of $(wc -l <"$LA_WORK/log/tolvex.log") lines):"
grep -F "demo-ok" "$LA_WORK/log/tolvex.log" | cut -d' ' -f2- | cut -c 1-160 | indent
say "what it keeps under its state root (a SQLite store, and per command its script and output):"
(cd "$LA_WORK/state" && find . -name tolvex.db -o -path '*demo-ok*') | sort | indent

say "the 40 MiB output as the agent kept it and as object storage stored it (by SHA-256):"
{
  sha256sum "$LA_WORK/state/commands/wd/$upload_id/stdout" | cut -c 1-64
  la_ctl objects | "$LA_PY" -c '
import json, sys
for o in json.load(sys.stdin):
    if (o["bucket"], o["object"]) == ("demo-out", sys.argv[1]):
        print(o["sha256"])' "$upload_id"
} | indent

say "the deployment's stage log (JSON lines with the steps' output between them), as uploaded:"
la_ctl get-object "zlocal/deployment-logs/$deployment/$stage/stdout" | cut -c 1-150 | indent
say "and what it left: the expanded archive, the copy, the link to the latest deployment:"
(cd "$LA_WORK" && find state/commands/wd/latestDeployment "state/commands/wd/$deployment" srv |
  sort | indent)

say "stopping the agent with SIGTERM"
la_agent_stop
say "  the agent exited with status $LA_AGENT_STATUS; the last lines of its log:"
tail -n 4 "$LA_WORK/log/tolvex.log" | cut -c 1-150 | indent
la_cloud_stop
say "the local cloud exited with status $LA_CLOUD_STATUS"
say "done; the temporary state root, log and cloud data are removed (LA_KEEP=1 keeps them)"
