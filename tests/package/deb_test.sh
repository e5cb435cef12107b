#!/usr/bin/env bash
# The Debian package as an operator installs it: built with CPack, installed into this very
# machine with dpkg, its layout, user and unit checked, the installed relay run as its user,
# then purged again. It changes the real system, so it runs only as root (CI's machine is a
# throwaway) and skips elsewhere, or where the package is installed already.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root: it installs the package into this system"
command -v dpkg-shlibdeps >/dev/null || skip "dpkg-shlibdeps is missing (dpkg-dev)"
if dpkg-query -W -f='${Status}' zorvan-broadcast 2>/dev/null | grep -q 'install ok installed'; then
  skip "zorvan-broadcast is installed on this machine already; not touching it"
fi

work=$(mktemp -d)
installed=0
relay=0
cleanup() {
  [ "$relay" -eq 0 ] || kill -KILL "$relay" 2>/dev/null || true
  [ "$installed" -eq 0 ] || dpkg --purge zorvan-broadcast >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  fail "cpack"
}
deb=$(ls "$work"/zorvan-broadcast_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for d in adduser libqt6core6 libmicrohttpd12 libc6; do
  [[ "$depends" == *"$d"* ]] || fail "Depends lacks $d"
done

installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  fail "dpkg -i"
}

conf=/etc/zorvan-broadcast
unit=$(dpkg -L zorvan-broadcast | grep '/systemd/system/zorvan-broadcast.service$')
for f in /usr/bin/zorvan-broadcast /usr/bin/zorvan-broadcast-nox /usr/bin/zorvan-broadcast-client \
  "$conf/跨服广播配置.ini" "$conf/跨服_IP白名单.txt" "$conf/跨服_字符过滤.txt" "$unit" \
  /usr/share/doc/zorvan-broadcast/README.md; do
  [ -f "$f" ] || fail "not installed: $f"
done
dpkg-query -W -f='${Conffiles}\n' zorvan-broadcast | grep -q "$conf/跨服_IP白名单.txt" ||
  fail "the settings are not conffiles"
getent passwd zorvan-broadcast >/dev/null || fail "no service user"
grep -qx 'ExecStart=/usr/bin/zorvan-broadcast-nox --config-dir /etc/zorvan-broadcast' "$unit" ||
  fail "ExecStart"
# Far above systemd's soft default of 1024 descriptors.
grep -qx 'LimitNOFILE=65536' "$unit" || fail "LimitNOFILE"
[ "$(/usr/bin/zorvan-broadcast-nox --version)" = "zorvan-broadcast-nox $(dpkg-deb -f "$deb" Version)" ] ||
  fail "--version"

if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
  echo "systemd-analyze verify: ok"
else
  echo "systemd-analyze is not available: unit not verified"
fi

# The installed relay as the unit runs it: its user, its settings folder, its log on stdout.
# setpriv execs the relay itself, so the signal and the exit status are the relay's own.
setpriv --reuid=zorvan-broadcast --regid=zorvan-broadcast --clear-groups \
  /usr/bin/zorvan-broadcast-nox --config-dir "$conf" --port 0 \
  >"$work/relay.log" 2>&1 &
relay=$!
for _ in $(seq 100); do
  grep -q '启动服务完成...' "$work/relay.log" && break
  sleep 0.1
done
kill -TERM "$relay"
status=0
wait "$relay" || status=$?
relay=0
cat "$work/relay.log"
[ "$status" -eq 0 ] || fail "the installed relay ended with $status"
grep -q "配置目录: $conf/" "$work/relay.log" || fail "settings folder"
grep -q '跨服_字符过滤.txt: 已读取 (GBK)' "$work/relay.log" || fail "the word list was not read"
grep -q '停止服务完成...' "$work/relay.log" || fail "no clean stop"

dpkg --purge zorvan-broadcast >/dev/null
installed=0
[ ! -e /usr/bin/zorvan-broadcast-nox ] || fail "purge left the executable"
echo "package: ok"
