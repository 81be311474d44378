#!/usr/bin/env bash
# One, two and three watchdogs started together against a peer saving the
# configuration in a tight loop, a distinct value each save: by rename, in place
# with truncation, and in place written over then cut to length. How many trials
# lost the peer's last complete save, changed an unknown key or left a temporary
# entry in the configuration folder (bench/concurrent_write_back_probe.cpp tells
# how).
#
#   bench/concurrent_write_back.sh [BUILD_DIR] [TRIALS] [WD-QUORENT]
#
# BUILD_DIR is a Release build (default build-rel) configured with
# -DQUORENT_BUILD_BENCH=ON; TRIALS per peer and count of watchdogs (default 300).
# The watchdog is the build's own unless another binary is named (an older
# build, to compare). Exits non-zero when any trial lost something.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-rel}
trials=${2:-300}
cmake --build "$build" --target WD-Quorent concurrent_write_back_probe >/dev/null
watchdog=${3:-$build/watchdog_server/WD-Quorent}

status=0
for peer in rename truncate cut; do
  for watchdogs in 1 2 3; do
    "$build/bench/concurrent_write_back_probe" "$watchdog" "$watchdogs" "$trials" "$peer" || status=1
  done
done
exit "$status"
