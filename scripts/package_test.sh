#!/usr/bin/env bash
# The Debian package end to end, as CI runs it after the test suite:
#
#   bash scripts/package_test.sh BUILD_DIR
#
# 1. Builds the package from BUILD_DIR (scripts/package.sh; uncompressed unless
#    TOLVEX_DEB_COMPRESSION says otherwise: the compressor is dpkg-deb's business, and xz on a
#    sanitizer build takes minutes) and checks it with dpkg-deb: the control data (its version
#    is the one the built program prints, every Depends is satisfied on this machine, the
#    conffile), and every entry's path, kind, mode, owner and link target.
# 2. Installs it with dpkg into a scratch root: an empty dpkg database, and a shell (dash and
#    its libraries) plus a /dev/null file for the maintainer scripts, which dpkg runs chrooted
#    there. That needs root; as another user the dpkg runs go through a user namespace
#    (unshare --map-root-user). Dependencies are not installed there (--force-depends).
#    Checks dpkg's record (installed, conffile, md5sums) and the modes on disk.
# 3. systemd-analyze verify on the installed unit against the scratch root, into which this
#    machine's systemd targets are copied so that the unit's dependencies resolve; it must
#    print nothing.
# 4. Starts the installed program through its /usr/bin link in cli mode against the local
#    cloud, with a config.yml written next to the installed one (state root, log directory and
#    temporary directory are the installed ones in the scratch root), for one command: the
#    command service must see it SUCCEEDED with its output, and SIGTERM must end the agent with
#    status 0. The command prints the handshake cookie the agent hands to its commands, after
#    the test changed it in the installed plugin_handshake.json: so the program, started
#    through the link, reads the file beside itself.
# 5. Removes, then purges the package (the maintainer scripts again) and checks what stays.
#
# Bounded in time; on every exit the agent and the local cloud are stopped (LA_KEEP=1, or a
# failure, keeps the temporary directory).
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
source scripts/lib/localcloud_agent.sh

fail() {
  echo "package test: $*" >&2
  exit 1
}
step() { echo "== [${SECONDS}s] $*"; }

# Runs a command as root: directly when we are, else in a user namespace that maps us to root
# (enough for dpkg's ownership changes and its chroot of the maintainer scripts).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else unshare --user --map-root-user -- "$@"; fi
}

la_init
root="$LA_WORK/root"
libdir=/usr/lib/zembra-cloud-agent/plugins/tolvex
confdir=/etc/zembra-cloud-agent/plugins/tolvex

