#!/bin/sh
# CPU per request through abuse-pressure scoring, against the same requests
# with every request exempt from it (coordinator_pressure_exempt). The
# client is wrk in a network namespace behind a veth pair (a loopback
# client is trusted and never scored), as 100,000 clients: each request
# names its own address in X-Forwarded-For (the namespace's private address
# is a trusted proxy), its own /24 and one of 5,000 paths, so every verdict
# is "allow" and no security-event line is written. The clearance cookie it
# carries is never checked: only a "challenge" verdict consults it. CPU =
# the run time of the server's threads alone (never wrk's; schedstat, in
# nanoseconds, where /proc/PID/stat counts 10 ms ticks) over the round,
# divided by its requests; SQLite store, no PostgreSQL. Needs root.
#   bench/waf_pressure_cpu.sh [BUILD_DIR] [ROUNDS] [SECONDS] [CONNECTIONS]
#
# By default both servers are measured at once, each round over the same
# seconds, so that whatever else the machine does in a round falls on both,
# and on cores of their own: VELNOR_BENCH_PCPU_CORES names four ("1,2,3,4"
# by default), the servers on the first two and their wrk on the other two,
# one core each, the two pairs swapping cores every round. Each wrk sends at
# a fixed rate, VELNOR_BENCH_PCPU_RATE requests a second (6,000 by
# default), below what either server can serve on its core: every request
# has its due time on a clock (the thread's n-th at n / rate seconds), so a
# server that answers more slowly gets no fewer requests, and both see the
# same arrivals and so the same wake-ups. (A closed loop, or a pause after
# each answer, lets the faster server, or the one whose client has more of
# a core, take more requests per wake-up and so less CPU per request.)
# Each wrk stops at the round's requests (rate times seconds), so both
# servers get the same number whatever wrk's start-up costs; a round in
# which a server took more than 1% longer for them is reported.
# Before the rounds, both get one round unmeasured to fill their counters,
# long enough at the rate for every client to send once.
#
# The pooled line sums all rounds (CPU over requests of each server), and
# the line after it splits that into user and system time; the quartiles
# show how far single rounds stray. bench/waf_pressure_cpu_ab.sh runs this
# for two builds in turn.
#
# VELNOR_BENCH_PCPU_APART=1 measures as before: one server at a time,
# closed loop (unless VELNOR_BENCH_PCPU_DELAY is set), the order
# alternating, servers on VELNOR_BENCH_SERVER_CPUS (2,3) and wrk on
# VELNOR_BENCH_WRK_CPUS (4,5).
set -eu
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps installs it)" >&2; exit 1; }
build="${1:-build/bench}"
rounds="${2:-5}"
seconds="${3:-5}"
apart="${VELNOR_BENCH_PCPU_APART:-0}"
if [ "$apart" = 1 ]; then
  conns="${4:-16}"
  cpus="${VELNOR_BENCH_SERVER_CPUS:-2,3}"
  wrk_cpus="${VELNOR_BENCH_WRK_CPUS:-4,5}"
  delay="${VELNOR_BENCH_PCPU_DELAY:-0}"
else
  conns="${4:-12}"
  cores="${VELNOR_BENCH_PCPU_CORES:-1,2,3,4}"
  IFS=, read -r core_a core_b wcore_a wcore_b <<EOF
$cores
EOF
  [ -n "$wcore_b" ] || { echo "VELNOR_BENCH_PCPU_CORES names four cores" >&2; exit 2; }
  cpus="$core_a"
  rate="${VELNOR_BENCH_PCPU_RATE:-6000}"
  # Long enough for every client to have been seen once.
  fill=$((100000 / rate + 2))
  # This shell only samples between rounds.
  taskset -pc "$wcore_a,$wcore_b" $$ >/dev/null
