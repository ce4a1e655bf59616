#!/usr/bin/env bash
# The command-path benchmark: the raw-protocol floor against the core and the
# JavaScript API, run interleaved over several rounds against one loopback
# page, summarised as one table per browser (medians, minimums, and ratios to
# the floor). See bench/README.md.
#
#   bash bench/run.sh [--browser B] [--rounds N] [--scale F] [--only OPS] [--no-build] [--keep DIR]
#                     [--pages LIST] [--many-browsers LIST]
#
#   --browser B  chromium, firefox or both (both): the tables to make; Chromium's
#                floor speaks CDP over a pipe, Firefox's WebDriver BiDi
#   --rounds N   rounds of (floor, core, kestrune) runs; the order turns each round
#                (3, or $BENCH_ROUNDS)
#   --scale F    multiplies every repetition count (1, or $BENCH_SCALE)
#   --only OPS   comma-separated subset of
#                memory,launch,evaluate,evalfn,burst,press,click,goto,screenshot,
#                manypages (the many-pages table, after the first ones)
#   --no-build   use the programs already in the build folder
#   --keep DIR   keep every program's raw output in DIR
#   --pages LIST           page counts of the many-pages rows (1,4,12)
#   --many-browsers LIST   browsers of the many-pages rows (chromium,firefox)
#
# Environment: BUILD_DIR (build), CHROMIUM_PATH (/usr/bin/chromium),
# FIREFOX_PATH (/usr/bin/firefox-esr), BENCH_CPUS (a CPU list for taskset;
# unset: no pinning).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${BENCH_ROUNDS:-3}"
scale="${BENCH_SCALE:-1}"
only=""
build=1
keep=""
browsers="both"
many_pages="1,4,12"
many_browsers="chromium,firefox"
while [ $# -gt 0 ]; do
  case "$1" in
    --browser) browsers="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --scale) scale="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --keep) keep="$2"; shift 2 ;;
    --pages) many_pages="$2"; shift 2 ;;
    --many-browsers) many_browsers="$2"; shift 2 ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

case "$browsers" in
  both) browsers="chromium firefox" ;;
  chromium|firefox) ;;
  *) echo "bench/run.sh: --browser takes chromium, firefox or both, not $browsers" >&2; exit 2 ;;
esac

build_dir="${BUILD_DIR:-build}"
chromium="${CHROMIUM_PATH:-/usr/bin/chromium}"
firefox="${FIREFOX_PATH:-/usr/bin/firefox-esr}"
for b in $browsers; do
  path="$chromium"; variable=CHROMIUM_PATH
  [ "$b" = firefox ] && path="$firefox" && variable=FIREFOX_PATH
  if [ ! -x "$path" ]; then
    echo "bench/run.sh: no $b at $path (set $variable)" >&2
    exit 1
  fi
done

if [ "$build" = 1 ]; then
  if [ ! -f "$build_dir/build.ninja" ] && [ ! -f "$build_dir/Makefile" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build_dir" --target benchmarks
fi
floor="$build_dir/bench/kestrune_bench_floor"
bidi_floor="$build_dir/bench/kestrune_bench_bidi_floor"
core="$build_dir/bench/kestrune_bench_core"
engine="$build_dir/core/engine/engine.js"
addon="$build_dir/kestrune.node"
for f in "$floor" "$bidi_floor" "$core" "$engine" "$addon"; do
  [ -e "$f" ] || { echo "bench/run.sh: $f missing: build the benchmarks first" >&2; exit 1; }
done

out="$(mktemp -d /tmp/kestrune-bench-XXXXXX)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  if [ -n "$keep" ]; then mkdir -p "$keep" && cp -r "$out"/* "$keep"/ 2>/dev/null; fi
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
# The many-pages rows are a table of their own (at the end); the other
# operations go to the three programs of the first tables.
many=1
command_ops="$only"
if [ -n "$only" ]; then
  case ",$only," in *,manypages,*) ;; *) many=0 ;; esac
  command_ops="$(echo ",$only," | sed 's/,manypages,/,/g; s/^,//; s/,$//')"
fi

run_one() {  # browser name round
  local browser="$1" name="$2" round="$3"
  local program=() args=(--url "$url" --scale "$scale")
  [ -n "$command_ops" ] && args+=(--only "$command_ops")
  case "$browser" in
    chromium) args+=(--chromium "$chromium") ;;
    firefox) args+=(--firefox "$firefox") ;;
  esac
  case "$browser $name" in
    "chromium floor") program=("$floor" --engine "$engine") ;;
    "firefox floor") program=("$bidi_floor" --engine "$engine") ;;
    *" core") program=("$core") ;;
    *" kestrune") program=(node bench/js/kestrune_bench.js) ;;
  esac
  echo "$browser round $round: $name" >&2
  mkdir -p "$out/$browser"
  "${pin[@]}" "${program[@]}" "${args[@]}" > "$out/$browser/$name.$round"
}

