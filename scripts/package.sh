#!/usr/bin/env bash
# Builds the Debian package of the agent from a build directory:
#
#   bash scripts/package.sh BUILD_DIR OUT_DIR      # prints the path of the .deb it wrote
#
# OUT_DIR/tolvex_<version>_<arch>.deb, where <version> is what the built binary prints first
# for -h ("tolvex <version>"), so the package and the program cannot disagree. Contents:
#   /usr/lib/zembra-cloud-agent/plugins/tolvex/  tolvex, plugin_handshake.json (read from the
#                                                program's directory), tolvex-state if built
#   /usr/bin/tolvex, /usr/bin/tolvex-state       relative links to the programs above
#   /etc/zembra-cloud-agent/plugins/tolvex/config.yml   conffile (packaging/config.yml)
#   /lib/systemd/system/tolvex.service           the standalone service
#   /var/lib/zrarun (0700)                       the state root, private as the agent makes it
#   /var/log/zembra-cloud-agent/plugins/tolvex   the log directory (0744 as the agent makes it)
#   /usr/share/doc/tolvex/                       README.md, install.md, operator.md, fips.md
#
# The programs lose their debugging sections (objcopy --strip-debug) but keep their symbol
# table: the agent's start-up crypto check reads it from its own executable. Depends is derived
# from the libraries the programs link (their DT_NEEDED entries, each mapped to the installed
# Debian package that ships it, at least the upstream version built against), plus bash and
# ca-certificates (the system trust store for every TLS connection). TOLVEX_DEB_COMPRESSION
# picks dpkg-deb's compressor (default xz; gzip or none for quick local builds).
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
compression=${TOLVEX_DEB_COMPRESSION:-xz}
trap 'echo "package: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR

bin="$build/plugins/tolvex/cmd/main/tolvex"
handshake="$build/plugins/tolvex/cmd/main/plugin_handshake.json"
state_bin="$build/plugins/tolvex/cmd/state/tolvex-state"
for f in "$bin" "$handshake"; do
  [ -f "$f" ] || { echo "package: $f is missing: build the tolvex target first" >&2; exit 1; }
done

# The version as the program prints it. -h exits before reading any configuration.
help_status=0
help=$("$bin" -h 2>&1 >/dev/null) || help_status=$?
first=${help%%$'\n'*}
if [ "$help_status" -ne 0 ] || ! [[ "$first" =~ ^tolvex\ ([0-9][A-Za-z0-9.+~-]*)$ ]]; then
  echo "package: '$bin -h' (status $help_status) did not start with 'tolvex <version>': $first" >&2
  exit 1
fi
version=${BASH_REMATCH[1]}
arch=$(dpkg --print-architecture)
multiarch=$(gcc -print-multiarch)

stage=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"

libdir=usr/lib/zembra-cloud-agent/plugins/tolvex
install -d -m 0755 "$stage/$libdir" "$stage/usr/bin" "$stage/etc/zembra-cloud-agent/plugins/tolvex" \
  "$stage/lib/systemd/system" "$stage/usr/share/doc/tolvex" "$stage/DEBIAN"
# The state root and the log directory have the modes the agent gives the directories it makes
# there: 0700 for the state root, 0744 for each level of the log directory.
install -d -m 0755 "$stage/var/lib" "$stage/var/log"
install -d -m 0700 "$stage/var/lib/zrarun"
install -d -m 0744 "$stage/var/log/zembra-cloud-agent" "$stage/var/log/zembra-cloud-agent/plugins" \
  "$stage/var/log/zembra-cloud-agent/plugins/tolvex"

programs=(tolvex)
[ -f "$state_bin" ] && programs+=(tolvex-state)
for p in "${programs[@]}"; do
  src="$bin"
  [ "$p" = tolvex-state ] && src="$state_bin"
  objcopy --strip-debug "$src" "$stage/$libdir/$p"
  chmod 0755 "$stage/$libdir/$p"
  ln -s "../lib/zembra-cloud-agent/plugins/tolvex/$p" "$stage/usr/bin/$p"
done
install -m 0644 "$handshake" "$stage/$libdir/plugin_handshake.json"
install -m 0644 "$root/packaging/config.yml" "$stage/etc/zembra-cloud-agent/plugins/tolvex/config.yml"
install -m 0644 "$root/packaging/tolvex.service" "$stage/lib/systemd/system/tolvex.service"
install -m 0644 "$root/README.md" "$root/docs/install.md" "$stage/usr/share/doc/tolvex/"
for doc in operator.md fips.md; do
  if [ -f "$root/docs/$doc" ]; then install -m 0644 "$root/docs/$doc" "$stage/usr/share/doc/tolvex/$doc"; fi
done

# The Debian package of each library the programs link (as installed here: what they were
# linked against), found with one dpkg-query for all of them. With merged /usr a package may
# list a library under /lib or /usr/lib, by the name the linker uses or by the file it links to.
mapfile -t sonames < <(for p in "${programs[@]}"; do
  objdump -p "$stage/$libdir/$p" | awk '$1 == "NEEDED" {print $2}'
done | sort -u)
ldcache=$(ldconfig -p)
declare -A path_of
candidates=()
for soname in "${sonames[@]}"; do
  path=$(awk -v n="$soname" -v dir="/$multiarch/" \
    '!found && $1 == n && index($NF, dir) {print $NF; found = 1}' <<<"$ldcache")
  [ -n "$path" ] || { echo "package: library $soname is not installed" >&2; exit 1; }
  path_of[$soname]=$path
  for name in "$path" "$(readlink -f "$path")"; do
    candidates+=("${name#/usr}" "/usr${name#/usr}")
  done
done
declare -A package_of
# "libfoo1:amd64: /usr/lib/x86_64-linux-gnu/libfoo.so.1" (several packages: "a, b: path")
while IFS= read -r line; do
  pkg=${line%%: /*}
  package_of[${line##*: }]=${pkg%%,*}
done < <(dpkg-query -S "${candidates[@]}" 2>/dev/null | grep -v '^diversion' || true)
needed=()
for soname in "${sonames[@]}"; do
  path=${path_of[$soname]}
  pkg=""
  for name in "$path" "$(readlink -f "$path")"; do
    for file in "${name#/usr}" "/usr${name#/usr}"; do
      [ -n "$pkg" ] || pkg=${package_of[$file]:-}
    done
  done
  [ -n "$pkg" ] || { echo "package: no installed package ships $path ($soname)" >&2; exit 1; }
  needed+=("$pkg")
done

# Each at least in the upstream version installed here (Debian 12's point releases change
# only the Debian revision).
depends=("bash" "ca-certificates")
# shellcheck disable=SC2016  # a dpkg-query format, not a shell expansion
while read -r pkg v; do
  [[ "$v" == *-* ]] && v=${v%-*}
  depends+=("${pkg%%:*} (>= $v)")
done < <(printf '%s\n' "${needed[@]}" | sort -u | xargs dpkg-query -W -f='${binary:Package} ${Version}\n')

installed_size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
joined=$(printf '%s, ' "${depends[@]}")
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
  -e "s/@DEPENDS@/${joined%, }/" "$root/packaging/debian/control.in" >"$stage/DEBIAN/control"
install -m 0644 "$root/packaging/debian/conffiles" "$stage/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 0755 "$root/packaging/debian/$script" "$stage/DEBIAN/$script"
done
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"

deb="$out/tolvex_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Z"$compression" --build "$stage" "$deb" >/dev/null
echo "$deb"
