#!/usr/bin/env bash
# The two Debian packages as a server admin meets them: built with CPack, read (fields, files,
# dependency closure, lintian), installed into this very machine with dpkg (the server alone,
# then both), their user, modes, unit and sandbox checked, the installed relay run as its user,
# upgraded to a rebuilt higher version, removed and purged; then the same from the single
# package of 0.0.0.1. It changes the real system, so it runs only as root (CI's machine is a
# throwaway) and skips elsewhere, or where a package of the relay is installed already.
#
# Where no systemd runs (a container), the maintainer scripts would not ask for a start or a
# restart at all; so the test runs in a mount namespace of its own in which /run/systemd/system
# exists and deb-systemd-invoke is a stand-in that records what it is asked.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "--- $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root: it installs the packages into this system"
for tool in dpkg-shlibdeps lintian systemd-analyze apt-get unshare; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps --test installs it)"
done
for p in zorvan-broadcast zorvan-broadcast-nox; do
  state=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [ -n "$state" ] && [[ "$state" != *not-installed ]]; then
    skip "$p is on this machine already ($state); not touching it"
  fi
done

if [ -z "${ZV_PACKAGE_TEST_NS:-}" ]; then
  ZV_PACKAGE_TEST_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi

server=zorvan-broadcast-nox
window=zorvan-broadcast
unit=zorvan-broadcast.service
conf=/etc/zorvan-broadcast
settings=("$conf/跨服广播配置.ini" "$conf/跨服_IP白名单.txt" "$conf/跨服_字符过滤.txt")
wants=/etc/systemd/system/multi-user.target.wants/$unit
work=$(mktemp -d)
relay=0
cleanup() {
  [ "$relay" -eq 0 ] || kill -KILL "$relay" 2>/dev/null || true
  dpkg --purge "$window" "$server" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- The namespace: systemd "runs", and deb-systemd-invoke records instead of acting.
if [ ! -d /run/systemd/system ]; then
  mkdir -p /run/systemd
  mount -t tmpfs tmpfs /run/systemd
  mkdir /run/systemd/system
fi
invoked=$work/invoked
printf '#!/bin/sh\necho "$*" >>%s\n' "$invoked" >"$work/deb-systemd-invoke"
chmod 755 "$work/deb-systemd-invoke"
mount --bind "$work/deb-systemd-invoke" /usr/bin/deb-systemd-invoke
asked() { grep -qx "$1 $unit" "$invoked" 2>/dev/null; }

dpkg_do() {
  dpkg "$@" >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log"
    fail "dpkg $*"
  }
}

# --- Build: this version, a rebuilt higher one, and the single package of 0.0.0.1.
step "cpack"
cpack_into() {
  (cd "$build" && cpack -B "$1" "${@:2}" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    fail "cpack"
  }
}
cpack_into "$work/v1"
cpack_into "$work/v2" -D CPACK_DEBIAN_PACKAGE_RELEASE=99
server_deb=$(ls "$work"/v1/${server}_*.deb)
window_deb=$(ls "$work"/v1/${window}_*.deb)
version=$(dpkg-deb -f "$server_deb" Version)
upstream=${version%-*}
arch=$(dpkg --print-architecture)

old=$work/old
mkdir -p "$old/DEBIAN" "$old/usr/bin" "$old/usr/lib/systemd/system" "$old$conf"
sed "s/@ARCH@/$arch/" "$here/single-0.0.0.1/control" >"$old/DEBIAN/control"
cp "$here"/single-0.0.0.1/{postinst,prerm,postrm} "$old/DEBIAN/"
cp "$build"/bin/zorvan-broadcast{,-nox,-client} "$old/usr/bin/"
cp "$here/single-0.0.0.1/$unit" "$old/usr/lib/systemd/system/"
cp "$here"/../../packaging/config/* "$old$conf/"
printf '%s\n' "${settings[@]}" >"$old/DEBIAN/conffiles"
dpkg-deb --root-owner-group -b "$old" "$work/old.deb" >/dev/null

# --- What the packages say and hold.
step "fields and files"
for deb in "$server_deb" "$window_deb"; do
  description=$(dpkg-deb -f "$deb" Description)
  [[ "$description" != *";"* ]] || fail "list separators in the description: $description"
  [ "$(printf '%s\n' "$description" | awk 'length > 80' | wc -l)" -eq 0 ] || fail "description not wrapped"
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$deb.files"
  # Stripped: no symbol table, no debug sections.
  rm -rf "$work/x" && dpkg-deb -x "$deb" "$work/x"
  for exe in "$work"/x/usr/bin/*; do
    if readelf -S "$exe" | grep -Eq '\.symtab|\.debug_'; then fail "not stripped: ${exe##*/}"; fi
  done
