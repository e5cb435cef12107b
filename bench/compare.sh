#!/usr/bin/env bash
# The same fan-out loads against the relay, against Redis (pub/sub) and against NATS (core
# NATS), measured in turn, each run against a freshly started server; prints a table of medians
# with the relay's ratios to Redis and to NATS, and the CPU each server uses while 100 peers sit
# idle. Two more targets measure the cluster link through a NATS server started for each run:
# "linked", the relay with its link on (the cost of the link to local delivery), and
# "cluster", publishers on one relay and the peers on another joined to it (what crosses from
# relay to relay).
#
#   bench/compare.sh [options]
#     --build DIR          use this build folder as it is (default: build what is needed in build/)
#     --relay-cmd PATH     the relay executable to measure (default: DIR/bin/NAME)
#     --relay-exe NAME     the relay's build target and executable name (default: zorvan-broadcast-nox,
#                          the server build; zorvan-broadcast measures the window build headless)
#     --relay-env 'K=V ..' environment settings for the relay (e.g. QT_NO_GLIB=1)
#     --log-on             keep the relay's broadcast log on (it is switched off by default)
#     --targets LIST       relay,redis,nats (default), linked, cluster; ratios are to redis
#                          and nats for relay, to relay for linked and cluster
#     --scenarios LIST     a,b,c,d,g (default); e and f are the quiet latency loads; g is d with
#                          Chinese text (GBK)
#     --reps N             runs of each scenario and target (default 3)
#     --seconds S          measured time of each run (default 5)
#     --idle-seconds S     idle measurement per rep and target (default 10; 0 skips it)
#     --idle-peers N       peers connected during it (default 100)
#     --out FILE           the runs' JSON lines, one per run
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
  echo "compare.sh: $*" >&2
  exit 1
}

build="" relay_cmd="" relay_exe=zorvan-broadcast-nox relay_env="" log_on=0
targets=relay,redis,nats scenarios=a,b,c,d,g reps=3 seconds=5 idle_seconds=10 idle_peers=100 out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --log-on) log_on=1; shift; continue ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  esac
  [ $# -ge 2 ] || die "no value for $1"
  case "$1" in
    --build) build=$2 ;;
    --relay-cmd) relay_cmd=$2 ;;
    --relay-exe) relay_exe=$2 ;;
    --relay-env) relay_env=$2 ;;
    --targets) targets=$2 ;;
    --scenarios) scenarios=$2 ;;
    --reps) reps=$2 ;;
    --seconds) seconds=$2 ;;
    --idle-seconds) idle_seconds=$2 ;;
    --idle-peers) idle_peers=$2 ;;
    --out) out=$2 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
  shift 2
done
[[ $reps =~ ^[1-9][0-9]?$ ]] || die "--reps: 1 to 99"
[[ $seconds =~ ^[0-9]{1,4}(\.[0-9]+)?$ ]] || die "--seconds: a number of seconds"
[[ $idle_seconds =~ ^[0-9]{1,4}(\.[0-9]+)?$ ]] || die "--idle-seconds: a number of seconds"
[[ $idle_peers =~ ^[1-9][0-9]{0,2}$ ]] || die "--idle-peers: 1 to 999"
[[ $relay_exe =~ ^[A-Za-z0-9._-]+$ ]] || die "--relay-exe: a plain executable name"
target_re='(relay|redis|nats|linked|cluster)'
[[ $targets =~ ^$target_re(,$target_re)*$ ]] || die "--targets: relay, redis, nats, linked, cluster"
[[ $scenarios =~ ^[a-g](,[a-g])*$ ]] || die "--scenarios: letters a to g, comma-separated"
IFS=, read -r -a target_list <<< "$targets"
IFS=, read -r -a scenario_list <<< "$scenarios"
want() { [[ ,$targets, == *,$1,* ]]; }
want_relay() { want relay || want linked || want cluster; }
want_nats() { want nats || want linked || want cluster; }

