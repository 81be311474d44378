# Sourced by the bench scripts that run the watchdog: a temporary folder that holds
# its home, configuration and data folders (removed on exit, with every process
# started here), and a local analytics sink that records what it sends.

# Sets `work`, `pids` and `monitoring` (the monitoring folder); $1 names the folder.
bench_env_enter() {
  work=$(mktemp -d -t "$1-XXXXXX")
  pids=()
  trap bench_env_leave EXIT
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
  export QUORENT_CONFIG_LOCATION="$work/config" QUORENT_DATA_LOCATION="$work/data"
  monitoring="$QUORENT_CONFIG_LOCATION/Quorent/monitoring"
  mkdir -p "$XDG_CONFIG_HOME" "$QUORENT_DATA_LOCATION" "$monitoring"
}

bench_env_leave() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# Starts the sink of build $1 writing to $work/events.jsonl, with the sink's options
# that follow; sets `port`.
bench_sink_start() {
  mkfifo "$work/sink-in"
  "$1/tests/support/analytics_sink" "${@:2}" "$work/events.jsonl" <"$work/sink-in" >"$work/sink-out" &
  pids+=($!)
  exec 3>"$work/sink-in"
  until grep -q '^port ' "$work/sink-out" 2>/dev/null; do sleep 0.1; done
  port=$(awk '/^port /{print $2}' "$work/sink-out")
}
