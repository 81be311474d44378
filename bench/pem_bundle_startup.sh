#!/usr/bin/env bash
# Start-up time and memory of the watchdog with the largest PEM bundle it accepts,
# given as `--tls_config ca_certs=`, and given both so and as `SSL_CERT_FILE` (read
# and held twice), against a run without a bundle.
#
#   bench/pem_bundle_startup.sh [BUILD_DIR] [BUNDLE_BYTES] [RUNS]
#
# BUILD_DIR is a Release build (default build-rel, configured with
# -DQUORENT_BUILD_BENCH=ON). BUNDLE_BYTES defaults to the bundle cap, 32 MiB; the
# bundle is made at bench time by pem_bundle_maker. Start-up is the time from launch
# to the first event ("wd_start") reaching a local sink, which includes reading the
# bundles and building the HTTP client's certificate store; memory is the process's
# peak (VmHWM) and resident (VmRSS) size one second later. Prints the median of RUNS.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-rel}
bundle_bytes=${2:-$((32 << 20))}
runs=${3:-5}
cmake --build "$build" --target WD-Quorent analytics_sink pem_bundle_maker >/dev/null

source bench/bench_env.sh
bench_env_enter quorent-pem
unset SSL_CERT_FILE

echo "bundle: $("$build/bench/pem_bundle_maker" "$work/bundle.pem" "$bundle_bytes")"

bench_sink_start "$build"

# One run: prints "<milliseconds to the first event> <VmHWM kB> <VmRSS kB>".
run_once() {
  local events_before start wd elapsed
  events_before=$(wc -l <"$work/events.jsonl" 2>/dev/null || echo 0)
  start=$(date +%s%N)
  "$@" --notify-url "http://127.0.0.1:$port" --log-file-path "$work/logs/watchdog.log" >/dev/null 2>&1 &
  wd=$!
  pids+=("$wd")
  until (($(wc -l <"$work/events.jsonl" 2>/dev/null || echo 0) > events_before)); do
    kill -0 "$wd" 2>/dev/null || { echo "the watchdog ended before its first event" >&2; exit 1; }
    sleep 0.005
  done
  elapsed=$((($(date +%s%N) - start) / 1000000))
  sleep 1
  echo "$elapsed $(awk '/^VmHWM/{print $2}' "/proc/$wd/status") $(awk '/^VmRSS/{print $2}' "/proc/$wd/status")"
  kill "$wd"
  wait "$wd" 2>/dev/null || true
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR + 1) / 2)]}'; }

report() {
  local name=$1
  shift
  local results=()
  for _ in $(seq 1 "$runs"); do results+=("$(run_once "$@")"); done
  printf '%-12s start-up %5s ms   VmHWM %7s kB   VmRSS %7s kB\n' "$name" \
    "$(printf '%s\n' "${results[@]}" | awk '{print $1}' | median)" \
    "$(printf '%s\n' "${results[@]}" | awk '{print $2}' | median)" \
    "$(printf '%s\n' "${results[@]}" | awk '{print $3}' | median)"
}

report "no bundle" "$build/watchdog_server/WD-Quorent"
report "ca_certs" "$build/watchdog_server/WD-Quorent" --tls_config "ca_certs=$work/bundle.pem"
report "both" env SSL_CERT_FILE="$work/bundle.pem" \
  "$build/watchdog_server/WD-Quorent" --tls_config "ca_certs=$work/bundle.pem"
