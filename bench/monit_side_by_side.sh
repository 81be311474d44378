#!/usr/bin/env bash
# The watchdog and monit side by side over the same idle announced helpers, for the
# same window: processor time per cycle (per thread, from /proc/<pid>/task/*/schedstat),
# wake-ups per second (context switches of every thread, from /proc/<pid>/task/*/status),
# and steady memory of each: private dirty and proportional (from smaps_rollup) and
# resident; and their ratios.
#
#   bench/monit_side_by_side.sh [BUILD_DIR] [HELPERS] [WINDOW_SECONDS]
#
# BUILD_DIR is a Release build (default build-rel) with the targets WD-Quorent,
# wd_test_child and analytics_sink. monit comes from the Debian archive when missing.
# The watchdog runs with its normal settings (a pass every 8 seconds), monit with an
# 8-second cycle and one `check process` per helper. Everything lives in a temporary
# folder; events go to a local sink on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-rel}
helpers=${2:-100}
window=${3:-80}
warmup=20
cycle=8

if ! command -v monit >/dev/null; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -qq --no-install-recommends monit >/dev/null
fi
cmake --build "$build" --target WD-Quorent wd_test_child analytics_sink >/dev/null

source bench/bench_env.sh
bench_env_enter quorent-monit
mkdir -p "$work/pids"
bench_sink_start "$build"

# Idle helpers that touch their monitoring files every 4 seconds, as the product does.
cat >"$work/monitrc" <<MONITRC
set daemon $cycle
set logfile $work/monit.log
set pidfile $work/monit.pid
set idfile $work/monit.id
set statefile $work/monit.state
MONITRC
for i in $(seq 1 "$helpers"); do
  "$build/tests/support/wd_test_child" --announce "$monitoring" --touch-ms 4000 >/dev/null &
  pid=$!
  pids+=("$pid")
  echo "$pid" >"$work/pids/h$i.pid"
  echo "check process h$i with pidfile $work/pids/h$i.pid" >>"$work/monitrc"
done
chmod 600 "$work/monitrc"
sleep 1

"$build/watchdog_server/WD-Quorent" --notify-url "http://127.0.0.1:$port" \
  --log-file-path "$work/logs/watchdog.log" >/dev/null 2>&1 &
wd=$!
pids+=("$wd")
monit -I -c "$work/monitrc" >/dev/null 2>&1 &
mon=$!
pids+=("$mon")

# Processor time of every thread of a process, in nanoseconds; with "main", of its
# main thread only.
cpu_ns() {
  local pid=$1 which=${2:-all}
  if [[ $which == main ]]; then
    awk '{ print $1 }' "/proc/$pid/task/$pid/schedstat"
  else
    cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'
  fi
}
# Voluntary and involuntary context switches of every thread: each is one wake-up.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { printf "%d\n", s }'
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
rollup_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/smaps_rollup"; }

echo "helpers: $helpers; warm-up ${warmup}s; window ${window}s ($((window / cycle)) cycles of ${cycle}s)"
sleep "$warmup"
wd_all0=$(cpu_ns "$wd"); wd_main0=$(cpu_ns "$wd" main); mon0=$(cpu_ns "$mon")
wd_sw0=$(switches "$wd"); mon_sw0=$(switches "$mon")
sleep "$window"
wd_all1=$(cpu_ns "$wd"); wd_main1=$(cpu_ns "$wd" main); mon1=$(cpu_ns "$mon")
wd_sw1=$(switches "$wd"); mon_sw1=$(switches "$mon")
wd_rss=$(rss_kib "$wd"); mon_rss=$(rss_kib "$mon")
wd_dirty=$(rollup_kib "$wd" Private_Dirty); mon_dirty=$(rollup_kib "$mon" Private_Dirty)
wd_pss=$(rollup_kib "$wd" Pss); mon_pss=$(rollup_kib "$mon" Pss)
kill -0 "$wd" 2>/dev/null || { echo "the watchdog ended early" >&2; exit 1; }

cycles=$((window / cycle))
awk -v wa=$((wd_all1 - wd_all0)) -v wm=$((wd_main1 - wd_main0)) -v m=$((mon1 - mon0)) \
    -v c="$cycles" -v wr="$wd_rss" -v mr="$mon_rss" -v wd="$wd_dirty" -v md="$mon_dirty" \
    -v wp="$wd_pss" -v mp="$mon_pss" -v ws=$((wd_sw1 - wd_sw0)) -v ms=$((mon_sw1 - mon_sw0)) \
    -v w="$window" 'BEGIN {
  printf "%-36s %10s %10s %8s\n", "", "watchdog", "monit", "ratio"
  printf "%-36s %10.3f %10.3f %8.3f\n", "processor ms per cycle (all threads)", wa / c / 1e6, m / c / 1e6, wa / m
  printf "%-36s %10.3f %10s %8.3f\n", "processor ms per pass (main thread)", wm / c / 1e6, "", wm / m
  printf "%-36s %10.2f %10.2f %8.3f\n", "wake-ups per second (all threads)", ws / w, ms / w, (ms > 0 ? ws / ms : 0)
  printf "%-36s %10d %10d %8.3f\n", "private dirty KiB (steady)", wd, md, wd / md
  printf "%-36s %10d %10d %8.3f\n", "proportional KiB (steady)", wp, mp, wp / mp
  printf "%-36s %10d %10d %8.3f\n", "resident KiB (steady)", wr, mr, wr / mr
}'
if [[ -n "${VERBOSE:-}" ]]; then
  echo "== watchdog /proc/$wd/smaps_rollup"; cat "/proc/$wd/smaps_rollup"
  echo "== watchdog threads"; ls "/proc/$wd/task" | wc -l
  for side in "watchdog $wd" "monit $mon"; do
    set -- $side
    echo "== $1: private dirty KiB per mapping"
    awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anonymous]" : $6) }
         /^Private_Dirty:/ { kib[name] += $2 }
         END { for (n in kib) if (kib[n] > 0) printf "%8d %s\n", kib[n], n }' "/proc/$2/smaps" | sort -rn
  done
fi