# Each round starts with the next program, so each one runs first, second and
# third equally often and a machine's drift is spread over every column.
columns=(floor core kestrune)
if [ -z "$only" ] || [ -n "$command_ops" ]; then
for browser in $browsers; do
  for round in $(seq "$rounds"); do
    for i in 0 1 2; do
      run_one "$browser" "${columns[$(((round - 1 + i) % 3))]}" "$round"
    done
  done
done

table() {  # browser
  local browser="$1" version
  case "$browser" in
    chromium) version="$("$chromium" --version 2>/dev/null | head -1), CDP" ;;
    firefox) version="$("$firefox" --version 2>/dev/null | head -1), WebDriver BiDi" ;;
  esac
  echo
  echo "kestrune command path on $browser: $version, node $(node --version), $rounds rounds, scale $scale, $(nproc) CPUs${BENCH_CPUS:+ (pinned to $BENCH_CPUS)}"
  echo "medians over all rounds (minimum in brackets); each ratio = that column's median / the floor's median"
  echo
  cat "$out/$browser"/floor.* "$out/$browser"/core.* "$out/$browser"/kestrune.* | awk '
  # A bare node process reading is the kestrune column of its own row.
  $1 == "sample" && $2 == "rss" && $3 == "node" { $2 = "baseline"; $3 = "kestrune" }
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
  function cell(key, op,   md) {
    md = median(key)
    if (md < 0) return sprintf("%20s", "-")
    return sprintf("%8.1f %s (%7.1f)", md / unit[op], unitname[op], minimum(key) / unit[op])
  }
  function ratio(key, base,   a, b) {
    a = median(key); b = median(base)
    if (a < 0 || b <= 0) return sprintf("%6s", "-")
    return sprintf("%5.2fx", a / b)
  }
  function usage(key,   k) {
    k = un[key]
    if (k == 0) return sprintf("%20s", "-")
    return sprintf("%6.1f us %5.1f + %4.1f", cpu[key] / k, vol[key] / k, invol[key] / k)
  }
  BEGIN {
    count = split("evaluate evalfn burst press click goto screenshot launch rss baseline pss", ops, " ")
    label["evaluate"] = "evaluate 1+1"; label["evalfn"] = "evaluate () => 1 + 1"
    label["burst"] = "evaluate, 1000 events"; label["press"] = "press + release"; label["click"] = "checked click"
    label["goto"] = "goto (load)"; label["screenshot"] = "screenshot png"; label["launch"] = "launch to first page"
    label["rss"] = "client RSS, 10 pages"; label["baseline"] = "bare node RSS"; label["pss"] = "browser PSS, 10 pages"
    for (i = 1; i <= count; i++) { unit[ops[i]] = 1; unitname[ops[i]] = "us" }
    split("goto screenshot launch", ms, " "); for (i in ms) { unit[ms[i]] = 1000; unitname[ms[i]] = "ms" }
    split("rss baseline pss", mb, " "); for (i in mb) { unit[mb[i]] = 1024; unitname[mb[i]] = "MB" }
  }
  END {
    printf "%-22s %20s   %20s %6s   %20s %6s   %20s %6s\n", "operation", "floor", "core in one task", "ratio",
           "core via block_on", "ratio", "kestrune (JS)", "ratio"
    for (i = 1; i <= count; i++) {
      op = ops[i]
      if (n[op " floor"] + n[op " task"] + n[op " thread"] + n[op " kestrune"] == 0) continue
      printf "%-22s %s   %s %s   %s %s   %s %s\n", label[op], cell(op " floor", op),
             cell(op " task", op), ratio(op " task", op " floor"),
             cell(op " thread", op), ratio(op " thread", op " floor"),
             cell(op " kestrune", op), ratio(op " kestrune", op " floor")
    }
    if (n["rss kestrune"] > 0 && n["baseline kestrune"] > 0)
      printf "\nkestrune client RSS above a bare node process: %+.1f MB\n",
             (median("rss kestrune") - median("baseline kestrune")) / 1024
    print ""
    print "client process per operation, all its threads (the browser not counted): CPU time, context switches"
    print "(voluntary + involuntary), averaged over the rounds"
    printf "%-22s %20s   %20s   %20s   %20s\n", "operation", "floor", "core in one task", "core via block_on",
           "kestrune (JS)"
    for (i = 1; i <= count; i++) {
      op = ops[i]
      if (un[op " floor"] + un[op " task"] + un[op " thread"] + un[op " kestrune"] == 0) continue
      printf "%-22s %s   %s   %s   %s\n", label[op], usage(op " floor"), usage(op " task"), usage(op " thread"),
             usage(op " kestrune")
    }
  }'
}

