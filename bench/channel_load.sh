#!/usr/bin/env bash
# A busy channel against one relay: a nats-server on a free loopback port, the relay joined to
# it with its broadcast log on and its status page up, and cluster_feed publishing other
# relays' broadcasts on the channel at a set rate while peers of the relay count what they get.
# Each run starts everything afresh and stops it on every exit; per run it prints what was
# published and delivered, what the inbox dropped, the longest turn of the relay's loop, the
# turns over 10 ms, and the relay's CPU.
#
#   bench/channel_load.sh [options]
#     --build DIR          the build folder (default build/, built when needed)
#     --relay-cmd PATH     the relay executable (default DIR/bin/zorvan-broadcast-nox)
#     --relay-prefix CMD   run the relay under CMD (e.g. 'valgrind --tool=callgrind')
#     --log-off            the broadcast log off (it is on, the relay's default)
#     --rate N             messages per second on the channel (default 5000)
#     --seconds S          how long (default 10)
#     --peers N            the relay's peers (default 10)
#     --size BYTES         text of each broadcast (default 64)
#     --text hex|gbk       the text (default gbk, Chinese notice text)
#     --reps N             runs (default 3)
#     --crowd N            N more relays on the channel, without peers, sharing the machine as
#                          relays of one box would (default 0)
#     --keep DIR           keep each run's relay log and metrics in DIR
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
  echo "channel_load.sh: $*" >&2
  exit 1
}

build="" relay_cmd="" relay_prefix="" log_on=1 rate=5000 seconds=10 peers=10 size=64 text=gbk
reps=3 keep="" crowd=0
while [ $# -gt 0 ]; do
  case "$1" in
    --log-off) log_on=0; shift; continue ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  esac
  [ $# -ge 2 ] || die "no value for $1"
  case "$1" in
    --build) build=$2 ;;
    --relay-cmd) relay_cmd=$2 ;;
    --relay-prefix) relay_prefix=$2 ;;
    --rate) rate=$2 ;;
    --seconds) seconds=$2 ;;
    --peers) peers=$2 ;;
    --size) size=$2 ;;
    --text) text=$2 ;;
    --reps) reps=$2 ;;
    --crowd) crowd=$2 ;;
    --keep) keep=$2 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
  shift 2
done
[[ $reps =~ ^[1-9][0-9]?$ ]] || die "--reps: 1 to 99"
[[ $crowd =~ ^[0-9]$ ]] || die "--crowd: 0 to 9"

if [ -z "$build" ]; then
  build=build
  [ -f build/CMakeCache.txt ] ||
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_WERROR=ON > /dev/null
  targets=(cluster_feed fanout_load)
  [ -n "$relay_cmd" ] || targets+=(zorvan-broadcast-nox)
  cmake --build build --target "${targets[@]}" > /dev/null
fi
feed="$build/bin/cluster_feed"
load="$build/bin/fanout_load"
relay="${relay_cmd:-$build/bin/zorvan-broadcast-nox}"
[ -x "$feed" ] && [ -x "$load" ] && [ -x "$relay" ] || die "missing executables in $build"
nats_server=$(PATH="$PATH:/usr/sbin:/sbin" command -v nats-server) || die "no nats-server"
[ -z "$keep" ] || mkdir -p "$keep"

