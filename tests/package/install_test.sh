#!/usr/bin/env bash
# `cmake --install` without a package: everything it writes is under the prefix given then, and
# the unit's paths point there; the prefix /usr puts the settings in /etc, as a package does.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
fail() { echo "FAILED: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# install_prefix PREFIX DESTDIR: installs; the files written, one a line, in $work/written.
install_prefix() {
  DESTDIR=$2 cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    fail "cmake --install --prefix $1"
  }
  sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log" >"$work/written"
}
unit_line() { grep "^$1=" "$2" || fail "no $1 in $2"; }

# Any prefix: nothing outside it.
p=$work/p
install_prefix "$p" ""
[ -s "$work/written" ] || fail "nothing installed"
if grep -v "^$p/" "$work/written"; then fail "written outside $p"; fi
for f in bin/zorvan-broadcast-nox bin/zorvan-broadcast bin/zorvan-broadcast-client \
  etc/zorvan-broadcast/跨服广播配置.ini share/doc/zorvan-broadcast-nox/docs/cluster.md \
  share/man/man8/zorvan-broadcast-nox.8.gz share/applications/zorvan-broadcast.desktop; do
  [ -f "$p/$f" ] || fail "not installed: $p/$f"
done
unit=$p/lib/systemd/system/zorvan-broadcast.service
[ "$(unit_line ExecStart "$unit")" = "ExecStart=$p/bin/zorvan-broadcast-nox --config-dir $p/etc/zorvan-broadcast" ] ||
  fail "ExecStart: $(unit_line ExecStart "$unit")"

# The prefix /usr (staged under DESTDIR): the settings in /etc.
d=$work/d
install_prefix /usr "$d"
[ -f "$d/etc/zorvan-broadcast/跨服_IP白名单.txt" ] || fail "the settings are not in /etc"
[ ! -e "$d/usr/etc" ] || fail "/usr/etc written"
unit=$d/usr/lib/systemd/system/zorvan-broadcast.service
[ "$(unit_line ExecStart "$unit")" = "ExecStart=/usr/bin/zorvan-broadcast-nox --config-dir /etc/zorvan-broadcast" ] ||
  fail "ExecStart: $(unit_line ExecStart "$unit")"
grep -qx 'Documentation=man:zorvan-broadcast-nox(8) file:///usr/share/doc/zorvan-broadcast-nox/README.md' "$unit" ||
  fail "Documentation"
echo "install: ok"
