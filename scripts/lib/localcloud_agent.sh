# shellcheck shell=bash disable=SC2034  # the LA_* results are read by the sourcing script
# Shell functions shared by the demo and the whole-process benchmarks: a local cloud on loopback
# ports, the agent in cli mode configured for it, waits on what the cloud has seen, /proc figures
# of the agent, and clean-up. Source it from bash (set -euo pipefail is assumed):
#
#   source scripts/lib/localcloud_agent.sh
#   la_init                       # LA_WORK: a fresh temporary directory; an EXIT trap (la_cleanup)
#                                 # stops whatever still runs, removes LA_WORK (LA_KEEP=1 keeps it)
#   la_cloud_start                # LA_CLOUD_PID, LA_ADDRESSES (the addresses file)
#   la_config "$LA_WORK/config.yml" sleepScale=0   # config.yml; KEY=VALUE pairs override defaults
#   la_agent_start "$LA_WORK/config.yml"           # LA_AGENT_PID; output in $LA_WORK/agent.out
#   id=$(la_ctl submit --text 'echo hi' | la_json id)
#   la_ctl wait "$id" --state terminal --timeout 30 >/dev/null
#   la_agent_stop                 # SIGTERM; LA_AGENT_STATUS is its exit status
#   la_cloud_stop
#
# The agent binary is $TOLVEX_BIN, by default $LA_ROOT/${TOLVEX_BUILD_DIR:-build}/plugins/tolvex/
# cmd/main/tolvex. Every wait is bounded; nothing here sleeps to synchronise.

LA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
LA_PY=/usr/bin/python3 # Debian's python: the local cloud needs its python3-cryptography
LA_HELPER="$LA_ROOT/scripts/lib/localcloud_agent.py"
: "${TOLVEX_BIN:=$LA_ROOT/${TOLVEX_BUILD_DIR:-build}/plugins/tolvex/cmd/main/tolvex}"
LA_WORK=""
LA_CLOUD_PID=""
LA_CLOUD_FD=""
LA_ADDRESSES=""
LA_AGENT_PID=""
LA_AGENT_STATUS=""
LA_CLOUD_STATUS=""
LA_WAITED_STATUS=""

la_init() {
  LA_WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-demo.XXXXXX")
  trap la_cleanup EXIT
  # Under set -e a failing step would end the script without a word: name it (once, not again
  # in each caller it passes through).
  set -o errtrace
  trap 'la_on_error $? "$BASH_COMMAND" "${BASH_SOURCE[0]##*/}:$LINENO"' ERR
}

la_on_error() {
  [ -z "${LA_FAILED:-}" ] || return 0
  LA_FAILED=1
  echo "failed (status $1) at $3: $2" >&2
}

# Stops the agent and the local cloud if they still run and removes LA_WORK. For traps: it never
# fails, and keeps the exit status of the script that was ending.
la_cleanup() {
  local status=$?
  set +e
  if [ -n "$LA_AGENT_PID" ]; then
    echo "cleanup: stopping the agent (pid $LA_AGENT_PID)" >&2
    la_agent_stop >/dev/null 2>&1
  fi
  if [ -n "$LA_CLOUD_PID" ]; then
    echo "cleanup: stopping the local cloud (pid $LA_CLOUD_PID)" >&2
    la_cloud_stop >/dev/null 2>&1
  fi
  if [ -n "$LA_WORK" ] && [ -d "$LA_WORK" ]; then
    if [ "${LA_KEEP:-0}" = 1 ] || [ "$status" -ne 0 ]; then
      echo "state, configuration and logs kept in $LA_WORK" >&2
    else
      rm -rf "$LA_WORK"
    fi
  fi
  return "$status"
}

# Waits for child `pid` to end, at most `seconds`, then SIGKILLs it; sets LA_WAITED_STATUS to its
# exit status (128+signal when a signal ended it). Not in a subshell: only the parent can wait.
la_wait_pid() {
  local pid=$1 seconds=$2 watchdog
  (
    sleep "$seconds" &
    timer=$!
    trap 'kill "$timer" 2>/dev/null; exit 0' TERM
    wait "$timer"
    kill -KILL "$pid" 2>/dev/null
  ) &
  watchdog=$!
  LA_WAITED_STATUS=0
  wait "$pid" || LA_WAITED_STATUS=$?
  kill -TERM "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
}