# Generator options and a title for each scenario.
scenario_args() {
  case $1 in
    a) echo "--peers 100 --publishers 1 --size 64" ;;
    b) echo "--peers 100 --publishers 10 --size 64" ;;
    c) echo "--peers 100 --publishers 1 --size 64 --rate 1000" ;;
    d) echo "--peers 10 --publishers 1 --size 4000" ;;
    e) echo "--peers 100 --publishers 1 --size 64 --window 1 --gap 0.005" ;;
    f) echo "--peers 100 --publishers 1 --size 4000 --window 1 --gap 0.005" ;;
    g) echo "--peers 10 --publishers 1 --size 4000 --text gbk" ;;
  esac
}
scenario_title() {
  case $1 in
    a) echo "100 peers, 1 publisher, 64 B, max rate (32 in flight)" ;;
    b) echo "100 peers, 10 publishers, 64 B, max rate (32 in flight)" ;;
    c) echo "100 peers, 1 publisher, 64 B, 1000 msgs/s" ;;
    d) echo "10 peers, 1 publisher, 4000 B, max rate (32 in flight)" ;;
    e) echo "100 peers, 1 publisher, 64 B, one at a time, 5 ms apart" ;;
    f) echo "100 peers, 1 publisher, 4000 B, one at a time, 5 ms apart" ;;
    g) echo "10 peers, 1 publisher, 4000 B of Chinese text (GBK), max rate (32 in flight)" ;;
  esac
}

# --- What is measured -----------------------------------------------------------------------

if [ -z "$build" ]; then
  build=build
  [ -f build/CMakeCache.txt ] ||
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_WERROR=ON > /dev/null
  build_targets=(fanout_load)
  [ -n "$relay_cmd" ] || ! want_relay || build_targets+=("$relay_exe")
  cmake --build build --target "${build_targets[@]}"
fi
load="$build/bin/fanout_load"
[ -x "$load" ] || die "$load is missing: build the fanout_load target"
kind=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2> /dev/null || true)
[ "$kind" = Release ] || echo "compare.sh: warning: $build is a '${kind:-unknown}' build, not Release" >&2
relay="${relay_cmd:-$build/bin/$relay_exe}"
if want_relay; then
  if [ ! -f "$relay" ] || [ ! -x "$relay" ]; then die "no relay executable at $relay"; fi
fi

install_package() {
  echo "compare.sh: installing $1" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "$1" > /dev/null ||
    { "${sudo[@]}" apt-get update -q > /dev/null &&
      "${sudo[@]}" apt-get install -y -q --no-install-recommends "$1" > /dev/null; } ||
    die "could not install $1"
}
if want redis && ! command -v redis-server > /dev/null; then install_package redis-server; fi
# Debian puts nats-server in /usr/sbin, not on every user's PATH.
nats_server=$(PATH="$PATH:/usr/sbin:/sbin" command -v nats-server || true)
if want_nats && [ -z "$nats_server" ]; then
  install_package nats-server
  nats_server=$(PATH="$PATH:/usr/sbin:/sbin" command -v nats-server) || die "no nats-server"
fi
relay_label=$(basename "$relay")
redis_label=""
if want redis; then
  redis_label=redis-$(redis-server --version | sed -n 's/.* v=\([0-9.]*\).*/\1/p')
fi
nats_label=""
if want nats; then
  nats_label=nats-$("$nats_server" --version | sed -n 's/.* v\{0,1\}\([0-9][0-9.]*\).*/\1/p')
fi

# --- Processes: each in its own process group, all stopped on every exit --------------------