fi
# Other binaries in either place (VELNOR_BENCH_PCPU_SCORED, _EXEMPT) compare
# any two over the same seconds: two builds' scoring, say. The scored
# server gets VELNOR_BENCH_PRESSURE=scored, with which the exempt binary
# scores as the coordinator does, so one binary, and one code layout, can
# serve both sides.
scored="${VELNOR_BENCH_PCPU_SCORED:-$build/src/cmd/coordinator/coordinator}"
exempt="${VELNOR_BENCH_PCPU_EXEMPT:-$build/bench/coordinator_pressure_exempt}"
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

start() {  # binary name port [pressure mode] -> prints pid
  VELNOR_BENCH_PRESSURE="${4:-}" VELNOR_WAF_CHALLENGE_SECRET=bench-challenge-key-0123456789abcdef taskset -c "$cpus" "$1" \
    --listen "$host_ip:$3" --store "$dir/$2.db" --insecure-http >"$dir/$2.log" 2>&1 &
  echo "$!"
}
scored_pid=$(start "$scored" scored 18481 scored)
exempt_pid=$(start "$exempt" exempt 18482)
pids="$scored_pid $exempt_pid"
for port in 18481 18482; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://$host_ip:$port/healthz" && break
    sleep 0.1
  done
done

if [ "$apart" = 1 ]; then
  cat >"$dir/clients.lua" <<EOF
function delay() return $delay end
EOF
else
  # The next request is due at the next step of the thread's clock, which
  # waits for no answer; wrk's timers take whole milliseconds, so a request
  # goes out in the millisecond it is due.
  cat >"$dir/clients.lua" <<EOF
local ffi = require "ffi"
ffi.cdef[[
typedef struct { long tv_sec; long tv_nsec; } velnor_ts;
int clock_gettime(int clk, velnor_ts *ts);
int getpid(void);
int tgkill(int tgid, int tid, int sig);
]]
local ts = ffi.new("velnor_ts")
local function now_ms()
  ffi.C.clock_gettime(1, ts)
  return tonumber(ts.tv_sec) * 1000 + tonumber(ts.tv_nsec) / 1e6
end
local due = nil
local step = 1000 / $rate
local limit = 0
local answered = 0
function response(status, headers, body)
  answered = answered + 1
  if answered == limit then
    -- wrk's main thread sleeps out -d whatever its threads do; SIGINT
    -- (its own handler) wakes it, so that wrk ends with its requests.
    wrk.thread:stop()
    ffi.C.tgkill(ffi.C.getpid(), ffi.C.getpid(), 2)
  end
end
function delay()
  local t = now_ms()
  if due == nil then due = t end
  due = due + step
  local d = math.floor(due - t)
  if d < 0 then return 0 end
  return d
end
EOF
fi
cat >>"$dir/clients.lua" <<EOF
local n = 0
local salt = 0
function init(args)
  salt = math.random(0, 99999)
  if args[1] then limit = tonumber(args[1]) end
end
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

