#!/usr/bin/env bash
# System calls per supervised process per steady monitor pass, counted by
# `strace -c -f` over a fixed number of passes, for the pass and for the floor.
#
#   bench/syscalls_per_pass.sh [BUILD_DIR] [PROCESSES] [PASSES]
#
# BUILD_DIR is a Release build with -DQUORENT_BUILD_BENCH=ON (default build-rel).
set -euo pipefail

build=${1:-build-rel}
processes=${2:-100}
passes=${3:-50}
bench="$build/bench/monitor_pass_bench"
[[ -x "$bench" ]] || { echo "no $bench: build it first" >&2; exit 1; }

if ! command -v strace >/dev/null; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get install -y -qq --no-install-recommends strace
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {
  local mode=$1
  coproc probe { exec "$bench" "$mode" "$processes" "$passes"; }
  local line
  read -r line <&"${probe[0]}"
  [[ "$line" == ready ]] || { echo "probe did not start: $line" >&2; exit 1; }
  strace -c -f -p "$probe_PID" -o "$work/$mode.txt" &
  local tracer=$!
  sleep 1
  echo go >&"${probe[1]}"
  read -r line <&"${probe[0]}"
  kill -TERM "$tracer"
  wait "$tracer" || true
  echo end >&"${probe[1]}"
  wait "$probe_PID" || true
  # The summary's last line: "100.00 <seconds> <usecs/call> <calls> [errors] total".
  local calls
  calls=$(awk '$NF == "total" { print $4 }' "$work/$mode.txt")
  awk -v c="$calls" -v n="$processes" -v k="$passes" -v m="$mode" \
    'BEGIN { printf "%-16s %8d calls over %d passes of %d processes: %.2f per process per pass\n", m, c, k, n, c / (k * n) }'
  if [[ -n "${VERBOSE:-}" ]]; then cat "$work/$mode.txt"; fi
}

count --steady-passes
count --floor-passes