done
[ "$(dpkg-deb -f "$server_deb" Replaces)" = "zorvan-broadcast (<< 0.0.0.1-1~)" ] || fail "Replaces"
[ "$(dpkg-deb -f "$server_deb" Breaks)" = "zorvan-broadcast (<< 0.0.0.1-1~)" ] || fail "Breaks"
[[ "$(dpkg-deb -f "$window_deb" Depends)" != *"$server"* ]] || fail "the window depends on the server"
docs=(README.md copyright changelog.Debian.gz docs/protocol.md docs/cluster.md docs/architecture.md)
for f in /usr/bin/zorvan-broadcast-nox /usr/bin/zorvan-broadcast-client "/usr/lib/systemd/system/$unit" \
  "${settings[@]}" /usr/share/man/man8/zorvan-broadcast-nox.8.gz \
  /usr/share/man/man1/zorvan-broadcast-client.1.gz "${docs[@]/#//usr/share/doc/$server/}"; do
  grep -qxF "$f" "$server_deb.files" || fail "$server lacks $f"
done
for f in /usr/bin/zorvan-broadcast /usr/share/applications/zorvan-broadcast.desktop \
  /usr/share/icons/hicolor/scalable/apps/zorvan-broadcast.svg /usr/share/man/man1/zorvan-broadcast.1.gz \
  "${docs[@]/#//usr/share/doc/$window/}"; do
  grep -qxF "$f" "$window_deb.files" || fail "$window lacks $f"
done
if grep -qxF /usr/bin/zorvan-broadcast "$server_deb.files"; then fail "$server holds the window build"; fi

# The server's whole dependency closure, resolved from the archive's lists as on an empty
# system (an empty dpkg status), so that nothing this machine happens to have hides a package.
step "dependency closure"
closure() {
  apt-get install -s -o Dir::State::status=/dev/null --no-install-recommends "$1" 2>&1 |
    awk '/^Inst/{print $2}'
}
# The archive's lists are needed; a machine that had everything may never have fetched them.
apt-cache show libqt6core6 >/dev/null 2>&1 || apt-get update -q >/dev/null
closure "$server_deb" >"$work/closure"
grep -qx libqt6core6 "$work/closure" || fail "closure not resolved: $(cat "$work/closure")"
desktop='^(libqt6gui6|libqt6widgets6|libx11-.*|libxcb.*|libxext.*|x11-common|libgl1.*|libegl.*|libgles.*|libglx.*|libglapi.*|.*mesa.*|libllvm.*|libdrm.*|libgbm.*|libwayland.*)$'
if grep -Ex "$desktop" "$work/closure"; then fail "the server pulls in a desktop's packages"; fi
echo "$server: $(wc -l <"$work/closure") packages on an empty system"
closure "$window_deb" | grep -qx libqt6widgets6 || fail "the window's closure lacks Qt Widgets"

step "lintian"
lintian --fail-on error,warning "$server_deb" "$window_deb" || fail "lintian"

# --- The server alone.
step "install $server alone"
dpkg_do -i "$server_deb"
[ ! -e /usr/bin/zorvan-broadcast ] || fail "the window build came with the server"
user=$(getent passwd zorvan-broadcast) || fail "no service user"
IFS=: read -r _ _ uid _ _ home shell <<<"$user"
[ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] && [[ "$shell" == */nologin ]] ||
  fail "not a system user without a login: $user"
for f in "${settings[@]}"; do
  [ "$(stat -c '%a %U %G' "$f")" = "640 root zorvan-broadcast" ] ||
    fail "$f is $(stat -c '%a %U %G' "$f")"
done
dpkg-query -W -f='${Conffiles}\n' "$server" | grep -q "$conf/跨服_IP白名单.txt" ||
  fail "the settings are not conffiles"
[ -L "$wants" ] || fail "not enabled on install"
asked restart || fail "no start asked for on install"
[ "$(/usr/bin/zorvan-broadcast-nox --version)" = "zorvan-broadcast-nox $upstream" ] || fail "--version"

step "unit"
installed_unit=/usr/lib/systemd/system/$unit
grep -qx "ExecStart=/usr/bin/zorvan-broadcast-nox --config-dir $conf" "$installed_unit" || fail "ExecStart"
# Far above systemd's soft default of 1024 descriptors.
grep -qx 'LimitNOFILE=65536' "$installed_unit" || fail "LimitNOFILE"
systemd-analyze verify "$installed_unit" || fail "systemd-analyze verify"
systemd-analyze security --offline=yes --no-pager "$installed_unit" >"$work/security" 2>&1 ||
  fail "systemd-analyze security: $(cat "$work/security")"
