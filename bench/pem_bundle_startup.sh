#!/usr/bin/env bash
# Start-up time and memory of the watchdog with the largest PEM bundle it accepts,
# of two shapes: distinct roots, and impostors that all bear the subject of the one
# authority the endpoint's certificate comes from. Each is given as `--tls_config
# ca_certs=`, and both so and as `SSL_CERT_FILE` (read and held twice), against a
# bundle of that authority alone.
#
#   bench/pem_bundle_startup.sh [BUILD_DIR] [BUNDLE_BYTES] [RUNS] [RUN_LIMIT_S]
#
# BUILD_DIR is a Release build (default build-rel, configured with
# -DQUORENT_BUILD_BENCH=ON). BUNDLE_BYTES defaults to the bundle cap, 32 MiB; the
# bundles are made at bench time by pem_bundle_maker and end with the certificate of
# the local sink's test authority, so every run verifies a real HTTPS handshake
# against its bundle. Start-up is the time from launch to the first event
# ("wd_start") reaching the sink, which includes reading the bundles, building the
# HTTP client's certificate store and verifying the sink's certificate; memory is the
# process's peak (VmHWM) and resident (VmRSS) size one second later. Prints the
# median of RUNS; a run without an event after RUN_LIMIT_S seconds (default 300)
# counts as that limit, and one that ends without an event as its time to the end
# (with memory 0).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-rel}
bundle_bytes=${2:-$((32 << 20))}
runs=${3:-5}
run_limit_s=${4:-300}
cmake --build "$build" --target WD-Quorent analytics_sink pem_bundle_maker >/dev/null

source bench/bench_env.sh
bench_env_enter quorent-pem
unset SSL_CERT_FILE

bench_sink_start "$build" --tls "$work/sink-ca.pem"
url="https://127.0.0.1:$port"

echo "distinct roots: $("$build/bench/pem_bundle_maker" "$work/distinct.pem" "$bundle_bytes" --last "$work/sink-ca.pem")"
echo "one subject:    $("$build/bench/pem_bundle_maker" "$work/same-subject.pem" "$bundle_bytes" \
  --last "$work/sink-ca.pem" --same-subject)"

# One run: prints "<milliseconds to the first event> <VmHWM kB> <VmRSS kB>".
run_once() {
  local events_before start wd elapsed
  events_before=$(wc -l <"$work/events.jsonl" 2>/dev/null || echo 0)
  start=$(date +%s%N)
  "$@" --notify-url "$url" --log-file-path "$work/logs/watchdog.log" >/dev/null 2>&1 &
  wd=$!
  pids+=("$wd")
  until (($(wc -l <"$work/events.jsonl" 2>/dev/null || echo 0) > events_before)); do
    if ! kill -0 "$wd" 2>/dev/null; then
      # Its run ended with no event sent: the time is to its end, with no memory left to read.
      echo "the watchdog ended before its first event" >&2
      echo "$((($(date +%s%N) - start) / 1000000)) 0 0"
      return
    fi
    (($(date +%s%N) - start < run_limit_s * 1000000000)) || break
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
  printf '%-24s start-up %6s ms   VmHWM %7s kB   VmRSS %7s kB\n' "$name" \
    "$(printf '%s\n' "${results[@]}" | awk '{print $1}' | median)" \
    "$(printf '%s\n' "${results[@]}" | awk '{print $2}' | median)" \
    "$(printf '%s\n' "${results[@]}" | awk '{print $3}' | median)"
}

wd="$build/watchdog_server/WD-Quorent"
report "sink authority alone" "$wd" --tls_config "ca_certs=$work/sink-ca.pem"
for shape in distinct same-subject; do
  bundle="$work/$shape.pem"
  report "$shape: ca_certs" "$wd" --tls_config "ca_certs=$bundle"
  report "$shape: both" env SSL_CERT_FILE="$bundle" "$wd" --tls_config "ca_certs=$bundle"
done
