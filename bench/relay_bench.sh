#!/usr/bin/env bash
# Measures the built relay from outside: CPU used while 100 peers sit idle, and how long a
# broadcast takes to reach every peer. ZV_IDLE_SECONDS and ZV_IDLE_PEERS change the idle run;
# ZV_BENCH_ENV adds environment settings for the server (e.g. QT_NO_GLIB=1).
#   bench/relay_bench.sh [build-folder]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build}/bin"
[ -x "$bin/zorvan-broadcast" ] && [ -x "$bin/relay_load" ] || {
  echo "build zorvan-broadcast and relay_load first" >&2
  exit 1
}

dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
cp "$bin/zorvan-broadcast" "$dir/"
port=$(( 20000 + RANDOM % 12000 ))  # below the ephemeral range
printf '[\xc5\xe4\xd6\xc3]\r\n\xb6\xcb\xbf\xda=%d\r\n\xb9\xe3\xb2\xa5\xcf\xfb\xcf\xa2\xcf\xd4\xca\xbe=0\r\n' \
  "$port" > "$dir/跨服广播配置.ini"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ${ZV_BENCH_ENV:-} "$dir/zorvan-broadcast" > "$dir/log" 2>&1 &
pid=$!
sleep 1

# CPU time of the server in nanoseconds, all threads.
cpu_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{ s += $1 } END { printf "%d", s }'; }

seconds=${ZV_IDLE_SECONDS:-10}
"$bin/relay_load" --port "$port" --peers "${ZV_IDLE_PEERS:-100}" --idle $((seconds + 2)) &
load=$!
sleep 1
t0=$(cpu_ns)
sleep "$seconds"
t1=$(cpu_ns)
wait "$load"
echo "idle, ${ZV_IDLE_PEERS:-100} peers connected: $(awk -v d=$((t1 - t0)) -v s="$seconds" \
  'BEGIN { printf "%.3f", 100 * d / 1e9 / s }')% of one core over ${seconds}s"

"$bin/relay_load" --port "$port" --peers 100 --broadcasts 500 --size 64 --gap-ms 5
"$bin/relay_load" --port "$port" --peers 100 --broadcasts 200 --size 4000 --gap-ms 5