# Run time of all threads in units of 0.1 ms (hz). A thread that ends
# within a round would take its time along; the handler pool ends only
# threads idle for 30 s, and each round keeps both servers busy.
# A thread's time leaves the sum when it ends (the pool ends idle ones),
# so a round counts the threads alive at its end, each from its own time
# at the start (0 for one made within the round).
snap() { awk '{split(FILENAME, p, "/"); print p[5], $1}' /proc/"$1"/task/*/schedstat 2>/dev/null || true; }
ticks_since() {  # pid snapshot -> ticks of the pid's threads since then
  snap "$1" | awk 'NR == FNR {t0[$1] = $2; next} {s += $2 - t0[$1]} END{printf "%d\n", s / 1e5}' "$2" -
}
hz=10000
wrk_run() {  # cpus port out [seconds]
  if [ "$apart" = 1 ]; then
    # Closed loop, two threads on two cores, for the seconds.
    ip netns exec "$ns" taskset -c "$1" wrk -t2 -c"$conns" -d"${seconds}s" -s "$dir/clients.lua" \
      "http://$host_ip:$2/" >"$3"
  else
    # Paced, one thread on its one core, up to rate times seconds requests;
    # wrk's own limit is only there for a server that falls far behind.
    ip netns exec "$ns" taskset -c "$1" wrk -t1 -c"$conns" -d"$((2 * ${4:-$seconds} + 2))s" -s "$dir/clients.lua" \
      "http://$host_ip:$2/" -- "$((rate * ${4:-$seconds}))" >"$3"
  fi
}
requests() { awk '/ requests in /{print $1}' "$1"; }
took() { awk '/ requests in /{s = $4; sub(/s,$/, "", s); print s}' "$1"; }  # seconds
per_request() {  # ticks requests -> microseconds of CPU per request
  awk -v d="$1" -v n="$2" -v hz="$hz" 'BEGIN{printf "%.2f", d * 1e6 / hz / n}'
}

run() {  # pid port -> prints "requests cpu_us_per_request"
  snap "$1" >"$dir/t0"
  wrk_run "$wrk_cpus" "$2" "$dir/w.out"
  d=$(ticks_since "$1" "$dir/t0")
  n=$(requests "$dir/w.out")
  echo "$n $(per_request "$d" "$n")"
}

# User and system time of the whole process (ended threads included), in
# clock ticks: where a difference between the servers lies.
user_sys() { sed 's/.*) //' /proc/"$1"/stat | awk '{print $12, $13}'; }
together() {  # scored_core exempt_core scored_wrk_core exempt_wrk_core [seconds] -> requests and CPU/request of each, their ticks, user/system ticks, wrk's seconds
  taskset -a -pc "$1" "$scored_pid" >/dev/null
  taskset -a -pc "$2" "$exempt_pid" >/dev/null
  us0=$(user_sys "$scored_pid"); ue0=$(user_sys "$exempt_pid")
  snap "$scored_pid" >"$dir/s0"; snap "$exempt_pid" >"$dir/e0"
  wrk_run "$3" 18481 "$dir/ws.out" ${5:-} &
  ws=$!
  wrk_run "$4" 18482 "$dir/we.out" ${5:-} &
  we=$!
  wait "$ws" "$we"
  ds=$(ticks_since "$scored_pid" "$dir/s0"); de=$(ticks_since "$exempt_pid" "$dir/e0")
  ns_=$(requests "$dir/ws.out"); ne=$(requests "$dir/we.out")
  us=$(echo "$us0 $(user_sys "$scored_pid")" | awk '{print $3 - $1, $4 - $2}')
  ue=$(echo "$ue0 $(user_sys "$exempt_pid")" | awk '{print $3 - $1, $4 - $2}')
  echo "$ns_ $(per_request "$ds" "$ns_") $ne $(per_request "$de" "$ne") $ds $de $us $ue $(took "$dir/ws.out") $(took "$dir/we.out")"
}

if [ "$apart" = 1 ]; then
  echo "GET /v1/nodes/node-N without a credential (401), 100,000 clients by X-Forwarded-For, wrk -t2 -c$conns in a netns, ${seconds}s per run, $rounds interleaved rounds"
  echo "servers pinned to CPUs $cpus, wrk to $wrk_cpus; SQLite store, no PostgreSQL; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
else
  echo "GET /v1/nodes/node-N without a credential (401), 100,000 clients by X-Forwarded-For, wrk -t1 -c$conns in a netns, $rate requests a second to each server on a clock, both servers at once, ${seconds}s a round, $rounds rounds"
  echo "servers on cores $core_a and $core_b, their wrk on $wcore_a and $wcore_b, swapped every round; SQLite store, no PostgreSQL; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  together "$core_a" "$core_b" "$wcore_a" "$wcore_b" "$fill" >/dev/null
fi
ratios=""
sum_s_ticks=0; sum_s_req=0; sum_e_ticks=0; sum_e_req=0
sum_su=0; sum_ss=0; sum_eu=0; sum_es=0
lagging=0
i=1
while [ "$i" -le "$rounds" ]; do
  if [ "$apart" = 1 ]; then
    if [ $((i % 2)) -eq 1 ]; then
      a=$(run "$scored_pid" 18481); b=$(run "$exempt_pid" 18482)
    else
      b=$(run "$exempt_pid" 18482); a=$(run "$scored_pid" 18481)
    fi
    where=""
  else
    if [ $((i % 2)) -eq 1 ]; then
      out=$(together "$core_a" "$core_b" "$wcore_a" "$wcore_b"); where=" (scored on $core_a)"
    else
      out=$(together "$core_b" "$core_a" "$wcore_b" "$wcore_a"); where=" (scored on $core_b)"
    fi
    set -- $out
    a="$1 $2"; b="$3 $4"; took_s="${11}"; took_e="${12}"
    sum_s_req=$((sum_s_req + $1)); sum_e_req=$((sum_e_req + $3))
    sum_s_ticks=$((sum_s_ticks + $5)); sum_e_ticks=$((sum_e_ticks + $6))
    sum_su=$((sum_su + $7)); sum_ss=$((sum_ss + $8)); sum_eu=$((sum_eu + $9)); sum_es=$((sum_es + ${10}))
  fi
  r=$(echo "$a $b" | awk '{printf "%.3f", $2 / $4}')
  behind=""
  if [ "$apart" != 1 ]; then
    behind=$(echo "$a $b $took_s $took_e" | awk -v want="$((rate * seconds))" -v t="$seconds" '
      $1 < want || $5 > 1.01 * t {printf " (scored behind its rate: %d req in %.2f s)", $1, $5}
      $3 < want || $6 > 1.01 * t {printf " (exempt behind its rate: %d req in %.2f s)", $3, $6}')
    [ -z "$behind" ] || lagging=$((lagging + 1))
  fi
  echo "round $i$where: scored $(echo "$a" | awk '{printf "%d req, %.1f us CPU/req", $1, $2}'); exempt $(echo "$b" | awk '{printf "%d req, %.1f us CPU/req", $1, $2}'); ratio $r$behind"
  ratios="$ratios $r"
  i=$((i + 1))
done
signals=$(grep -c 'event=waf_pressure_signal' "$dir/scored.log" || true)
echo "security-event lines of the scored server (pressure above 0): $signals"
echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END{printf "CPU per request scored/exempt: min %.3f median %.3f max %.3f, quartiles %.3f %.3f (goal: at most 1.1)\n", v[1], v[int((NR+1)/2)], v[NR], v[int((NR+3)/4)], v[int((3*NR+3)/4)]}'
if [ "$apart" != 1 ]; then
  awk -v st="$sum_s_ticks" -v sn="$sum_s_req" -v et="$sum_e_ticks" -v en="$sum_e_req" -v hz="$hz" \
    'BEGIN{s = st * 1e6 / hz / sn; e = et * 1e6 / hz / en; printf "all rounds pooled: scored %.2f us, exempt %.2f us CPU/req, ratio %.3f\n", s, e, s / e}'
  echo "requests scored/exempt: $(awk -v a="$sum_s_req" -v b="$sum_e_req" 'BEGIN{printf "%.3f", a / b}'); rounds with a server behind its rate: $lagging"
  awk -v su="$sum_su" -v ss="$sum_ss" -v sn="$sum_s_req" -v eu="$sum_eu" -v es="$sum_es" -v en="$sum_e_req" \
    -v tck="$(getconf CLK_TCK)" 'BEGIN{f = 1e6 / tck; printf "user + system pooled: scored %.1f + %.1f us, exempt %.1f + %.1f us CPU/req\n", su * f / sn, ss * f / sn, eu * f / en, es * f / en}'
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