for browser in $browsers; do table "$browser"; done
fi

# ---- the many-pages table -----------------------------------------------------------------
# One browser, N pages each running a loop of an evaluation and a click, all at
# once: the library's JavaScript API (bench/js/many_pages.js) against N floor
# clients on the browser's one connection (bench/floor/many_pages*_floor.cpp).
[ "$many" = 1 ] || exit 0
many_floor_cdp="$build_dir/bench/kestrune_bench_many_pages_floor"
many_floor_bidi="$build_dir/bench/kestrune_bench_many_pages_bidi_floor"
for f in "$many_floor_cdp" "$many_floor_bidi"; do
  [ -e "$f" ] || { echo "bench/run.sh: $f missing: build the benchmarks first" >&2; exit 1; }
done
many_one() {  # browser program round
  local browser="$1" name="$2" round="$3"
  local program=()
  case "$browser:$name" in
    chromium:floor) program=("$many_floor_cdp" --chromium "$chromium" --engine "$engine") ;;
    firefox:floor) program=("$many_floor_bidi" --firefox "$firefox" --engine "$engine") ;;
    *:kestrune) program=(node bench/js/many_pages.js --browser "$browser" --chromium "$chromium" --firefox "$firefox") ;;
  esac
  echo "many pages, $browser, round $round: $name" >&2
  "${pin[@]}" "${program[@]}" --url "$url" --scale "$scale" --pages "$many_pages" |
    sed "s/^\(sample\|usage\) \([^ ]*\) /\1 $browser:\2 /" > "$out/many-$browser-$name.$round"
}
IFS=, read -r -a many_list <<< "$many_browsers"
for browser in "${many_list[@]}"; do
  case "$browser" in
    chromium) ;;
    firefox) [ -x "$firefox" ] || { echo "bench/run.sh: no firefox at $firefox (set FIREFOX_PATH)" >&2; exit 1; } ;;
    *) echo "bench/run.sh: no many-pages rows for $browser" >&2; exit 2 ;;
  esac
  for round in $(seq "$rounds"); do
    # Each round starts with the other program.
    if [ $((round % 2)) = 1 ]; then many_one "$browser" floor "$round"; many_one "$browser" kestrune "$round"
    else many_one "$browser" kestrune "$round"; many_one "$browser" floor "$round"; fi
  done
done

echo
echo "many pages at once: one browser, N pages each running evaluate(() => 1 + 1) and locator('#b').click() in a loop,"
echo "$rounds rounds, scale $scale, $(nproc) CPUs${BENCH_CPUS:+ (pinned to $BENCH_CPUS)}; calls per second of all pages together,"
echo "median of every window of all rounds (lowest in brackets); ratio = floor's median / kestrune's (above 1: slower)"
echo
cat "$out"/many-* | awk '
  $1 == "sample" { key = $2 " " $3; n[key]++; v[key, n[key]] = $4; rows[$2] = 1 }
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
  function cell(key,   md) {
    md = median(key)
    if (md < 0) return sprintf("%22s", "-")
    return sprintf("%8.1f /s (%8.1f)", md, minimum(key))
  }
  function usage(key,   k) {
    k = un[key]
    if (k == 0) return sprintf("%22s", "-")
    return sprintf("%8.1f us %5.1f + %4.1f", cpu[key] / k, vol[key] / k, invol[key] / k)
  }
  END {
    printf "%-20s %22s   %22s %6s   %26s   %26s\n", "browser, pages", "floor", "kestrune (JS)", "ratio",
           "floor CPU/call, switches", "kestrune CPU/call, switches"
    m = 0
    for (r in rows) order[++m] = r
    # chromium before firefox, then by page count
    for (i = 2; i <= m; i++) {
      t = order[i]
      for (j = i - 1; j >= 1; j--) {
        split(order[j], a, ":pages"); split(t, b, ":pages")
        if (a[1] < b[1] || (a[1] == b[1] && a[2] + 0 <= b[2] + 0)) break
        order[j + 1] = order[j]
      }
      order[j + 1] = t
    }
    for (i = 1; i <= m; i++) {
      r = order[i]; split(r, a, ":pages")
      f = median(r " floor"); k = median(r " kestrune")
      ratio = (f > 0 && k > 0) ? sprintf("%5.2fx", f / k) : sprintf("%6s", "-")
      printf "%-20s %s   %s %s   %s   %s\n", a[1] ", " a[2], cell(r " floor"), cell(r " kestrune"), ratio,
             usage(r " floor"), usage(r " kestrune")
    }
  }'