step "building the package from $build"
has_state=0
[ -f "$build/plugins/tolvex/cmd/state/tolvex-state" ] && has_state=1
deb=$(TOLVEX_DEB_COMPRESSION=${TOLVEX_DEB_COMPRESSION:-none} bash scripts/package.sh "$build" "$LA_WORK/out")
built_first=$("$build/plugins/tolvex/cmd/main/tolvex" -h 2>&1 >/dev/null | head -n 1)
version=${built_first#tolvex }
[ "$(basename "$deb")" = "tolvex_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "package $deb is not named after the program's version $version"

step "checking the control data"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tolvex ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version $(field Version), the program says $version"
[ "$(field Maintainer)" = "tolvex developers" ] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
# Every dependency is installed here in at least the version named, so the list is well
# formed and could be met; the program's own libraries and the system trust store are in it.
depends=$(field Depends)
names=" "
IFS=',' read -ra items <<<"$depends"
for item in "${items[@]}"; do
  item=${item# }
  [[ "$item" =~ ^([a-z0-9][a-z0-9.+-]+)( \(\>= ([^\)]+)\))?$ ]] || fail "Depends item not understood: '$item'"
  name=${BASH_REMATCH[1]} min=${BASH_REMATCH[3]}
  names+="$name "
  have=$(dpkg-query -W -f='${Version}\n' "$name" 2>/dev/null | head -n 1) || true
  [ -n "$have" ] || fail "Depends names $name, which is not installed here"
  [ -z "$min" ] || dpkg --compare-versions "$have" ge "$min" ||
    fail "Depends wants $name >= $min; $have is installed"
done
for want in bash ca-certificates libc6 libssl3 libcurl4 libsqlite3-0; do
  [[ "$names" == *" $want "* ]] || fail "Depends lacks $want: $depends"
done
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "$confdir/config.yml" ] ||
  fail "conffiles is not just $confdir/config.yml"

step "checking the files"
# "mode owner path[ -> target]" for every entry; the date and size columns left out.
dpkg-deb --contents "$deb" | awk '{line = $1 " " $2; for (i = 6; i <= NF; i++) line = line " " $i; print line}' |
  sort >"$LA_WORK/contents"
{
  for d in ./ ./etc/ ./etc/zembra-cloud-agent/ ./etc/zembra-cloud-agent/plugins/ .$confdir/ ./lib/ \
    ./lib/systemd/ ./lib/systemd/system/ ./usr/ ./usr/bin/ ./usr/lib/ ./usr/lib/zembra-cloud-agent/ \
    ./usr/lib/zembra-cloud-agent/plugins/ .$libdir/ ./usr/share/ ./usr/share/doc/ \
    ./usr/share/doc/tolvex/ ./var/ ./var/lib/ ./var/log/; do
    echo "drwxr-xr-x root/root $d"
  done
  echo "drwx------ root/root ./var/lib/zrarun/"
  for d in ./var/log/zembra-cloud-agent/ ./var/log/zembra-cloud-agent/plugins/ \
    ./var/log/zembra-cloud-agent/plugins/tolvex/; do
    echo "drwxr--r-- root/root $d"
  done
  echo "-rwxr-xr-x root/root .$libdir/tolvex"
  echo "-rw-r--r-- root/root .$libdir/plugin_handshake.json"
  echo "lrwxrwxrwx root/root ./usr/bin/tolvex -> ../lib/zembra-cloud-agent/plugins/tolvex/tolvex"
  if [ "$has_state" = 1 ]; then
    echo "-rwxr-xr-x root/root .$libdir/tolvex-state"
    echo "lrwxrwxrwx root/root ./usr/bin/tolvex-state -> ../lib/zembra-cloud-agent/plugins/tolvex/tolvex-state"
  fi
  echo "-rw-r--r-- root/root .$confdir/config.yml"
  echo "-rw-r--r-- root/root ./lib/systemd/system/tolvex.service"
  for doc in README.md install.md; do echo "-rw-r--r-- root/root ./usr/share/doc/tolvex/$doc"; done
  for doc in operator.md fips.md; do
    [ ! -f "docs/$doc" ] || echo "-rw-r--r-- root/root ./usr/share/doc/tolvex/$doc"
  done
} | sort >"$LA_WORK/contents.want"
diff -u "$LA_WORK/contents.want" "$LA_WORK/contents" >&2 || fail "the package's files differ (- wanted, + found)"

step "installing it into the scratch root $root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
  "$root/bin" "$root/dev"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
: >"$root/dev/null" && chmod 0666 "$root/dev/null"
cp -L /bin/dash "$root/bin/sh"
for lib in $(ldd /bin/dash | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
dpkg_root() {
  as_root dpkg --root="$root" --force-not-root --log="$LA_WORK/dpkg.log" "$@" >>"$LA_WORK/dpkg.out" 2>&1 ||
    { cat "$LA_WORK/dpkg.out" >&2; fail "dpkg $* failed"; }
}
dpkg_root --force-depends -i "$deb"
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}\n${Conffiles}\n' tolvex)
[[ "$status" == "install ok installed $version"* ]] || fail "dpkg's record: $status"
[[ "$status" == *" $confdir/config.yml "* ]] || fail "config.yml is not a conffile: $status"
verify=$(as_root dpkg --root="$root" --verify tolvex 2>&1) || fail "dpkg --verify: $verify"
[ -z "$verify" ] || fail "dpkg --verify reports: $verify"
for want in "700 /var/lib/zrarun" "744 /var/log/zembra-cloud-agent/plugins/tolvex" \
  "755 $libdir/tolvex" "644 $confdir/config.yml"; do
  got=$(stat -c '%a' "$root${want#* }")
  [ "$got" = "${want%% *}" ] || fail "mode of ${want#* } is $got, not ${want%% *}"
done
# The program keeps the symbol table that its crypto check reads.
readelf -S "$root$libdir/tolvex" | grep -q ' \.symtab ' || fail "the installed program has no symbol table"
cmp -s "$root$confdir/config.yml" packaging/config.yml ||
  fail "the installed config.yml is not packaging/config.yml"

step "systemd-analyze verify on the installed unit"
mkdir -p "$root/usr/lib/systemd/system"
cp /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
analyze=$(systemd-analyze verify --root="$root" /lib/systemd/system/tolvex.service 2>&1) ||
  fail "systemd-analyze verify failed: $analyze"
[ -z "$analyze" ] || fail "systemd-analyze verify reports: $analyze"

step "running the installed program against the local cloud"
cookie=0D15EA5E-0000-4000-8000-00000000CAFE
sed -i "s/\"cookieValue\": \"[^\"]*\"/\"cookieValue\": \"$cookie\"/" "$root$libdir/plugin_handshake.json"
grep -q "$cookie" "$root$libdir/plugin_handshake.json" || fail "cannot set the test cookie"
la_cloud_start
la_config "$root$confdir/test.yml" pollCommandInterval=1s \
  "stateRoot=$root/var/lib/zrarun" "logDir=$root/var/log/zembra-cloud-agent/plugins/tolvex" \
  "pluginTmpDir=$root/var/lib/zembra-cloud-agent/tmp"
TOLVEX_BIN="$root/usr/bin/tolvex"
la_agent_start "$root$confdir/test.yml"
# shellcheck disable=SC2016  # expanded by the command's bash
id=$(la_ctl submit --text 'echo "hello from the package"; echo "cookie $ZEMBRA_CLOUD_AGENT_PLUGIN_COOKIE"' |
  la_json id)
la_ctl wait "$id" --state terminal --timeout 60 >/dev/null ||
  { cat "$LA_WORK/agent.out" >&2; fail "command $id did not end within 60 s"; }
la_ctl commands "$id" | "$LA_PY" -c '
import json, sys
view = json.load(sys.stdin)
final = [u for u in view["updates"] if u["status"] == 200 and not u["duplicate"] and u["final"]]
if len(final) != 1:
    sys.exit("expected one accepted final update, got %d" % len(final))
content = final[0]["body"].get("outputContent", {})
got = (final[0]["lifecycleState"], content.get("exitCode"), content.get("text"))
want = ("SUCCEEDED", 0, "hello from the package\ncookie %s\n" % sys.argv[1])
if got != want:
    sys.exit("the command service saw %r, not %r" % (got, want))
' "$cookie" || fail "command $id"
la_agent_stop
[ "$LA_AGENT_STATUS" = 0 ] || { cat "$LA_WORK/agent.out" >&2; fail "the agent exited with status $LA_AGENT_STATUS after SIGTERM"; }
la_cloud_stop
[ -s "$root/var/log/zembra-cloud-agent/plugins/tolvex/tolvex.log" ] || fail "no log in the installed log directory"
[ -f "$root/var/lib/zrarun/db/tolvex.db" ] || fail "no database under the installed state root"
[ "$(stat -c '%a' "$root/var/lib/zrarun")" = 700 ] || fail "the state root is no longer 0700"

step "removing and purging the package"
dpkg_root -r tolvex
if [ -e "$root$libdir/tolvex" ] || [ -L "$root/usr/bin/tolvex" ]; then
  fail "the program is still there after remove"
fi
[ -f "$root$confdir/config.yml" ] || fail "remove took the conffile"
dpkg_root -P tolvex
[ ! -e "$root$confdir/config.yml" ] || fail "purge left the conffile"
[ -f "$root/var/lib/zrarun/db/tolvex.db" ] || fail "purge took the state root"
[ -z "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' tolvex 2>/dev/null)" ] ||
  fail "dpkg still knows tolvex after purge"

echo "package test passed in ${SECONDS}s: $(basename "$deb")"
