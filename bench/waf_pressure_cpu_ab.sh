#!/bin/sh
# bench/waf_pressure_cpu.sh for two builds in interleaved runs (A B B A ...),
# so that what the machine does meanwhile falls on both alike: one run's
# ratio strays by 0.02-0.05 from the next, more than a change of a few
# percent. Prints each run's median and pooled ratio, then per build the
# median of the runs' medians, of their pooled ratios, and the ratio of
# the runs' mean CPU per request (scored over exempt). Needs root.
#   bench/waf_pressure_cpu_ab.sh BUILD_A BUILD_B [RUNS] [ROUNDS] [SECONDS] [CONNECTIONS]
# RUNS per build (4 by default); the rest as bench/waf_pressure_cpu.sh
# takes them (30 rounds of 3 s, 12 connections by default). The cores are
# VELNOR_BENCH_PCPU_CORES, as there. Each run's output is kept in
# VELNOR_BENCH_AB_DIR (a new temporary folder by default).
set -eu
a="$1"
b="$2"
runs="${3:-4}"
rounds="${4:-30}"
seconds="${5:-3}"
conns="${6:-12}"
here="$(dirname "$0")"
out="${VELNOR_BENCH_AB_DIR:-$(mktemp -d /tmp/wafp-ab-XXXXXX)}"
mkdir -p "$out"
# A copy runs, so that editing the script meanwhile changes no run.
cp "$here/waf_pressure_cpu.sh" "$out/waf_pressure_cpu.sh"
echo "A: $a; B: $b; $runs runs each, $rounds rounds of ${seconds}s; outputs in $out"
i=1
while [ "$i" -le "$runs" ]; do
  if [ $((i % 2)) -eq 1 ]; then order="A B"; else order="B A"; fi
  for w in $order; do
    if [ "$w" = A ]; then build="$a"; else build="$b"; fi
    f="$out/$w-$i.txt"
    sh "$out/waf_pressure_cpu.sh" "$build" "$rounds" "$seconds" "$conns" >"$f" 2>&1
    awk -v w="$w" -v i="$i" '
      /load average at start/ {sub(/.*load average at start: /, ""); load = $1}
      /CPU per request scored\/exempt/ {median = $8}
      /all rounds pooled/ {s = $5; e = $8; pooled = $NF}
      /user \+ system pooled/ {us = $6 " + " $8; ue = $11 " + " $13}
      END {printf "%s run %d: median %s pooled %s (%s against %s us CPU/req, user + system %s against %s, load %s)\n",
        w, i, median, pooled, s, e, us, ue, load}
    ' "$f"
  done
  i=$((i + 1))
done
median() { sort -n | awk '{v[NR] = $1} END {printf "%.3f", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2}'; }
for w in A B; do
  for f in "$out/$w"-*.txt; do
    awk '/CPU per request scored\/exempt/ {m = $8} /all rounds pooled/ {print m, $NF, $5, $8}' "$f"
  done >"$out/$w.sum"
  awk -v w="$w" -v mm="$(cut -d' ' -f1 "$out/$w.sum" | median)" -v pm="$(cut -d' ' -f2 "$out/$w.sum" | median)" '
    NR == 1 {m0 = m1 = $1; p0 = p1 = $2}
    {if ($1 < m0) m0 = $1; if ($1 > m1) m1 = $1; if ($2 < p0) p0 = $2; if ($2 > p1) p1 = $2; s += $3; e += $4}
    END {printf "%s: medians of runs %.3f-%.3f, median %s; pooled %.3f-%.3f, median %s; mean CPU/req %.2f against %.2f us, ratio %.3f\n",
      w, m0, m1, mm, p0, p1, pm, s / NR, e / NR, s / e}' "$out/$w.sum"
done
