#!/bin/sh
# 100,000 blocked requests, each from its own "X-Forwarded-For" address,
# sent by wrk from a network namespace peer at 10.x (a trusted forwarder,
# so every request is a distinct client and every block a record for WAF
# management), while a second wrk measures "/healthz" latency from the
# host. Prints the coordinator's threads and RSS before and after, and the
# "/healthz" p99 idle and under the flood.
#   bench/waf_blocks.sh [BUILD_DIR] [REQUESTS]
# VELNOR_BENCH_WAFB_RATE paces the flood at up to about that many requests a
# second (each connection waits 2 ms between its answer and its next
# request), and the probe then sends one request a millisecond from one
# connection, as a health checker does, over most of the flood; 0 (the
# default) floods and probes as fast as wrk can, which measures how the
# CPU is shared rather than what the block path costs a bystander.
# VELNOR_BENCH_WAFB_PASS=1 sends the same flood without the injection, so
# that nothing is blocked (the API answers 401): the "/healthz" p99 of a
# flood that costs the same but for the block path, its reference.
# VELNOR_BENCH_WAFB_PROBE_RT=1 runs the probe at real-time priority, so that
# it never waits for the core it shares with the flood's wrk: otherwise its
# p99 also counts that wait, which a health checker on its own machine
# never sees. VELNOR_BENCH_WAFB_ASIDE=1 sends the flood to a second
# coordinator on the load tools' cores instead: the probed one then serves
# only the probe, and its p99 shows what the load tools cost the probe.
# VELNOR_BENCH_WAFB_KEEP_AWAKE=1 keeps every core of the coordinator and the
# load tools busy with a loop at SCHED_IDLE, which any other thread
# preempts at once: on a virtual machine an idle core halts, and waking it
# can take longer than a request, more so when idle than under the flood.
set -eu
command -v wrk >/dev/null || { echo "wrk is missing (bench/http_tools.sh installs it)" >&2; exit 1; }
build="${1:-build/bench}"
total="${2:-100000}"
pace="${VELNOR_BENCH_WAFB_RATE:-0}"
probe_prio=""
[ "${VELNOR_BENCH_WAFB_PROBE_RT:-0}" = 1 ] && probe_prio="chrt -f 10"
query="id=1%20UNION%20SELECT%20password"
[ "${VELNOR_BENCH_WAFB_PASS:-0}" = 1 ] && query="id=1"
wrk_cpus="${VELNOR_BENCH_WRK_CPUS:-4,5}"
# This shell samples the coordinator five times a second: it runs beside
# the load tools, not on the coordinator's cores.
taskset -pc "$wrk_cpus" $$ >/dev/null
if [ "$pace" -gt 0 ]; then
  flood_conns=$(( (pace * 2 + 999) / 1000 ))
  flood_delay=2
  probe_conns=1
  probe_delay=1
else
  flood_conns=16
  flood_delay=0
  probe_conns=4
  probe_delay=0
