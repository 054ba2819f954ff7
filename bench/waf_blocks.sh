#!/bin/sh
# 100,000 blocked requests, each from its own "X-Forwarded-For" address,
# sent by wrk from a network namespace peer at 10.x (a trusted forwarder,
# so every request is a distinct client and every block a record for WAF
# management), while a second wrk measures "/healthz" latency from the
# host. Prints the coordinator's threads and RSS before and after, and the
# "/healthz" p99 idle and under the flood.
#   bench/waf_blocks.sh [BUILD_DIR] [REQUESTS]
set -eu
command -v wrk >/dev/null || { echo "wrk is missing (bench/http_tools.sh installs it)" >&2; exit 1; }
build="${1:-build/bench}"
total="${2:-100000}"
bin="$build/src/cmd/coordinator/coordinator"
id=$(( $$ % 100000 ))
ns="velnor-wafb-$id"
hif="vbh$id"
pif="vbp$id"
octet=$(( $$ % 250 + 1 ))
host_ip="10.214.$octet.1"
peer_ip="10.214.$octet.2"
dir=$(mktemp -d /tmp/velnor-bench-wafb-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip link del "$hif" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

ip netns add "$ns"
ip link add "$hif" type veth peer name "$pif"
ip link set "$pif" netns "$ns"
ip addr add "$host_ip/30" dev "$hif"
ip link set "$hif" up
ip netns exec "$ns" sh -c "ip addr add $peer_ip/30 dev $pif && ip link set $pif up && ip link set lo up"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
taskset -c "${VELNOR_BENCH_SERVER_CPUS:-2,3}" "$bin" --listen "$host_ip:$port" --store "$dir/c.db" --insecure-http \
  >"$dir/c.log" 2>&1 &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://$host_ip:$port/healthz" && break; sleep 0.1; done

threads() { awk '/^Threads:/{print $2}' "/proc/$pid/status"; }
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$pid/status"; }
p99() { awk '/ 99%/{print $2}'; }
health() {  # seconds -> p99 of /healthz over that time
  taskset -c "${VELNOR_BENCH_WRK_CPUS:-4,5}" wrk -t1 -c4 -d"$1s" --latency -H 'User-Agent: Mozilla/5.0' \
    "http://$host_ip:$port/healthz" | p99
}

# Each request its own client: 10.128.0.0/9 counted up.
cat >"$dir/flood.lua" <<LUA
local n = 0
request = function()
  n = n + 1
  if n > $total then wrk.thread:stop() end
  local a = 10 * 16777216 + 8388608 + n
  local ip = string.format("%d.%d.%d.%d", math.floor(a / 16777216) % 256, math.floor(a / 65536) % 256,
                           math.floor(a / 256) % 256, a % 256)
  return wrk.format("GET", "/v1/nodes?id=1%20UNION%20SELECT%20password",
                    {["X-Forwarded-For"] = ip, ["User-Agent"] = "Mozilla/5.0"})
end
LUA

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
idle_p99=$(health 5)
t0=$(threads); r0=$(rss_kib)
echo "before: $t0 threads, RSS $((r0 / 1024)) MiB, /healthz p99 idle $idle_p99"
start=$(date +%s)
ip netns exec "$ns" taskset -c "${VELNOR_BENCH_WRK_CPUS:-4,5}" wrk -t1 -c16 -d120s -s "$dir/flood.lua" \
  "http://$host_ip:$port/" >"$dir/flood.out" 2>&1 &
flood=$!
sleep 1
busy_p99=$(health 5)
tmax=$(threads)
wait "$flood" || true
end=$(date +%s)
sleep 2
t1=$(threads); r1=$(rss_kib)
sent=$(awk '/ requests in /{print $1}' "$dir/flood.out")
blocked=$(grep -c 'security_event event=waf_block' "$dir/c.log" || true)
echo "flood: $sent requests in $((end - start)) s, $blocked blocks logged; threads during $tmax"
echo "after: $t1 threads, RSS $((r1 / 1024)) MiB (grew $(( (r1 - r0) / 1024 )) MiB), /healthz p99 under flood $busy_p99"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