tmp=$(mktemp -d)
pids=()
alive() {
  local state
  state=$(sed 's/.*) //' /proc/"$1"/stat 2> /dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
stop() {
  local pid=$1
  kill -TERM -- -"$pid" 2> /dev/null || true
  for _ in $(seq 50); do
    alive "$pid" || break
    sleep 0.1
  done
  kill -KILL -- -"$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}
forget() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do stop "$pid"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Is process $1 listening on TCP port $2? Read from /proc, so no peer is connected to find out.
listening() {
  local hex inode fd
  hex=$(printf ':%04X' "$2")
  while read -r inode; do
    for fd in /proc/"$1"/fd/*; do
      [ "$(readlink "$fd" 2> /dev/null)" = "socket:[$inode]" ] && return 0
    done
  done < <(awk -v p="$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2> /dev/null)
  return 1
}

# Starts a server of kind $1 (relay, redis, nats) in folder $2 on a free loopback port; sets
# srv_pid and srv_port. $3: the NATS URL a relay joins, if any.
start_server() {
  local kind=$1 dir="$tmp/$2" nats_url=${3:-} try
  mkdir -p "$dir"
  for try in 1 2 3; do
    # Below the ephemeral range, where the generator's own connections take their ports.
    srv_port=$("$load" --free-port 20000 32000) || die "no free port"
    if [ "$kind" = relay ]; then
      [ -x "$dir/$relay_label" ] || cp "$relay" "$dir/"
      # The relay reads its settings beside its executable; the file is GBK.
      {
        printf '[配置]\r\n端口=%d\r\n广播消息显示=%d\r\n' "$srv_port" "$log_on"
        [ -z "$nats_url" ] || printf '[集群]\r\n地址=%s\r\n频道=bench\r\n名称=%s\r\n' "$nats_url" "$2"
      } | iconv -f UTF-8 -t GBK > "$dir/跨服广播配置.ini"
      # shellcheck disable=SC2086  # relay_env is a list of settings
      env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM $relay_env \
        setsid "$dir/$relay_label" > "$dir/log" 2>&1 < /dev/null &
    elif [ "$kind" = nats ]; then
      setsid "$nats_server" -a 127.0.0.1 -p "$srv_port" > "$dir/log" 2>&1 < /dev/null &
    else
      setsid redis-server --save '' --appendonly no --bind 127.0.0.1 --port "$srv_port" \
        --dir "$dir" > "$dir/log" 2>&1 < /dev/null &
    fi
    srv_pid=$!
    pids+=("$srv_pid")
    for _ in $(seq 100); do
      if listening "$srv_pid" "$srv_port"; then
        [ -z "$nats_url" ] || joined "$dir/log" || die "$2 did not join the cluster"
        return 0
      fi
      alive "$srv_pid" || break
      sleep 0.1
    done
    echo "compare.sh: $kind did not listen on $srv_port (try $try); its output:" >&2
    tail -n 5 "$dir/log" >&2 || true
    stop "$srv_pid"
    forget "$srv_pid"
  done
  die "could not start $kind"
}

# Has the relay logging to $1 joined its channel? Waits 10 s at most.
joined() {
  local _
  for _ in $(seq 100); do
    grep -q '集群已连接' "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Starts what target $1 measures; sets srv_pid (the server measured), srv_port (the peers'),
# pub_args (where the publishers go, when elsewhere) and run_pids (everything started).
start_target() {
  run_pids=() pub_args=()
  case $1 in
    relay | redis | nats)
      start_server "$1" "$1"
      run_pids=("$srv_pid")
      ;;
    linked)
      start_server nats nats
      run_pids=("$srv_pid")
      start_server relay linked "nats://127.0.0.1:$srv_port"
      run_pids+=("$srv_pid")
      ;;
    cluster)
      start_server nats nats
      run_pids=("$srv_pid")
      local url="nats://127.0.0.1:$srv_port"
      start_server relay relay-a "$url"
      run_pids+=("$srv_pid")
      pub_args=(--publish-port "$srv_port")
      start_server relay relay-b "$url"
      run_pids+=("$srv_pid")
      ;;
  esac
}

# Runs the generator against a fresh server: target $1, label $2, generator options after.
# Sets line to its JSON line. Not to be called in a subshell: the traps must see every pid.
run_generator() {
  local target=$1 label=$2 rc=0 limit
  shift 2
  start_target "$target"
  # Setup (10 s at most), warm-up, measured phase and drain are each bounded; this is the
  # backstop for a generator that hangs all the same.
  limit=$(awk -v s="$seconds" -v i="$idle_seconds" 'BEGIN { printf "%d", s + i + 30 }')
  local kind=relay
  [ "$target" != redis ] && [ "$target" != nats ] || kind=$target
  setsid timeout -k 5 "$limit" "$load" --target "$kind" --port "$srv_port" "${pub_args[@]}" \
    --server-pid "$srv_pid" --label "$label" "$@" > "$tmp/line" 2> "$tmp/err" < /dev/null &
  local lp=$!
  pids+=("$lp")
  wait "$lp" || rc=$?
  forget "$lp"
  local pid
  for pid in "${run_pids[@]}"; do
    stop "$pid"
    forget "$pid"
  done
  line=$(tail -n 1 "$tmp/line")
  # The generator knows two kinds of server; the table knows the targets.
  line=${line/\"target\":\"$kind\"/\"target\":\"$target\"}
  if [[ $line != \{* ]]; then
    line="{\"label\":\"$label\",\"target\":\"$target\",\"error\":\"generator exit $rc\"}"
  fi
  if [ "$rc" -ne 0 ] || [[ $line == *'"stalled":true'* ]]; then
    echo "compare.sh: $target run failed: ${line##*\"error\":}" >&2
    tail -n 5 "$tmp/err" >&2 || true
  fi
  echo "$line" >> "$results"
  [ -z "$out" ] || echo "$line" >> "$out"
}

label_of() {
  case $1 in
    redis) echo "$redis_label" ;;
    nats) echo "$nats_label" ;;
    *) echo "$relay_label" ;;
  esac
}
field() { sed -n "s/.*\"$2\":\"\{0,1\}\([^,\"}]*\).*/\1/p" <<< "$1"; }

results="$tmp/results.jsonl"
: > "$results"
[ -z "$out" ] || : > "$out"

# --- Runs: targets in turn, rep by rep -------------------------------------------------------

load_start=$(cut -d' ' -f1 /proc/loadavg)
echo "measuring ${target_list[*]}: scenarios $scenarios, $reps reps of ${seconds}s" >&2
for rep in $(seq "$reps"); do
  for s in "${scenario_list[@]}"; do
    for t in "${target_list[@]}"; do
      # shellcheck disable=SC2046  # the scenario's options are words
      run_generator "$t" "$(label_of "$t")" --scenario "$s" --seconds "$seconds" \
        $(scenario_args "$s")
      printf '  rep %d  %s  %-7s %10s deliveries/s  p50 %8s us  p99 %8s us\n' "$rep" "$s" "$t" \
        "$(field "$line" deliveries_per_s)" "$(field "$line" lat_us_p50)" \
        "$(field "$line" lat_us_p99)" >&2
    done
  done
  if [ "$idle_seconds" != 0 ]; then
    for t in "${target_list[@]}"; do
      run_generator "$t" "$(label_of "$t")" --scenario idle --peers "$idle_peers" \
        --idle "$idle_seconds"
      printf '  rep %d  idle  %-7s server %s %% of one core\n' "$rep" "$t" \
        "$(field "$line" server_cpu_pct)" >&2
    done
  fi
done

# --- The table -------------------------------------------------------------------------------

echo
echo "Fan-out, medians of $reps runs of ${seconds}s each; relay = $relay_label${redis_label:+, redis = $redis_label}${nats_label:+, nats = $nats_label}"
echo "machine: $(nproc) cores; load average $load_start at the start, $(cut -d' ' -f1 /proc/loadavg) at the end"
for s in "${scenario_list[@]}"; do echo "  $s: $(scenario_title "$s")"; done
echo "  latency: send to receipt of each delivery; 'all' = until the message reached every peer;"
echo "  x: relay / redis (or / nats without redis), linked or cluster / relay"
echo "  lost, malformed, disconnects, failed runs: totals"
echo "  cluster: publishers on one relay, peers on the other; srv cpu% is the receiving relay's"
awk -v scen="$scenarios" -v tgts="$targets" -v idle_s="$idle_seconds" -v idle_p="$idle_peers" '
  function get(k,   re, v) {
    re = "\"" k "\":\"?[^,\"}]*"
    if (!match($0, re)) return ""
    v = substr($0, RSTART + length(k) + 3, RLENGTH - length(k) - 3)
    sub(/^"/, "", v)
    return v
  }
  function median(key, f,   n, i, j, a, x) {
    n = cnt[key]
    if (n == 0) return ""
    for (i = 1; i <= n; i++) a[i] = val[key, f, i] + 0
    for (i = 2; i <= n; i++) {
      x = a[i]
      for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
      a[j + 1] = x
    }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function total(key, f,   i, s) {
    for (i = 1; i <= cnt[key]; i++) s += val[key, f, i]
    return s + 0
  }
  function ratio(a, b) { return (a == "" || b == "" || b + 0 == 0) ? "" : sprintf("%.2fx", a / b) }
  # The relay is measured against redis (nats without it), the cluster targets against the
  # relay alone.
  function base_of(t) {
    if (t == "relay") return has["redis"] ? "redis" : (has["nats"] ? "nats" : "")
    return (t == "linked" || t == "cluster") ? "relay" : ""
  }
  {
    key = get("scenario") SUBSEP get("target")
    n = ++cnt[key]
    nf = split("deliveries_per_s lat_us_p50 lat_us_p99 all_us_p50 lost malformed disconnects server_cpu_pct load_cpu_pct", fs, " ")
    for (i = 1; i <= nf; i++) val[key, fs[i], n] = get(fs[i])
    val[key, "failed", n] = (get("error") != "" || get("stalled") == "true") ? 1 : 0
  }
  END {
    ns = split(scen, S, ",")
    nt = split(tgts, T, ",")
    for (j = 1; j <= nt; j++) has[T[j]] = 1
    printf "\n%-4s %-7s %12s %7s %9s %7s %9s %7s %10s %6s %6s %6s %6s %8s %8s\n", "", "", \
      "deliveries/s", "x", "p50 us", "x", "p99 us", "x", "all p50 us", "lost", "malf", "disc", \
      "fail", "srv cpu%", "gen cpu%"
    for (i = 1; i <= ns; i++) {
      for (j = 1; j <= nt; j++) {
        k = S[i] SUBSEP T[j]
        if (!cnt[k]) continue
        base = base_of(T[j])
        rk = S[i] SUBSEP base
        d = median(k, "deliveries_per_s"); p50 = median(k, "lat_us_p50"); p99 = median(k, "lat_us_p99")
        rel = base != "" && cnt[rk]
        printf "%-4s %-7s %12.0f %7s %9.0f %7s %9.0f %7s %10.0f %6d %6d %6d %6d %8.1f %8.1f\n", \
          S[i], T[j], d, rel ? ratio(d, median(rk, "deliveries_per_s")) : "", \
          p50, rel ? ratio(p50, median(rk, "lat_us_p50")) : "", \
          p99, rel ? ratio(p99, median(rk, "lat_us_p99")) : "", median(k, "all_us_p50"), \
          total(k, "lost"), total(k, "malformed"), total(k, "disconnects"), total(k, "failed"), \
          median(k, "server_cpu_pct"), median(k, "load_cpu_pct")
      }
    }
    if (has["relay"] && (has["redis"] || has["nats"])) {
      printf "\nthe relay / redis and / nats: ratios of the medians above\n"
      printf "%-4s %-8s %12s %9s %9s %10s\n", "", "", "deliveries/s", "p50", "p99", "all p50"
      for (i = 1; i <= ns; i++) {
        k = S[i] SUBSEP "relay"
        if (!cnt[k]) continue
        for (b = 1; b <= 2; b++) {
          bt = b == 1 ? "redis" : "nats"
          rk = S[i] SUBSEP bt
          if (!cnt[rk]) continue
          printf "%-4s %-8s %12s %9s %9s %10s\n", S[i], "/ " bt, \
            ratio(median(k, "deliveries_per_s"), median(rk, "deliveries_per_s")), \
            ratio(median(k, "lat_us_p50"), median(rk, "lat_us_p50")), \
            ratio(median(k, "lat_us_p99"), median(rk, "lat_us_p99")), \
            ratio(median(k, "all_us_p50"), median(rk, "all_us_p50"))
        }
      }
    }
    if (idle_s + 0 > 0) {
      printf "\nidle, %d peers connected, %ss: server CPU, %% of one core (median)\n", idle_p, idle_s
      for (j = 1; j <= nt; j++) {
        k = "idle" SUBSEP T[j]
        if (!cnt[k]) continue
        c = median(k, "server_cpu_pct")
        x = ""
        if (T[j] == "relay") {
          for (b = 1; b <= 2; b++) {
            bt = b == 1 ? "redis" : "nats"
            rk = "idle" SUBSEP bt
            if (!cnt[rk]) continue
            rx = ratio(c, median(rk, "server_cpu_pct"))
            x = x sprintf("%s/ %s %s", x == "" ? "" : ", ", bt, rx == "" ? "-" : rx)
          }
        } else if (base_of(T[j]) != "" && cnt["idle" SUBSEP base_of(T[j])]) {
          x = ratio(c, median("idle" SUBSEP base_of(T[j]), "server_cpu_pct"))
        }
        printf "  %-7s %8.3f %%  %s  (disconnects %d, failed runs %d)\n", T[j], c, x, \
          total(k, "disconnects"), total(k, "failed")
      }
    }
  }' "$results"
[ -z "$out" ] || echo "JSON lines: $out"
