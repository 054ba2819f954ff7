#!/bin/sh
# CPU per request of a small authenticated GET ("/v1/nodes" with the admin
# token, SQLite store) through the coordinator binary, against the same
# binary built without its WAF (coordinator_without_waf), in interleaved
# rounds, the order alternating. CPU = utime + stime of the server process
# over the wrk run, divided by its requests. Prints each round and
# min/median/max of the ratio with/without.
#   bench/waf_cpu.sh [BUILD_DIR] [ROUNDS] [SECONDS] [CONNECTIONS]
set -eu
command -v wrk >/dev/null || { echo "wrk is missing (bench/http_tools.sh installs it)" >&2; exit 1; }
build="${1:-build/bench}"
rounds="${2:-5}"
seconds="${3:-5}"
conns="${4:-16}"
with="$build/src/cmd/coordinator/coordinator"
without="$build/bench/coordinator_without_waf"
token=bench-admin-token-0123456789
cpus="${VELNOR_BENCH_SERVER_CPUS:-2,3}"
wrk_cpus="${VELNOR_BENCH_WRK_CPUS:-4,5}"
dir=$(mktemp -d /tmp/velnor-bench-waf-XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start() {  # binary name -> prints "pid port"
  port=$(free_port)
  taskset -c "$cpus" "$1" --listen "127.0.0.1:$port" --store "$dir/$2.db" --insecure-http \
    --api-token "$token" >"$dir/$2.log" 2>&1 &
  echo "$! $port"
}
set -- $(start "$with" with)
with_pid=$1 with_port=$2
set -- $(start "$without" without)
without_pid=$1 without_port=$2
pids="$with_pid $without_pid"
for port in $with_port $without_port; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && break
    sleep 0.1
  done
done

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

run() {  # pid port -> prints "requests cpu_us_per_request"
  t0=$(ticks "$1")
  out=$(taskset -c "$wrk_cpus" wrk -t2 -c"$conns" -d"${seconds}s" \
    -H "Authorization: Bearer $token" -H "User-Agent: Mozilla/5.0" "http://127.0.0.1:$2/v1/nodes")
  t1=$(ticks "$1")
  n=$(echo "$out" | awk '/ requests in /{print $1}')
  bad=$(echo "$out" | awk '/Non-2xx/{print $NF}')
  [ -n "$bad" ] && echo "non-2xx answers: $bad" >&2
  awk -v n="$n" -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN{printf "%d %.2f\n", n, d * 1e6 / hz / n}'
}

echo "authenticated GET /v1/nodes, wrk -t2 -c$conns, ${seconds}s per run, $rounds interleaved rounds"
echo "servers pinned to CPUs $cpus, wrk to $wrk_cpus; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=""
i=1
while [ "$i" -le "$rounds" ]; do
  if [ $((i % 2)) -eq 1 ]; then
    a=$(run "$with_pid" "$with_port"); b=$(run "$without_pid" "$without_port")
  else
    b=$(run "$without_pid" "$without_port"); a=$(run "$with_pid" "$with_port")
  fi
  r=$(echo "$a $b" | awk '{printf "%.3f", $2 / $4}')
  echo "round $i: with WAF $(echo "$a" | awk '{printf "%d req, %.1f us CPU/req", $1, $2}'); without $(echo "$b" | awk '{printf "%d req, %.1f us CPU/req", $1, $2}'); ratio $r"
  ratios="$ratios $r"
  i=$((i + 1))
done
echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END{printf "CPU per request with/without WAF: min %.3f median %.3f max %.3f (goal: at most 1.3)\n", v[1], v[int((NR+1)/2)], v[NR]}'
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