fi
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
aside=""
spinners=""
cleanup() {
  for s in $spinners; do kill "$s" 2>/dev/null || true; done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$aside" ] && kill "$aside" 2>/dev/null || true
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
ready() { for _ in $(seq 100); do curl -s -o /dev/null "http://$host_ip:$1/healthz" && break; sleep 0.1; done; }
ready "$port"
flood_port=$port
if [ "${VELNOR_BENCH_WAFB_ASIDE:-0}" = 1 ]; then
  flood_port=$((port + 1))
  taskset -c "$wrk_cpus" "$bin" --listen "$host_ip:$flood_port" --store "$dir/aside.db" --insecure-http \
    >"$dir/aside.log" 2>&1 &
  aside=$!
  ready "$flood_port"
fi

if [ "${VELNOR_BENCH_WAFB_KEEP_AWAKE:-0}" = 1 ]; then
  # "1,2" or "1-4" into one CPU a word.
  for c in $(echo "${VELNOR_BENCH_SERVER_CPUS:-2,3},$wrk_cpus" | tr ',' '\n' |
             awk -F- '{for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i}' | sort -un); do
    chrt -i 0 taskset -c "$c" sh -c 'while :; do :; done' &
    spinners="$spinners $!"
  done
fi

threads() { awk '/^Threads:/{print $2}' "/proc/$pid/status"; }
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$pid/status"; }
p99() { awk '/ 99%/{print $2}'; }
# A wrk latency ("812.00us", "1.62ms", "2.01s") in microseconds.
micros() { echo "$1" | awk '{v = $1 + 0; if ($1 ~ /us$/) print v; else if ($1 ~ /ms$/) print v * 1000; else print v * 1e6}'; }
# The probes come from 8,192 browsers (address, agent, cookie) in turn, each
# in its own /24 of 10.64.0.0/10, so that the pressure controls let them
# through: from one address at wrk's rate they would be throttled or
# blocked, and the p99 would be that of the WAF's refusal.
health() {  # seconds -> p99 of /healthz over that time (and non-2xx in $dir/health.non2xx)
  $probe_prio taskset -c "$wrk_cpus" wrk -t1 -c"$probe_conns" -d"$1s" --latency -s "$dir/health.lua" \
    "http://$host_ip:$port/healthz" >"$dir/health.out"
  awk '/Non-2xx or 3xx responses:/{n=$5} END{print n + 0}' "$dir/health.out" >"$dir/health.non2xx.$1"
  p99 <"$dir/health.out"
}
cat >"$dir/health.lua" <<LUA
local n = 0
delay = function() return $probe_delay end
request = function()
  n = n + 1
  local c = n % 8192
  local a = 10 * 16777216 + 4194304 + c * 256 + 1
  local ip = string.format("%d.%d.%d.%d", math.floor(a / 16777216) % 256, math.floor(a / 65536) % 256,
                           math.floor(a / 256) % 256, a % 256)
  return wrk.format("GET", "/healthz", {["X-Forwarded-For"] = ip, ["User-Agent"] = "Mozilla/5.0 (probe " .. c .. ")",
                                         ["Cookie"] = "s=" .. c})
end
LUA

# Each request its own client: 10.128.0.0/9, at most four per /24, with
# one of 4,096 agents and a cookie, so that the pressure controls (which
# throttle bursts from one subnet or agent) let every request reach the
# rules, whose SQL injection signature blocks it; the per-client state is
# then the client's own (its address, its address and path), not an agent
# per client. The script counts the answers by status; when all of its part
# are in it writes flood.done, and wrk (whose -d would otherwise wait out
# the whole duration) is stopped then, so its duration and rate are those of
# the flood. A part numbers its requests on from where the last one ended,
# so every request of the whole flood is still its own client.
flood_script() {  # first count
  cat >"$dir/flood.lua" <<LUA
local n, answered, s403, s429, other = $1, 0, 0, 0, 0
delay = function() return $flood_delay end
request = function()
  n = n + 1
  local a = 10 * 16777216 + 8388608 + (n % 32768) * 256 + math.floor(n / 32768) % 256
  local ip = string.format("%d.%d.%d.%d", math.floor(a / 16777216) % 256, math.floor(a / 65536) % 256,
                           math.floor(a / 256) % 256, a % 256)
  return wrk.format("GET", "/v1/nodes?$query",
                    {["X-Forwarded-For"] = ip, ["User-Agent"] = "Mozilla/5.0 (client " .. n % 4096 .. ")",
                     ["Cookie"] = "s=" .. n})
end
response = function(status)
  answered = answered + 1
  if status == 403 then s403 = s403 + 1 elseif status == 429 then s429 = s429 + 1 else other = other + 1 end
  if answered == $2 then
    local f = io.open("$dir/flood.done", "w")
    f:write(string.format("%d %d %d\n", s403, s429, other))
    f:close()
    wrk.thread:stop()
  end
end
LUA
}

# Threads by name: "waf-block" are the block logger's fixed hand-off pool
# (and "waf-block-evict" its evictor); "http-worker" the HTTP server's
# handler pool, started on demand up to its bound and ended after 30 s idle.
named() { cat /proc/"$pid"/task/*/comm 2>/dev/null | grep -cx "$1" || true; }
hwm_kib() { awk '/^VmHWM:/{print $2}' "/proc/$pid/status"; }
# The coordinator's CPU time (user and system) in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# Its context switches (every thread's, voluntary or not): a wake-up that
# hands work to another thread shows here.
switches() { cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/ctxt_switches:/{s += $2} END{print s + 0}'; }
ratio() { awk -v a="$(micros "$1")" -v b="$(micros "$2")" 'BEGIN{printf "%.2f", a / b}'; }
# min/median/max of the numbers on standard input, one a line.
mmm() { sort -g | awk '{v[NR] = $1} END{m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "min %s median %s max %s", v[1], m, v[NR]}'; }

rounds="${VELNOR_BENCH_WAFB_ROUNDS:-1}"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$query" = "id=1" ] && echo "flood without the injection: nothing is blocked (the reference)"
[ "$flood_port" != "$port" ] && echo "flood sent to a second coordinator on CPUs $wrk_cpus: the probed one serves the probe alone"
[ -n "$probe_prio" ] && echo "probe at real-time priority ($probe_prio)"
[ -n "$spinners" ] && echo "cores kept awake by loops at SCHED_IDLE"
if [ "$pace" -gt 0 ]; then
  echo "flood paced: $flood_conns connections, $flood_delay ms between answer and request (at most about $pace/s); probe: 1 connection, 1 ms between"
else
  echo "flood unpaced: $flood_conns connections; probe: $probe_conns connections, unpaced"
fi
[ "$rounds" -gt 1 ] && echo "$rounds rounds of (idle probe, flood of $((total / rounds)) with its probe)"
idle_secs=5
[ "$rounds" -gt 1 ] && idle_secs=3
t0=$(threads); r0=$(rss_kib); b0=$(named waf-block); h0=$(named http-worker)
echo "before: $t0 threads ($b0 waf-block, $h0 http-worker), RSS $((r0 / 1024)) MiB"
tmax=$t0; bmax=$b0; hmax=$h0
ticks=0; switched=0; sent=0; took=0; non2xx=0; s403=0; s429=0; sother=0; health_within=yes; idle_non2xx=0; busy_non2xx=0
: >"$dir/ratios"; : >"$dir/idles"; : >"$dir/busys"
round=0; done_count=0
while [ "$round" -lt "$rounds" ]; do
  round=$((round + 1))
  part=$((total / rounds))
  [ "$round" -eq "$rounds" ] && part=$((total - done_count))
  idle_p99=$(health "$idle_secs")
  idle_non2xx=$((idle_non2xx + $(cat "$dir/health.non2xx.$idle_secs")))
  flood_script "$done_count" "$part"
  rm -f "$dir/flood.done"
  c0=$(cpu_ticks); w0=$(switches)
  ip netns exec "$ns" taskset -c "$wrk_cpus" wrk -t1 -c"$flood_conns" -d600s -s "$dir/flood.lua" \
    "http://$host_ip:$flood_port/" >"$dir/flood.out" 2>&1 &
  flood=$!
  # An unpaced flood lasts seconds: /healthz is measured over its first 3;
  # a paced one, from its first second to two before its expected end.
  probe_secs=3
  [ "$pace" -gt 0 ] && probe_secs=$(( part / pace - 3 ))
  [ "$probe_secs" -lt 3 ] && probe_secs=3
  [ "$probe_secs" -eq "$idle_secs" ] && probe_secs=$((probe_secs + 1))  # its own non-2xx file
  sleep 0.5
  [ "$pace" -gt 0 ] && sleep 0.5
  health "$probe_secs" >"$dir/busy.p99" &
  hwrk=$!
  while [ ! -e "$dir/flood.done" ] && kill -0 "$flood" 2>/dev/null; do
    t=$(threads); b=$(named waf-block); h=$(named http-worker)
    [ "$t" -gt "$tmax" ] && tmax=$t
    [ "$b" -gt "$bmax" ] && bmax=$b
    [ "$h" -gt "$hmax" ] && hmax=$h
    sleep 0.2
  done
  kill -0 "$hwrk" 2>/dev/null && health_within="no (it outlasted the flood)"
  kill -INT "$flood" 2>/dev/null || true
  wait "$flood" || true
  wait "$hwrk" || true
  c1=$(cpu_ticks)
  ticks=$((ticks + c1 - c0))
  switched=$((switched + $(switches) - w0))
  busy_p99=$(cat "$dir/busy.p99")
  busy_non2xx=$((busy_non2xx + $(cat "$dir/health.non2xx.$probe_secs")))
  n=$(awk '/ requests in /{print $1}' "$dir/flood.out")
  sent=$((sent + ${n:-0}))
  took=$(awk -v a="$took" -v d="$(awk '/ requests in /{sub(",", "", $4); print $4}' "$dir/flood.out")" \
    'BEGIN{v = d + 0; if (d ~ /ms$/) v /= 1000; else if (d ~ /m$/) v *= 60; printf "%.2f", a + v}')
  x=$(awk '/Non-2xx or 3xx responses:/{print $5}' "$dir/flood.out")
  non2xx=$((non2xx + ${x:-0}))
  if [ -e "$dir/flood.done" ]; then
    read -r a b c <"$dir/flood.done"
    s403=$((s403 + a)); s429=$((s429 + b)); sother=$((sother + c))
  else
    sother=$((sother + part))
  fi
  done_count=$((done_count + part))
  r=$(ratio "$busy_p99" "$idle_p99")
  echo "$r" >>"$dir/ratios"; micros "$idle_p99" >>"$dir/idles"; micros "$busy_p99" >>"$dir/busys"
  [ "$rounds" -gt 1 ] && echo "round $round: /healthz p99 idle $idle_p99, under flood $busy_p99 (ratio $r), flood $(awk '/^Requests\/sec:/{print $2}' "$dir/flood.out")/s"
done
sleep 2
t1=$(threads); r1=$(rss_kib); hwm=$(hwm_kib)
rate=$(awk -v n="$sent" -v t="$took" 'BEGIN{if (t > 0) printf "%.2f", n / t; else print "?"}')
flood_log="$dir/c.log"
[ -n "$aside" ] && flood_log="$dir/aside.log"
rule=$(grep -ac 'security_event event=waf_block ' "$flood_log" || true)
pressure=$(grep -ac 'security_event event=waf_pressure_block ' "$flood_log" || true)
echo "flood: $sent requests in ${took}s ($rate/s), non-2xx $non2xx; statuses: 403 $s403 429 $s429 other $sother"
echo "blocks: $rule by a rule (waf_block), $pressure by pressure controls (waf_pressure_block)"
echo "coordinator CPU during the flood: $(( ticks * 1000 / $(getconf CLK_TCK) )) ms," \
  "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$sent" 'BEGIN{if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print "?"}') us per request (the probe's included)"
echo "context switches during the flood: $switched," \
  "$(awk -v s="$switched" -v n="$sent" 'BEGIN{if (n > 0) printf "%.2f", s / n; else print "?"}') a request (the probe's included)"
echo "threads during: at most $tmax ($bmax waf-block, $hmax http-worker); /healthz run within the flood: $health_within"
echo "/healthz non-2xx: idle $idle_non2xx, under flood $busy_non2xx"
echo "after: $t1 threads ($(named waf-block) waf-block, $(named http-worker) http-worker), RSS $((r1 / 1024)) MiB (grew $(( (r1 - r0) / 1024 )) MiB; peak $((hwm / 1024)) MiB)"
if [ "$rounds" -gt 1 ]; then
  echo "/healthz p99 idle (us): $(mmm <"$dir/idles"); under flood (us): $(mmm <"$dir/busys")"
  echo "/healthz p99 under flood / idle, per round: $(tr '\n' ' ' <"$dir/ratios")($(mmm <"$dir/ratios"))"
else
  echo "/healthz p99 idle $idle_p99, under flood $busy_p99"
  echo "/healthz p99 under flood / idle: $(cat "$dir/ratios")"
fi
if [ -n "${VELNOR_BENCH_WAFB_SETTLE:-}" ]; then
  # Per-client state ages out (pressure windows 62 s, block logger 10 s,
  # purged each 60 s): RSS once it has.
  sleep "$VELNOR_BENCH_WAFB_SETTLE"
  r2=$(rss_kib)
  echo "after ${VELNOR_BENCH_WAFB_SETTLE} s more: $(threads) threads ($(named http-worker) http-worker), RSS $((r2 / 1024)) MiB (grew $(( (r2 - r0) / 1024 )) MiB)"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
