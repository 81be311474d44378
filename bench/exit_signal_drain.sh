#!/usr/bin/env bash
# How long after the exit-signal file changes a watchdog ends while its analytics
# endpoint on 127.0.0.1 takes every request and never answers: RUNS runs (default 5),
# each a fresh watchdog in a temporary home, the file written once supervision began.
# PLACE "after-look" (the default) writes it right after one of the watcher's
# once-a-second looks, so that the change waits a whole second to be seen: the
# worst case. "random" writes it at a random moment. Prints the seconds from the
# file's own modification time to the moment the watchdog's end was reaped.
#
#   bench/exit_signal_drain.sh [RUNS] [BUILD_DIR] [PLACE]
#       (BUILD_DIR default: build-rel, Release; PLACE: after-look or random)
set -euo pipefail
{
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-5}
build=${2:-build-rel}
place=${3:-after-look}
[[ $runs =~ ^[0-9]+$ && $runs -ge 1 && $place =~ ^(after-look|random)$ ]] || {
  echo "usage: bench/exit_signal_drain.sh [RUNS] [BUILD_DIR] [after-look|random]" >&2
  exit 2
}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORENT_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j4 --target WD-Quorent analytics_sink >/dev/null
watchdog="$root/$build/watchdog_server/WD-Quorent"
sink="$root/$build/tests/support/analytics_sink"

work=$(mktemp -d -t quorent-exit-XXXXXX)
sink_pid=
wd_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [[ -n $wd_pid ]] && kill -KILL "$wd_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  [[ -n $sink_pid ]] && wait "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY BROWSER DISPLAY
unset FAIL_ON_FAULTY_CONFIG
export GITPOD_REPO_ROOT=bench

# The endpoint runs until its standard input closes.
mkfifo "$work/sink-in"
"$sink" --stall "$work/events.txt" <"$work/sink-in" >"$work/sink-out" &
sink_pid=$!
exec 3>"$work/sink-in"
for _ in $(seq 100); do grep -q '^port ' "$work/sink-out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^port /{print $2}' "$work/sink-out")
[[ -n $port ]] || { echo "the analytics endpoint did not start" >&2; exit 1; }

# The watcher is the watchdog's first thread, started before anything else; it
# blocks only in its one-second sleep, so each rise of its count of voluntary
# switches marks the end of a look.
looks_ended=0
read_looks() {
  local key value
  while read -r key value; do
    [[ $key == voluntary_ctxt_switches: ]] && { looks_ended=$value; return 0; }
  done <"$1"
  return 1
}
write_after_a_look() {
  local pid=$1 signal=$2 tid status before
  tid=$(ls "/proc/$pid/task" | sort -n | awk -v main="$pid" '$1 != main { print; exit }')
  status="/proc/$pid/task/$tid/status"
  [[ -n $tid ]] && read_looks "$status" || { echo "the watcher thread of $pid was not found" >&2; return 1; }
  before=$looks_ended
  local until=$((SECONDS + 5))
  while read_looks "$status" && [[ $looks_ended == "$before" ]]; do
    ((SECONDS < until)) || { echo "thread $tid of $pid did not look within 5 s" >&2; return 1; }
  done
  # A builtin, so no process start lies between the look and the change.
  printf x >>"$signal"
}

for run in $(seq "$runs"); do
  home="$work/run$run"
  export HOME="$home/home" XDG_CONFIG_HOME="$home/home/.config" QUORENT_CONFIG_LOCATION="$home/config"
  export QUORENT_DATA_LOCATION="$home/data"
  mkdir -p "$XDG_CONFIG_HOME" "$QUORENT_DATA_LOCATION/Quorent"
  "$watchdog" --notify-url "http://127.0.0.1:$port" --log_to_stderr --log-level debug 2>"$home/err.txt" &
  wd_pid=$!
  # Supervision has begun once the first pass logged its clean-up; a request is then
  # held by the endpoint and more events are queued behind it.
  for _ in $(seq 600); do grep -q 'old monitoring files' "$home/err.txt" 2>/dev/null && break; sleep 0.1; done
  signal="$QUORENT_DATA_LOCATION/Quorent/exit_signal"
  if [[ $place == random ]]; then
    sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
    printf x >>"$signal"
  else
    write_after_a_look "$wd_pid" "$signal"
  fi
  rc=0
  wait "$wd_pid" || rc=$?
  ended=$EPOCHREALTIME
  touched=$(stat -c %.9Y "$signal")
  wd_pid=
  dropped=$(grep -o '[0-9]* queued analytics events dropped' "$home/err.txt" | awk '{print $1}' || true)
  awk -v a="$touched" -v b="$ended" -v rc="$rc" -v d="${dropped:-0}" -v n="$run" \
    'BEGIN { printf "run %d: ended %.3f s after the change, exit code %d, %d queued events dropped\n", n, b - a, rc, d }'
done
exit 0
}
