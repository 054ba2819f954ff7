#!/bin/sh
# CPU per request through abuse-pressure scoring, against the same requests
# with every request exempt from it (coordinator_pressure_exempt), in
# interleaved rounds, the order alternating. The client is wrk in a network
# namespace behind a veth pair (a loopback client is trusted and never
# scored), as 100,000 clients: each request names its own address in
# X-Forwarded-For (the namespace's private address is a trusted proxy), its
# own /24 and one of 5,000 paths, so every verdict is "allow" and no
# security-event line is written. The clearance cookie it carries is never
# checked: only a "challenge" verdict consults it. CPU = utime + stime of
# the server process over the wrk run, divided by its requests; SQLite
# store, no PostgreSQL. Needs root.
#   bench/waf_pressure_cpu.sh [BUILD_DIR] [ROUNDS] [SECONDS] [CONNECTIONS]
# VELNOR_BENCH_SERVER_CPUS and VELNOR_BENCH_WRK_CPUS set the cores of the
# servers and of wrk (taskset lists; 2,3 and 4,5 by default).
set -eu
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps installs it)" >&2; exit 1; }
build="${1:-build/bench}"
rounds="${2:-5}"
seconds="${3:-5}"
conns="${4:-16}"
scored="$build/src/cmd/coordinator/coordinator"
exempt="$build/bench/coordinator_pressure_exempt"
cpus="${VELNOR_BENCH_SERVER_CPUS:-2,3}"
wrk_cpus="${VELNOR_BENCH_WRK_CPUS:-4,5}"
ns="wafpb$$"
host_ip=10.211.$(( $$ % 250 )).1
peer_ip=10.211.$(( $$ % 250 )).2
dir=$(mktemp -d /tmp/wafp-bench-pressure-XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip link del "${ns}h" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

ip netns add "$ns"
ip link add "${ns}h" type veth peer name "${ns}p"
ip link set "${ns}p" netns "$ns"
ip addr add "$host_ip/24" dev "${ns}h"
ip link set "${ns}h" up
ip netns exec "$ns" sh -c "ip addr add $peer_ip/24 dev ${ns}p && ip link set ${ns}p up && ip link set lo up"

start() {  # binary name port -> prints pid
  VELNOR_WAF_CHALLENGE_SECRET=bench-challenge-key-0123456789abcdef taskset -c "$cpus" "$1" \
    --listen "$host_ip:$3" --store "$dir/$2.db" --insecure-http >"$dir/$2.log" 2>&1 &
  echo "$!"
}
scored_pid=$(start "$scored" scored 18481)
exempt_pid=$(start "$exempt" exempt 18482)
pids="$scored_pid $exempt_pid"
for port in 18481 18482; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://$host_ip:$port/healthz" && break
    sleep 0.1
  done
done

cat >"$dir/clients.lua" <<'EOF'
local n = 0
local salt = 0
function init(args) salt = math.random(0, 99999) end
function request()
  n = n + 1
  local i = (n * 7919 + salt) % 100000
  local ip = (11 + math.floor(i / 65536)) .. "." .. (math.floor(i / 256) % 256) .. "." .. (i % 256) .. ".7"
  return wrk.format("GET", "/v1/nodes/node-" .. (i % 5000), {
    ["X-Forwarded-For"] = ip,
    ["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64) bench",
    ["Cookie"] = "pref=1; velnor_clearance=eyJleHAiOjE4MDAwMDAwMDAsImlwX2hhc2giOiJ4IiwidWFfaGFzaCI6InkifQ.x",
  })
end
EOF

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

run() {  # pid port -> prints "requests cpu_us_per_request"
  t0=$(ticks "$1")
  out=$(ip netns exec "$ns" taskset -c "$wrk_cpus" wrk -t2 -c"$conns" -d"${seconds}s" -s "$dir/clients.lua" \
    "http://$host_ip:$2/")
  t1=$(ticks "$1")
  n=$(echo "$out" | awk '/ requests in /{print $1}')
  awk -v n="$n" -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN{printf "%d %.2f\n", n, d * 1e6 / hz / n}'
}

echo "GET /v1/nodes/node-N without a credential (401), 100,000 clients by X-Forwarded-For, wrk -t2 -c$conns in a netns, ${seconds}s per run, $rounds interleaved rounds"
echo "servers pinned to CPUs $cpus, wrk to $wrk_cpus; SQLite store, no PostgreSQL; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=""
i=1
while [ "$i" -le "$rounds" ]; do
  if [ $((i % 2)) -eq 1 ]; then
    a=$(run "$scored_pid" 18481); b=$(run "$exempt_pid" 18482)
  else
    b=$(run "$exempt_pid" 18482); a=$(run "$scored_pid" 18481)
  fi
  r=$(echo "$a $b" | awk '{printf "%.3f", $2 / $4}')
  echo "round $i: scored $(echo "$a" | awk '{printf "%d req, %.1f us CPU/req", $1, $2}'); exempt $(echo "$b" | awk '{printf "%d req, %.1f us CPU/req", $1, $2}'); ratio $r"
  ratios="$ratios $r"
  i=$((i + 1))
done
signals=$(grep -c 'event=waf_pressure_signal' "$dir/scored.log" || true)
echo "security-event lines of the scored server (pressure above 0): $signals"
echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END{printf "CPU per request scored/exempt: min %.3f median %.3f max %.3f (goal: at most 1.1)\n", v[1], v[int((NR+1)/2)], v[NR]}'
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
