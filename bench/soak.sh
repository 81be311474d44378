#!/usr/bin/env bash
# A soak run: the watchdog in its normal settings for MINUTES (default 10) with 200
# supervised helpers that start, touch, go stale and exit at random, an analytics
# endpoint on 127.0.0.1 that answers, refuses and stalls in turn, and a peer that
# rewrites quorent_config.json every few seconds. Prints events published against
# received, the watchdog's descriptors, threads and resident memory over time, and
# the kills; exits non-zero when a check fails.
#
#   bench/soak.sh [MINUTES] [BUILD_DIR]      (BUILD_DIR default: build-soak, Release)
#
# Helpers' names carry their role: "hog" holds 2450 MiB (over the memory limit) and
# "burner" burns two cores (one can fall under the limit on a loaded machine) with
# a file left stale, both until killed; "hogbrief" and
# "burnerbrief" do the same but leave before the grace period ends; "busy" burns a
# core but keeps its file fresh; "idle", "stale" and "quiet" are well-behaved with
# files touched often, never, or every 15-30 s. Only hogs and burners may be killed.
#
# Everything lives in a temporary home that is removed afterwards (kept when a check
# fails, or with SOAK_KEEP=1); every process the script starts is ended by it.
set -euo pipefail
# Read whole before it runs, so editing the file cannot change a run under way.
{
cd "$(dirname "$0")/.."
root=$PWD

minutes=${1:-10}
build=${2:-build-soak}
[[ $minutes =~ ^[0-9]+$ && $minutes -ge 1 ]] || { echo "usage: bench/soak.sh [MINUTES] [BUILD_DIR]" >&2; exit 2; }
helpers=${SOAK_HELPERS:-200}
sample_s=${SOAK_SAMPLE_S:-15}
# Phases of the endpoint; a stall outlasts the client's 30-second limit.
phase_s=20
stall_ms=35000

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORENT_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j4 --target WD-Quorent wd_test_child analytics_sink >/dev/null
watchdog="$root/$build/watchdog_server/WD-Quorent"
child="$root/$build/tests/support/wd_test_child"
sink="$root/$build/tests/support/analytics_sink"

work=$(mktemp -d -t quorent-soak-XXXXXX)
pids=()
slot_pids=()
wd_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  touch "$work/stop" 2>/dev/null || true
  # Slots end their current helper on TERM; helpers also die with their slot.
  for pid in "${slot_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  [[ -n $wd_pid ]] && kill -KILL "$wd_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  wait 2>/dev/null || true
  if [[ $status -ne 0 || -n ${SOAK_KEEP:-} ]]; then
    echo "soak files kept in $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The watchdog, its helpers and the peer see only the temporary home; loopback only.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state" XDG_RUNTIME_DIR="$work/run"
export QUORENT_CONFIG_LOCATION="$work/config" QUORENT_DATA_LOCATION="$work/data" TMPDIR="$work/tmp"
# A new installation would open the welcome page in a browser.
export GITPOD_REPO_ROOT=soak
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY BROWSER DISPLAY
unset FAIL_ON_FAULTY_CONFIG
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
monitoring="$QUORENT_CONFIG_LOCATION/Quorent/monitoring"
config_file="$QUORENT_CONFIG_LOCATION/Quorent/quorent_config.json"
mkdir -p "$monitoring" "$QUORENT_DATA_LOCATION/Quorent" "$work/logs"

# The endpoint runs until its standard input closes. It keeps every connection's
# descriptor until it stops, so it gets the hard limit.
mkfifo "$work/sink-in"
( ulimit -n "$(ulimit -Hn)"; exec "$sink" --cycle "$phase_s" --stall-ms "$stall_ms" "$work/events.txt" ) \
  <"$work/sink-in" >"$work/sink-out" &
pids+=($!)
exec 3>"$work/sink-in"
for _ in $(seq 100); do grep -q '^port ' "$work/sink-out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^port /{print $2}' "$work/sink-out")
[[ -n $port ]] || { echo "the analytics endpoint did not start" >&2; exit 1; }

# One supervised slot: runs helpers one after another until told to stop, and
# records how each ended ("<name> <exit status> <start> <end>").
# Runs in a subshell of its own. Gives up by itself shortly after the window, so a
# script ended by SIGKILL leaves nothing running for long (helpers die with it).
slot() {
  n=$1 seq=0 hp= name= start=0
  trap 'if [[ -n $hp ]]; then kill -KILL "$hp" 2>/dev/null
          echo "$name stopped $start $EPOCHSECONDS" >>"$work/helpers.txt"; fi; exit 0' TERM
  sleep "$((RANDOM % 20)).$((RANDOM % 10))" & wait $!
  while [[ ! -e $work/stop ]] && ((EPOCHSECONDS < deadline + 60)); do
    seq=$((seq + 1))
    case $n in
      0 | 1)
        if ((RANDOM % 10 < 7)); then role=hog; args=(--hold-mb 2450 --touch-ms 1000 --lifetime-s "$longest")
        else role=hogbrief; args=(--hold-mb 2450 --touch-ms 1000 --lifetime-s $((20 + RANDOM % 80))); fi ;;
      2)
        if ((RANDOM % 10 < 7)); then role=burner; args=(--burn 2 --touch-ms 0 --lifetime-s "$longest")
        else role=burnerbrief; args=(--burn 2 --touch-ms 0 --lifetime-s $((20 + RANDOM % 80))); fi ;;
      3) role=busy; args=(--burn 1 --touch-ms 500 --lifetime-s $((60 + RANDOM % 140))) ;;
      *)
        pick=$((RANDOM % 100)) life=$((1 + RANDOM % 240))
        if ((pick < 60)); then role=idle; args=(--touch-ms $((500 + RANDOM % 2500)) --lifetime-s "$life")
        elif ((pick < 85)); then role=stale; args=(--touch-ms 0 --lifetime-s "$life")
        else role=quiet; args=(--touch-ms $((15000 + RANDOM % 15000)) --lifetime-s "$life"); fi ;;
    esac
    name=$(printf '%s_%03d_%04d.exe' "$role" "$n" "$seq")
    start=$EPOCHSECONDS
    "$child" --announce "$monitoring" --name "$name" "${args[@]}" >/dev/null 2>&1 &
    hp=$!
    rc=0
    wait "$hp" || rc=$?
    hp=
    echo "$name $rc $start $EPOCHSECONDS" >>"$work/helpers.txt"
    if ((n == 3)); then sleep $((30 + RANDOM % 30)) & wait $!
    else sleep "$((RANDOM % 5)).$((RANDOM % 10))" & wait $!; fi
  done
}

