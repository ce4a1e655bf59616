#!/usr/bin/env bash
# The command-path benchmark: the raw-protocol floor against the library, run
# interleaved over several rounds against one loopback page, summarised as one
# table (medians, minimums, and core/floor ratios). See bench/README.md.
#
#   bash bench/run.sh [--rounds N] [--scale F] [--only OPS] [--no-build] [--keep DIR]
#
#   --rounds N   rounds of (floor, core) runs; the order alternates per round (3)
#   --scale F    multiplies every repetition count (1)
#   --only OPS   comma-separated subset of launch,evaluate,press,goto,screenshot
#   --no-build   use the programs already in the build folder
#   --keep DIR   keep every program's raw output in DIR
#
# Environment: BUILD_DIR (build), CHROMIUM_PATH (/usr/bin/chromium),
# BENCH_CPUS (a CPU list for taskset; unset: no pinning).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3
scale=1
only=""
build=1
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --scale) scale="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --keep) keep="$2"; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

build_dir="${BUILD_DIR:-build}"
chromium="${CHROMIUM_PATH:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "bench/run.sh: no chromium at $chromium (set CHROMIUM_PATH)" >&2
  exit 1
fi

if [ "$build" = 1 ]; then
  if [ ! -f "$build_dir/build.ninja" ] && [ ! -f "$build_dir/Makefile" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build_dir" --target benchmarks
fi
floor="$build_dir/bench/kestrune_bench_floor"
core="$build_dir/bench/kestrune_bench_core"
engine="$build_dir/core/engine/engine.js"
for f in "$floor" "$core" "$engine"; do
  [ -e "$f" ] || { echo "bench/run.sh: $f missing: build the benchmarks first" >&2; exit 1; }
done

out="$(mktemp -d /tmp/kestrune-bench-XXXXXX)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  if [ -n "$keep" ]; then mkdir -p "$keep" && cp "$out"/* "$keep"/ 2>/dev/null; fi
  rm -rf "$out"
}
trap cleanup EXIT

# One page server for every run.
node bench/serve.js > "$out/server" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^port ' "$out/server" 2>/dev/null && break
  sleep 0.05
done
port="$(sed -n 's/^port //p' "$out/server")"
[ -n "$port" ] || { echo "bench/run.sh: the page server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/bench"

pin=()
[ -n "${BENCH_CPUS:-}" ] && pin=(taskset -c "$BENCH_CPUS")
args=(--url "$url" --chromium "$chromium" --scale "$scale")
[ -n "$only" ] && args+=(--only "$only")

run_one() {  # name round
  local name="$1" round="$2"
  local program="$floor"
  local extra=(--engine "$engine")
  if [ "$name" = core ]; then program="$core"; extra=(); fi
  echo "round $round: $name" >&2
  "${pin[@]}" "$program" "${args[@]}" "${extra[@]}" > "$out/$name.$round"
}

for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then
    run_one floor "$round"; run_one core "$round"
  else
    run_one core "$round"; run_one floor "$round"
  fi
done

echo
echo "kestrune command path: $("$chromium" --version 2>/dev/null | head -1), $rounds rounds, scale $scale, $(nproc) CPUs${BENCH_CPUS:+ (pinned to $BENCH_CPUS)}"
echo "medians over all rounds (minimum in brackets); ratio = core median / floor median"
echo
cat "$out"/floor.* "$out"/core.* | awk '
  $1 == "sample" { key = $2 " " $3; n[key]++; v[key, n[key]] = $4 }
  $1 == "usage" { key = $2 " " $3; un[key]++; cpu[key] += $4; vol[key] += $5; invol[key] += $6 }
  function median(key,   i, j, t, m, a) {
    m = n[key]; if (m == 0) return -1
    for (i = 1; i <= m; i++) a[i] = v[key, i]
    for (i = 2; i <= m; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  function minimum(key,   i, x) {
    x = -1
    for (i = 1; i <= n[key]; i++) if (x < 0 || v[key, i] < x) x = v[key, i]
    return x
  }
  function cell(key, unit,   md) {
    md = median(key)
    if (md < 0) return sprintf("%22s", "-")
    return sprintf("%10.1f %s (%7.1f)", md / unit, unit == 1 ? "us" : "ms", minimum(key) / unit)
  }
  function ratio(key, base,   a, b) {
    a = median(key); b = median(base)
    if (a < 0 || b <= 0) return sprintf("%6s", "-")
    return sprintf("%5.2fx", a / b)
  }
  END {
    split("evaluate press goto screenshot launch", ops, " ")
    label["evaluate"] = "evaluate 1+1"; label["press"] = "press + release"
    label["goto"] = "goto (load)"; label["screenshot"] = "screenshot png"; label["launch"] = "launch to first page"
    unit["evaluate"] = 1; unit["press"] = 1; unit["goto"] = 1000; unit["screenshot"] = 1000; unit["launch"] = 1000
    printf "%-22s %22s   %22s %6s   %22s %6s\n", "operation", "floor", "core in one task", "ratio", "core via block_on", "ratio"
    for (i = 1; i <= 5; i++) {
      op = ops[i]
      if (n[op " floor"] + n[op " task"] + n[op " thread"] == 0) continue
      printf "%-22s %s   %s %s   %s %s\n", label[op], cell(op " floor", unit[op]),
             cell(op " task", unit[op]), ratio(op " task", op " floor"),
             cell(op " thread", unit[op]), ratio(op " thread", op " floor")
    }
    print ""
    print "client process per operation, all its threads (the browser not counted): CPU time, context switches"
    print "(voluntary + involuntary), averaged over the rounds"
    printf "%-22s %22s   %22s   %22s\n", "operation", "floor", "core in one task", "core via block_on"
    for (i = 1; i <= 5; i++) {
      op = ops[i]
      if (un[op " floor"] + un[op " task"] + un[op " thread"] == 0) continue
      printf "%-22s %s   %s   %s\n", label[op], usage(op " floor"), usage(op " task"), usage(op " thread")
    }
  }
  function usage(key,   k) {
    k = un[key]
    if (k == 0) return sprintf("%22s", "-")
    return sprintf("%8.1f us %5.1f + %4.1f", cpu[key] / k, vol[key] / k, invol[key] / k)
  }'
