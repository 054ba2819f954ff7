#!/bin/sh
# The waf_bench figures as ratios to their references: every benchmark run
# REPS times with Google Benchmark's random interleaving, the i-th run of
# each figure divided by the i-th run of its reference (CPU time), and
# min/median/max of the ratio printed beside its goal.
#   bench/waf_ratios.sh [BUILD_DIR] [REPS] [MIN_TIME]
set -eu
build="${1:-build/bench}"
reps="${2:-7}"
min_time="${3:-0.2}"
out=$(mktemp /tmp/velnor-waf-ratios-XXXXXX.json)
trap 'rm -f "$out"' EXIT INT TERM
"$build/bench/waf_bench" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time="$min_time" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'EOF'
import json, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"], []).append(b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]])
pairs = [
    ("Inspect/16KiB", "BareSet/16KiB", 2.0),
    ("Inspect/16KiB", "BareSetAllCandidates/16KiB", 2.0),
    ("Inspect/1MiB", "BareSet/1MiB", 2.0),
    ("Inspect/1MiB", "BareSetAllCandidates/1MiB", 2.0),
    ("SmallWithStoredRules", "SmallBaseline", 3.0),
    ("Lookup", "BareLookup", 2.0),
]
for name, ref, goal in pairs:
    a, b = runs.get(name, []), runs.get(ref, [])
    r = sorted(x / y for x, y in zip(a, b))
    if not r:
        continue
    print(f"{name} / {ref}: median {statistics.median(a) / 1e3:.1f} us / {statistics.median(b) / 1e3:.1f} us; "
          f"ratio min {r[0]:.2f} median {statistics.median(r):.2f} max {r[-1]:.2f} over {len(r)} runs "
          f"(goal: at most {goal:g})")
EOF