rating=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' "$work/security")
echo "systemd-analyze security: $rating"
awk -v r="$rating" 'BEGIN { exit !(r != "" && r <= 2.5) }' || {
  cat "$work/security"
  fail "exposure $rating, above 2.5"
}

# The installed relay as the unit runs it: its user and group, its installed settings (readable
# through the group alone), its log on stdout; a broadcast sent with the installed client comes
# back. setpriv execs the relay itself, so the signal and the exit status are the relay's own.
step "the installed relay serves"
setpriv --reuid=zorvan-broadcast --regid=zorvan-broadcast --clear-groups \
  /usr/bin/zorvan-broadcast-nox --config-dir "$conf" --port 0 >"$work/relay.log" 2>&1 &
relay=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*监听 0\.0\.0\.0:\([0-9]*\).*/\1/p' "$work/relay.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || {
  cat "$work/relay.log"
  fail "the installed relay did not start"
}
sent=0
/usr/bin/zorvan-broadcast-client send 127.0.0.1 "$port" S1 '包测试' >"$work/client.log" 2>&1 || sent=$?
kill -TERM "$relay"
status=0
wait "$relay" || status=$?
relay=0
[ "$sent" -eq 0 ] || {
  cat "$work/relay.log" "$work/client.log"
  fail "the broadcast did not come back ($sent)"
}
[ "$status" -eq 0 ] || fail "the installed relay ended with $status"
grep -q "配置目录: $conf/" "$work/relay.log" || fail "settings folder"
grep -q '跨服_字符过滤.txt: 已读取 (GBK)' "$work/relay.log" || fail "the word list was not read"
grep -q '停止服务完成...' "$work/relay.log" || fail "no clean stop"

step "both, then the window removed alone"
dpkg_do -i "$window_deb"
[ -x /usr/bin/zorvan-broadcast ] && [ -x /usr/bin/zorvan-broadcast-nox ] || fail "both installed"
dpkg_do --purge "$window"
[ ! -e /usr/bin/zorvan-broadcast ] && [ -x /usr/bin/zorvan-broadcast-nox ] || fail "window removed alone"
dpkg_do -i "$window_deb"

step "upgrade to a rebuilt higher version"
: >"$invoked"
dpkg_do -i "$work"/v2/*.deb
[ "$(dpkg-query -W -f='${Version}' "$server")" = "$upstream-99" ] || fail "not upgraded"
asked restart || fail "no restart asked for on upgrade"
if asked stop; then fail "stopped on upgrade"; fi

# Removal stops it and keeps the settings; purge leaves nothing of the package (Debian keeps
# the system user).
check_purged() {
  dpkg_do --purge "$window" "$server"
  local left
  left=$(find /etc /usr /var/lib /run/systemd -name '*zorvan-broadcast*')
  [ -z "$left" ] || fail "left after purge: $left"
  if dpkg-statoverride --list | grep -q "$conf"; then fail "overrides left after purge"; fi
}
step "remove and purge"
: >"$invoked"
dpkg_do -r "$server"
asked stop || fail "no stop asked for on remove"
[ -f "${settings[0]}" ] || fail "removal took the settings"
check_purged

# --- From the single package of 0.0.0.1, enabled by the operator and with an edited setting.
step "upgrade from the single package of 0.0.0.1"
dpkg_do -i "$work/old.deb"
mkdir -p "${wants%/*}"
ln -s "/usr/lib/systemd/system/$unit" "$wants"
printf '127.0.0.1\r\n10.0.0.5\r\n' >"${settings[1]}"
: >"$invoked"
# As an admin does it: apt orders the unpacking that Breaks asks for.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "$server_deb" "$window_deb" </dev/null >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"
  fail "apt-get install of both over 0.0.0.1"
}
for p in "$server" "$window"; do
  [ "$(dpkg-query -W -f='${Version}' "$p")" = "$version" ] || fail "$p not at $version"
done
[ "$(printf '127.0.0.1\r\n10.0.0.5\r\n')" = "$(cat "${settings[1]}")" ] || fail "the edited setting was replaced"
[ "$(stat -c '%a %G' "${settings[1]}")" = "640 zorvan-broadcast" ] || fail "settings mode after the move"
dpkg -S "$installed_unit" | grep -q "^$server:" || fail "the unit is not the server's"
[ -L "$wants" ] || fail "enablement lost"
asked restart || fail "the old relay was not restarted"
check_purged
echo "package: ok"