# The peer: rewrites the configuration every 2-5 s, mostly as a temporary file renamed
# over it, every fifth time in place; records what it wrote and what it could not read.
peer() {
  exec python3 - "$config_file" "$work/stop" "$work/peer.txt" "$((deadline + 60))" <<'PY'
import json, os, random, sys, time
path, stop, record, give_up = sys.argv[1:4] + [int(sys.argv[4])]
writes = renamed = in_place = unreadable = 0
last = None
def save():
    with open(record, "w") as out:
        out.write(json.dumps({"writes": writes, "renamed": renamed, "in_place": in_place,
                              "unreadable": unreadable, "last": last}))
while not os.path.exists(stop) and time.time() < give_up:
    time.sleep(random.uniform(2, 5))
    try:
        with open(path, "rb") as f:
            config = json.loads(f.read())
    except FileNotFoundError:
        continue
    except (ValueError, OSError):
        unreadable += 1
        save()
        continue
    config["num_of_suggestions"] = random.randint(3, 7)
    config["hide_promotional_message"] = not config.get("hide_promotional_message", False)
    config["cloud_whitelist"] = ["soak-%d.example" % random.randint(0, 9)]
    text = json.dumps(config, indent=2) + "\n"
    if random.random() < 0.2:
        with open(path, "r+") as f:
            f.truncate(0)
            f.write(text)
        in_place += 1
    else:
        temporary = path + ".soak-tmp"
        with open(temporary, "w") as f:
            f.write(text)
        os.rename(temporary, path)
        renamed += 1
    writes += 1
    last = {k: config[k] for k in ("num_of_suggestions", "hide_promotional_message", "cloud_whitelist")}
    save()
PY
}

begin=$EPOCHSECONDS
deadline=$((begin + minutes * 60))
# Hogs and burners live until killed, but never far past the window.
longest=$((minutes * 60 + 120))
echo "soak: $minutes min, $helpers helpers, endpoint on 127.0.0.1:$port, files in $work"
"$watchdog" --notify-url "http://127.0.0.1:$port" --log-level trace -l "$work/logs/watchdog.log" \
  -c soak -m source=soak >"$work/watchdog.out" 2>&1 &
wd_pid=$!
for n in $(seq 0 $((helpers - 1))); do slot "$n" & slot_pids+=($!); done
peer & pids+=($!)