tmp=$(mktemp -d)
pids=()
stop() {
  kill -TERM -- -"$1" 2> /dev/null || true
  for _ in $(seq 100); do
    kill -0 "$1" 2> /dev/null || break
    sleep 0.1
  done
  kill -KILL -- -"$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do stop "$pid"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until $1 holds in the file $2, 30 s at most.
wait_for() {
  for _ in $(seq 300); do
    grep -q "$1" "$2" 2> /dev/null && return 0
    sleep 0.1
  done
  return 1
}
metric() { awk -v m="$1" '$1 == m { print $2 }' "$2"; }
cpu_ticks() { awk '{ print $14 + $15 }' /proc/"$1"/stat; }

printf 'rate %s/s, %s s, %s peers, %s B %s, broadcast log %s, %s more relays\n' "$rate" \
  "$seconds" "$peers" "$size" "$text" "$([ "$log_on" = 1 ] && echo on || echo off)" "$crowd"
for rep in $(seq "$reps"); do
  dir="$tmp/run$rep"
  mkdir -p "$dir"
  nats_port=$("$load" --free-port 20000 32000)
  setsid "$nats_server" -a 127.0.0.1 -p "$nats_port" > "$dir/nats.log" 2>&1 < /dev/null &
  nats_pid=$!
  pids+=("$nats_pid")
  wait_for "Server is ready" "$dir/nats.log" || die "nats-server did not start"
  # Relay 0 is the one measured; the crowd joins the channel beside it.
  for k in $(seq 0 "$crowd"); do
    mkdir -p "$dir/relay$k"
    port=$("$load" --free-port 20000 32000)
    [ "$k" != 0 ] || relay_port=$port
    {
      printf '[配置]\r\n端口=%d\r\n广播消息显示=%d\r\n' "$port" "$log_on"
      printf '[集群]\r\n地址=nats://127.0.0.1:%d\r\n频道=bench\r\n名称=relay-%d\r\n' "$nats_port" "$k"
    } | iconv -f UTF-8 -t GBK > "$dir/relay$k/跨服广播配置.ini"
    if [ "$k" = 0 ]; then
      status_port=$("$load" --free-port 32000 32768)
      # shellcheck disable=SC2086  # the prefix is a command line
      env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM setsid $relay_prefix "$relay" \
        --config-dir "$dir/relay0" --status-port "$status_port" > "$dir/relay.log" 2>&1 < /dev/null &
      relay_pid=$!
      pids+=("$relay_pid")
    else
      env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM setsid "$relay" \
        --config-dir "$dir/relay$k" > "$dir/relay$k/log" 2>&1 < /dev/null &
      pids+=("$!")
      wait_for '集群已连接' "$dir/relay$k/log" || die "relay $k did not join"
    fi
  done
  wait_for '集群已连接' "$dir/relay.log" || die "the relay did not join"
  # The process measured, under a prefix too: the newest child of the one started.
  measured=$(pgrep -n -P "$relay_pid" || echo "$relay_pid")
  sleep 2.5  # the status page's snapshot is at most 2 s old
  curl -sf "http://127.0.0.1:$status_port/metrics" > "$dir/before.txt" || die "no metrics"
  ticks_before=$(cpu_ticks "$measured")
  "$feed" --nats-port "$nats_port" --relay-port "$relay_port" --rate "$rate" \
    --seconds "$seconds" --peers "$peers" --size "$size" --text "$text" > "$dir/feed.json"
  ticks_after=$(cpu_ticks "$measured")
  sleep 2.5
  curl -sf "http://127.0.0.1:$status_port/metrics" > "$dir/after.txt" || die "no metrics"
  for pid in "${pids[@]}"; do stop "$pid"; done
  pids=()
  drops=$(($(metric 'zorvan_cluster_dropped_total{cause="inbox_full"}' "$dir/after.txt") -
    $(metric 'zorvan_cluster_dropped_total{cause="inbox_full"}' "$dir/before.txt")))
  b10() { metric 'zorvan_relay_loop_turn_seconds_bucket{le="0.01"}' "$1"; }
  all() { metric 'zorvan_relay_loop_turn_seconds_count' "$1"; }
  long_turns=$(($(all "$dir/after.txt") - $(b10 "$dir/after.txt") - $(all "$dir/before.txt") +
    $(b10 "$dir/before.txt")))
  longest=$(metric zorvan_relay_loop_delay_max_seconds "$dir/after.txt")
  cpu=$(awk -v t=$((ticks_after - ticks_before)) -v s="$seconds" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f", 100 * t / hz / s }')
  json=$(cat "$dir/feed.json")
  field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p" <<< "$json"; }
  printf '  rep %d  published %s (%s/s)  delivered %s of %s  inbox_full %s  longest turn %s s' \
    "$rep" "$(field published)" "$(field rate)" "$(field deliveries)" "$(field deliveries_due)" \
    "$drops" "$longest"
  printf '  turns > 10 ms %s  relay cpu %s%%\n' "$long_turns" "$cpu"
  [ -z "$keep" ] || for f in relay.log before.txt after.txt feed.json; do
    cp "$dir/$f" "$keep/run$rep-$f"
  done
done