# Starts the local cloud and waits (at most 60 s) for its addresses line. Sets LA_CLOUD_PID and
# LA_ADDRESSES; its stderr goes to $LA_WORK/localcloud.err.
la_cloud_start() {
  local line=""
  LA_ADDRESSES="$LA_WORK/addresses.json"
  mkfifo "$LA_WORK/localcloud.out"
  "$LA_PY" "$LA_ROOT/localcloud/localcloud.py" --addresses-file "$LA_ADDRESSES" \
    >"$LA_WORK/localcloud.out" 2>"$LA_WORK/localcloud.err" &
  LA_CLOUD_PID=$!
  # Held open until the cloud stops, so that it never writes into a closed pipe.
  exec {LA_CLOUD_FD}<"$LA_WORK/localcloud.out"
  if ! read -r -t 60 -u "$LA_CLOUD_FD" line || [ -z "$line" ]; then
    echo "the local cloud did not start; its stderr:" >&2
    cat "$LA_WORK/localcloud.err" >&2
    return 1
  fi
}

# SIGTERM to child `pid`, then la_wait_pid for at most `seconds`.
la_terminate() {
  kill -TERM "$1" 2>/dev/null || true
  la_wait_pid "$1" "$2"
}

# SIGTERM to the local cloud, then its exit status in LA_CLOUD_STATUS.
la_cloud_stop() {
  [ -n "$LA_CLOUD_PID" ] || return 0
  la_terminate "$LA_CLOUD_PID" 20
  LA_CLOUD_STATUS=$LA_WAITED_STATUS
  LA_CLOUD_PID=""
  exec {LA_CLOUD_FD}<&-
}

# The local cloud's ctl with this cloud's addresses.
la_ctl() {
  "$LA_PY" "$LA_ROOT/localcloud/ctl" --addresses-file "$LA_ADDRESSES" "$@"
}

# The helper's commands (config, submit-many, wait-terminal, timing, table) for this cloud.
la_helper() {
  "$LA_PY" "$LA_HELPER" "$LA_ADDRESSES" "$@"
}

# Member `name` of the JSON document on stdin, as text; dots go deeper (a.b) and numbers index
# lists (-1.seq: seq of the last item).
la_json() {
  "$LA_PY" -c '
import json, sys
value = json.load(sys.stdin)
for key in sys.argv[1].split("."):
    value = value[int(key)] if isinstance(value, list) else value[key]
print(value if isinstance(value, str) else json.dumps(value))' "$1"
}

# The number of items of the JSON list on stdin.
la_json_length() {
  "$LA_PY" -c 'import json, sys; print(len(json.load(sys.stdin)))'
}

# Writes the agent's config.yml for this cloud to `file`: state, logs and temporary files under
# LA_WORK, poll period 1s, 2 workers, sleepScale 0.02; KEY=VALUE arguments override or add keys.
la_config() {
  local file=$1
  shift
  la_helper config "$file" "$LA_WORK" "$@"
}

# Starts `tolvex -cli -agent-config <config>`; LA_AGENT_PID. Its standard output and error go to
# $LA_WORK/agent.out, its log to the config's logDir.
la_agent_start() {
  [ -x "$TOLVEX_BIN" ] || { echo "no agent binary at $TOLVEX_BIN" >&2; return 1; }
  "$TOLVEX_BIN" -cli -agent-config "$1" >>"$LA_WORK/agent.out" 2>&1 &
  LA_AGENT_PID=$!
}

# SIGTERM to the agent, waits at most 60 s for it (SIGKILL after that); LA_AGENT_STATUS.
la_agent_stop() {
  [ -n "$LA_AGENT_PID" ] || return 0
  la_terminate "$LA_AGENT_PID" 60
  LA_AGENT_STATUS=$LA_WAITED_STATUS
  LA_AGENT_PID=""
}

# Builds the agent into build/ when TOLVEX_BIN does not exist yet (the benchmarks' way; the demo
# always builds).
la_ensure_binary() {
  [ -x "$TOLVEX_BIN" ] && return 0
  cmake -S "$LA_ROOT" -B "$LA_ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$LA_ROOT/build" tolvex >/dev/null
  TOLVEX_BIN="$LA_ROOT/build/plugins/tolvex/cmd/main/tolvex"
}

# la_init, a local cloud, a config.yml ($LA_WORK/config.yml, with these KEY=VALUE settings) and
# the agent on it, which has polled once when this returns.
la_start_cloud_and_agent() {
  la_init
  la_cloud_start
  la_config "$LA_WORK/config.yml" "$@"
  la_agent_start "$LA_WORK/config.yml"
  la_ctl wait-requests --op poll --status 200 --count 1 --timeout 60 >/dev/null
}

# CPU time (user + system) of process `pid` in milliseconds.
la_cpu_ms() {
  awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$1/stat"
}

# A /proc/<pid>/status field in kB (VmRSS, VmHWM, ...).
la_status_kb() {
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}