# Samples of the watchdog from /proc: seconds, descriptors, threads, resident KiB,
# monitoring files.
while ((EPOCHSECONDS < deadline)); do
  if ! kill -0 "$wd_pid" 2>/dev/null; then echo "the watchdog ended early" >&2; break; fi
  fds=$(find "/proc/$wd_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  threads=$(awk '/^Threads:/{print $2}' "/proc/$wd_pid/status" 2>/dev/null || echo 0)
  rss=$(awk '/^VmRSS:/{print $2}' "/proc/$wd_pid/status" 2>/dev/null || echo 0)
  files=$(find "$monitoring" -mindepth 1 -maxdepth 1 -name '*-*' 2>/dev/null | wc -l)
  echo "$((EPOCHSECONDS - begin)) $fds $threads $rss $files" >>"$work/samples.txt"
  left=$((deadline - EPOCHSECONDS))
  sleep $((left < sample_s ? (left > 0 ? left : 0) : sample_s))
done

# The product's way to end the watchdog; it drains for at most 10 s.
wd_status=none
if kill -0 "$wd_pid" 2>/dev/null; then
  touch "$QUORENT_DATA_LOCATION/Quorent/exit_signal"
  for _ in $(seq 300); do kill -0 "$wd_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$wd_pid" 2>/dev/null; then
    wd_status=hung
    kill -KILL "$wd_pid"
  fi
fi
wd_rc=0
wait "$wd_pid" || wd_rc=$?
[[ $wd_status == hung ]] || wd_status=$wd_rc
wd_pid=
echo "$EPOCHSECONDS" >"$work/stopped_at"
touch "$work/stop"
for pid in "${slot_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "${slot_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
slot_pids=()
exec 3>&-
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
pids=()

python3 - "$work" "$wd_status" "$minutes" <<'PY'
import collections, glob, json, os, re, sys
work, wd_status, minutes = sys.argv[1], sys.argv[2], int(sys.argv[3])
failures = []
def check(ok, text):
    print(("  ok    " if ok else "  FAIL  ") + text)
    if not ok:
        failures.append(text)

# The watchdog's own account, over every log file it wrote (rotated ones included).
logs = sorted(glob.glob(os.path.join(work, "logs", "*")))
attempted = collections.Counter()
failed = collections.Counter()
failed_lines = 0
lag = dropped = 0
kills = []
errors = collections.Counter()
send_re = re.compile(r'\] sending analytics event AnalyticsEvent \{ id: "[^"]*", flush_blocking: \w+, kind: "([^"]*)"')
fail_re = re.compile(r'\] Failed to send analytics event (\S+) with ')
kill_re = re.compile(r'\] killing process (\d+)-(\S+) because (memory|cpu) exceeded: (\S+)')
for name in logs:
    with open(name, encoding="utf-8", errors="replace") as f:
        for line in f:
            if m := send_re.search(line):
                attempted[m.group(1)] += 1
            elif m := fail_re.search(line):
                failed[m.group(1)] += 1
            elif "Failed to send analytics event, maximizing send backoff policy" in line:
                failed_lines += 1
            elif m := re.search(r"fell behind and skipped (\d+) events", line):
                lag += int(m.group(1))
            elif m := re.search(r"exit drain deadline passed: (\d+) queued", line):
                dropped += int(m.group(1))
            elif m := kill_re.search(line):
                kills.append((m.group(2), m.group(3), m.group(4)))
            if line.startswith("ERROR "):
                errors[re.sub(r"\d+", "N", line.split("] ", 2)[-1].strip())[:110]] += 1
rotated = [n for n in logs if not n.endswith("_rCURRENT.log")]

# The endpoint's account.
outcome = collections.Counter()
answered = collections.Counter()
with open(os.path.join(work, "events.txt"), encoding="utf-8", errors="replace") as f:
    for line in f:
        what, _, body = line.partition(" ")
        outcome[what] += 1
        if what == "answered":
            answered[json.loads(body).get("kind", "?")] += 1

# The start event can be sent before the log file exists.
if answered["wd_start"] and not attempted["wd_start"]:
    attempted["wd_start"] = answered["wd_start"]

published = sum(attempted.values()) + lag + dropped
received = sum(answered.values())
refused_or_stalled = outcome["refused"] + outcome["stalled"]
print("\n== analytics events")
print(f"  published {published} (sent {sum(attempted.values())}, skipped by lag {lag}, dropped at exit {dropped})")
print(f"  received {received}; failed sends {sum(failed.values())}; endpoint refused {outcome['refused']}, "
      f"stalled {outcome['stalled']}")
print(f"  difference {published - received} = failed {sum(failed.values())} + lag {lag} + dropped {dropped}")
print("  by kind (sent/failed/received): " + ", ".join(
    f"{k} {attempted[k]}/{failed[k]}/{answered[k]}" for k in sorted(set(attempted) | set(answered))))
mismatched = [k for k in set(attempted) | set(answered) if attempted[k] - failed[k] != answered[k]]
check(not mismatched, "every event sent and not failed was received exactly once, per kind"
      + (f" (off: {sorted(mismatched)})" if mismatched else ""))
check(failed_lines == sum(failed.values()), f"each failed send logged once ({failed_lines} error lines)")
check(sum(failed.values()) <= refused_or_stalled,
      f"every failed send was refused or stalled by the endpoint ({sum(failed.values())} <= {refused_or_stalled})")
check(outcome["refused"] > 0 and outcome["stalled"] > 0 and received > 0,
      "the endpoint answered, refused and stalled during the run")
check(not rotated or any(n.endswith("_r00000.log") for n in rotated), "no log file was rotated away")

# Resources over time.
samples = []
with open(os.path.join(work, "samples.txt")) as f:
    for line in f:
        t, fds, threads, rss, files = (int(x) for x in line.split())
        samples.append((t, fds, threads, rss, files))
print("\n== the watchdog over time (seconds, descriptors, threads, resident MiB, monitoring files)")
for t, fds, threads, rss, files in samples:
    print(f"  {t:5d} {fds:5d} {threads:4d} {rss / 1024:7.1f} {files:5d}")
third = max(1, len(samples) // 3)
early = samples[third // 2:third] or samples[:1]
late = samples[-third:]
def peak(rows, i):
    return max(r[i] for r in rows)
check(peak(late, 1) <= peak(early, 1) + max(16, peak(early, 1) // 10),
      f"descriptors flat (early peak {peak(early, 1)}, late peak {peak(late, 1)})")
check(peak(late, 2) <= peak(early, 2) + 2, f"threads flat (early peak {peak(early, 2)}, late peak {peak(late, 2)})")
check(peak(late, 3) <= peak(early, 3) + max(2048, peak(early, 3) // 10),
      f"resident memory flat (early peak {peak(early, 3) / 1024:.1f} MiB, late peak {peak(late, 3) / 1024:.1f} MiB)")

# Kills, judged by the helpers' roles.
ends = []
with open(os.path.join(work, "helpers.txt")) as f:
    for line in f:
        name, rc, start, end = line.split()
        ends.append((name, rc, int(start), int(end)))
stopped_at = int(open(os.path.join(work, "stopped_at")).read())
role = lambda name: name.split("_")[0]
killed = {name: reason for name, reason, _ in kills}
expected_reason = {"hog": "memory", "hogbrief": "memory", "burner": "cpu", "burnerbrief": "cpu"}
wrong = [(n, r) for n, r in killed.items() if expected_reason.get(role(n)) != r]
by_role = collections.Counter(role(n) for n, *_ in ends)
killed_by_role = collections.Counter(role(n) for n in killed)
print("\n== helpers and kills")
print("  helpers run: " + ", ".join(f"{r} {c}" for r, c in sorted(by_role.items())) + f" (total {len(ends)})")
print("  killed by the watchdog: " + (", ".join(f"{r} {c}" for r, c in sorted(killed_by_role.items())) or "none"))
for name, reason, figure in kills:
    print(f"    {name}: {reason} {figure}")
check(not wrong, f"wrong kills: {len(wrong)}" + (f" {wrong[:5]}" if wrong else ""))
# A SIGKILL (status 137) the watchdog did not announce came from elsewhere (the
# kernel's out-of-memory killer, say); the script's own stop comes after stopped_at.
unannounced = [n for n, rc, _, end in ends if rc == "137" and n not in killed and end < stopped_at - 1]
check(not unannounced, f"every helper ended by SIGKILL was killed by the watchdog ({len(unannounced)} others)")
# Hogs are killed at the first pass after the 120-s grace; burners once their average
# over 15 passes passes 0.9 cores, which a loaded machine can delay.
missed = [n for n, rc, start, end in ends if n not in killed and
          ((role(n) == "hog" and end - start > 180) or (role(n) == "burner" and end - start > 300))]
check(not missed, f"over-limit helpers left alive past their limit: {len(missed)}" + (f" {missed[:5]}" if missed else ""))
check(killed_by_role["hog"] > 0 and killed_by_role["burner"] > 0 or minutes < 5,
      "at least one hog and one burner were killed")

print("\n== the peer's configuration writes")
peer = json.load(open(os.path.join(work, "peer.txt")))
print(f"  {peer['writes']} writes ({peer['renamed']} renamed over, {peer['in_place']} in place); "
      f"unreadable reads {peer['unreadable']}")
check(peer["writes"] > 0 and peer["unreadable"] == 0, "the peer wrote and always read a whole configuration")
config_path = os.path.join(work, "config", "Quorent", "quorent_config.json")
try:
    final = json.load(open(config_path))
    kept = all(final.get(k) == v for k, v in peer["last"].items())
except ValueError:
    kept = False
check(kept, "the configuration file holds the peer's last write")

print("\n== the watchdog")
print(f"  exit status {wd_status}")
check(wd_status == "101", "ran the whole window and left through the exit signal (status 101)")
if errors:
    print("  error lines (digits shown as N):")
    for text, count in errors.most_common(8):
        print(f"    {count:6d}  {text}")

print("\nsoak " + ("passed" if not failures else f"FAILED: {len(failures)} check(s)"))
sys.exit(1 if failures else 0)
PY
exit
}
