#!/usr/bin/env bash
# Memory and processor time of the watchdog itself around the largest configuration
# files it accepts: for each shape, the peak (VmHWM), the resident memory (VmRSS) and
# the processor time of the real binary when it starts on such a file, and when its
# watcher re-reads such a file saved under it; beside the same figures of a normal
# start. Every memory figure is in MB of 1,000,000 bytes.
#
#   bench/config_memory.sh [BUILD_DIR] [SETTLE_SECONDS]
#   SHAPES="whitelist masks" bench/config_memory.sh    only the shapes named
#   ALTERNATE_SECONDS=60 bench/config_memory.sh        a longer alternating run (default 30)
#   ALTERNATE="status masks" SHAPES=alternate bench/config_memory.sh
#                                                      one alternating case, of two other shapes
#
# BUILD_DIR is a Release build (default build-rel) with the targets WD-Quorent and
# wd_test_child. Every run lives in its own temporary world (configuration, data,
# HOME and XDG folders); one idle announced helper keeps the watchdog from leaving
# on idle; events go to a closed port on 127.0.0.1.
#
# Shapes, each a file of just under 1 MiB (the largest accepted):
#   strings  ["","",...]          empties  [[],[],...]        zeros  [0,0,...]
#   keys     {"unknown_0000000":0,...} (an object of unknown keys, not a record)
#   nested   {"x":["","",...]}    (one unknown key holding the strings)
#   inner    {"onboarding":{"skipped_login":false,"completed":false,"unknown_0000000":0,...}}
#            (a record whose member record holds the unknown keys)
# and long lists under known keys, which the record holds:
#   whitelist {"cloud_whitelist":["","",...]}
#   clients   {"inline_suggestions_mode_clients":{"clients":["","",...]}}
#   masks     {"exclude_file_masks":{"masks":[["","","",""],...]}}
#   status    {"semantic_status":{"s0000000":"",...}}
#   short     {"semantic_status":{"   ":"","  !":"",...}} (keys of three characters)
# known keys holding values of another kind, which the load refuses (and at start
# diagnoses):
#   map-texts  {"semantic_status":["","",...]}
#   map-lists  {"semantic_status":[[],[],...]}
#   map-wrong  {"semantic_status":{"s0000000":0,...}}
#   text-list  {"version":["","",...]}
#   masks-0    {"exclude_file_masks":{"masks":[0,0,...]}}
# faulty files, which the diagnosis at start mends by removing the member of the
# wrong kind, one member a line:
#   faulty     {"cloud_whitelist": 0, "x": ["","",...]}
#   faulty-deep {"cloud_whitelist": 0, "x": [[[...[0,0,...]...]]]} (lists 120 deep)
# and faulty files of six such members, so that the diagnosis spends its budget of
# five rewrites, beside "x" holding (depths count the containers of "x", the file's
# own object is one more; 126 is as deep as the reader goes):
#   six-flat      [0,0,...]                       six-lists   lists 125 deep around zeros
#   six-objects   {"x":{"x":...[0,0,...]...}} (objects 125 deep around zeros)
#   six-objects60 the same 60 deep                six-keys    objects 125 deep, the last of unknown keys
#   six-strings   objects 125 deep around ["","",...]
#   six-escapes   objects 125 deep around ["\n","\n",...]
#   six-long      objects 125 deep around one string of one escape
#   six-u0041     objects 125 deep around one string of \u0041 escapes
#   six-flat-long one string of one escape, not nested
# Processor time is the process's own (user and system) in seconds: at start, up to
# the moment it has settled; at a re-read, what the save cost beyond an idle spell of
# the same length.
# and last the alternating cases: started on the whitelist file, a peer saves the
# clients and the whitelist files in turn every 250 ms, then likewise the map-texts
# and the whitelist files (or only the two shapes ALTERNATE names, started on the
# first), each save a rename over the file, while events flow: a helper that lives
# two seconds is announced every second, so each monitor pass sends "wd_watch",
# "wd_error" and "wd_unwatch" events.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-rel}
settle=${2:-6}
limit=$((1024 * 1024))
cmake --build "$build" --target WD-Quorent wd_test_child >/dev/null

root=$(mktemp -d -t quorent-config-memory-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

# Port 9 on loopback with nothing listening: every send fails at once.
notify_url="http://127.0.0.1:9"

write_shape() {  # shape file
  python3 - "$1" "$2" "$limit" <<'PY'
import sys
shape, path, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
if shape == "short":
    # The densest map: distinct keys of three printable characters, nine bytes an entry.
    import itertools
    printable = [chr(c) for c in range(0x20, 0x7F) if chr(c) not in '"\\']
    head, tail = '{"semantic_status":{', "}}"
    parts, size = [], len(head) + len(tail) - 1
    for key in itertools.product(printable, repeat=3):
        member = '"%s":""' % "".join(key)
        if size + len(member) + 1 > limit:
            break
        parts.append(member)
        size += len(member) + 1
    text = head + ",".join(parts) + tail
elif shape.startswith("six-"):
    wrong = ["cloud_whitelist", "version", "hide_promotional_message", "ignore_all_lsp", "enable_telemetry", "rlhf"]
    head = "{\n" + "".join('  "%s": 0,\n' % key for key in wrong) + '  "x": '
    tail = "\n}"
    kind = shape[4:]
    levels = {"flat": 0, "flat-long": 0, "objects60": 60, "lists": 125, "keys": 124}.get(kind, 125)
    if kind == "lists":
        head, tail = head + "[" * levels, "]" * levels + tail
    else:
        head, tail = head + '{"x":' * levels, "}" * levels + tail
    room = limit - len(head) - len(tail)
    if kind in ("long", "flat-long"):
        body = '"' + "a" * (room // 2 - 1) + "\\n" + "a" * (room - room // 2 - 3) + '"'
    elif kind == "u0041":
        body = '"' + "\\u0041" * ((room - 2) // 6) + '"'
    elif kind == "keys":
        parts, size, i = [], 2, 0
        while size + 13 <= room:
            parts.append('"k%07d":0' % i)
            size += 12 if i == 0 else 13
            i += 1
        body = "{" + ",".join(parts) + "}"
    else:
        element = {"strings": '""', "escapes": '"\\n"'}.get(kind, "0")
        count = (room - 2 + 1) // (len(element) + 1)
        body = "[" + ",".join([element] * count) + "]"
    text = head + body + tail
elif shape in ("keys", "inner", "status", "map-wrong"):
    head, tail = {"keys": ("{", "}"), "inner": ('{"onboarding":{"skipped_login":false,"completed":false,', "}}"),
                  "status": ('{"semantic_status":{', "}}"), "map-wrong": ('{"semantic_status":{', "}}")}[shape]
    form = {"status": '"s%07d":""', "map-wrong": '"s%07d":0'}.get(shape, '"unknown_%07d":0')
    parts, size, i = [], len(head) + len(tail) - 1, 0
    while True:
        member = form % i
        if size + len(member) + 1 > limit:
            break
        parts.append(member)
        size += len(member) + 1
        i += 1
    text = head + ",".join(parts) + tail
else:
    element = {"strings": '""', "empties": "[]", "zeros": "0", "nested": '""', "whitelist": '""', "clients": '""',
               "masks": '["","","",""]', "map-texts": '""', "map-lists": "[]", "text-list": '""', "masks-0": "0",
               "faulty": '""', "faulty-deep": "0"}[shape]
    faulty = '{\n  "cloud_whitelist": 0,\n  "x": '
    head, tail = {"nested": ('{"x":[', "]}"), "whitelist": ('{"cloud_whitelist":[', "]}"),
                  "clients": ('{"inline_suggestions_mode_clients":{"clients":[', "]}}"),
                  "masks": ('{"exclude_file_masks":{"masks":[', "]}}"),
                  "map-texts": ('{"semantic_status":[', "]}"), "map-lists": ('{"semantic_status":[', "]}"),
                  "text-list": ('{"version":[', "]}"), "masks-0": ('{"exclude_file_masks":{"masks":[', "]}}"),
                  "faulty": (faulty + "[", "]\n}"),
                  "faulty-deep": (faulty + "[" * 120, "]" * 120 + "\n}")}.get(shape, ("[", "]"))
    count = (limit - len(head) - len(tail) + 1) // (len(element) + 1)
    text = head + ",".join([element] * count) + tail
assert len(text) <= limit, len(text)
with open(path + ".tmp", "w") as out:
    out.write(text)
PY
  mv "$2.tmp" "$2"
}

status_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k * 1024 / 1000000 }'; }

# A fresh world: sets world, config_file and starts one announced helper.
new_world() {
  world=$(mktemp -d "$root/world-XXXXXX")
  export HOME="$world/home" XDG_CONFIG_HOME="$world/home/.config" XDG_DATA_HOME="$world/home/.local/share"
  export XDG_CACHE_HOME="$world/home/.cache" XDG_STATE_HOME="$world/home/.local/state"
  export QUORENT_CONFIG_LOCATION="$world/config" QUORENT_DATA_LOCATION="$world/data"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$QUORENT_DATA_LOCATION" "$QUORENT_CONFIG_LOCATION/Quorent/monitoring"
  config_file="$QUORENT_CONFIG_LOCATION/Quorent/quorent_config.json"
  "$build/tests/support/wd_test_child" --announce "$QUORENT_CONFIG_LOCATION/Quorent/monitoring" \
    --touch-ms 4000 >/dev/null &
  pids+=($!)
}

start_watchdog() {
  "$build/watchdog_server/WD-Quorent" --notify-url "$notify_url" --log-file-path "$world/logs/watchdog.log" \
    >/dev/null 2>&1 &
  wd=$!
  pids+=("$wd")
}

stop_watchdog() {
  kill "$wd" 2>/dev/null || true
  wait "$wd" 2>/dev/null || true
}

# Prints: peak MB, resident MB.
figures() { echo "$(mb "$(status_kib "$wd" VmHWM)") $(mb "$(status_kib "$wd" VmRSS)")"; }

# Processor seconds the watchdog has used so far, user and system, of all its threads.
cpu_s() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); split($0, f, " "); printf "%.2f", (f[12] + f[13]) / tick }' \
    "/proc/$1/stat"
}
now_s() { date +%s.%N; }

# Sleeps the settling time, then until a second passes in which the watchdog used
# under 0.05 s of processor time (a diagnosis may take longer than the settling time).
settle_down() {
  sleep "$settle"
  local before after
  after=$(cpu_s "$wd")
  for _ in $(seq 300); do
    before=$after
    sleep 1
    after=$(cpu_s "$wd")
    awk -v a="$after" -v b="$before" 'BEGIN { exit !(a - b < 0.05) }' && return
  done
}

printf '%-13s %9s | %-30s | %-30s\n' "shape" "bytes" "at start: peak, after, CPU" "re-read: peak, after, CPU"
printf '%-13s %9s | %-30s | %-30s\n' "" "" "(MB of 1,000,000 bytes; s)" ""
new_world
start_watchdog
settle_down
read -r base_peak base_rss < <(figures)
base_cpu=$(cpu_s "$wd")
stop_watchdog
printf '%-13s %9s | %8s MB %8s MB %6s s | %8s\n' "normal" "-" "$base_peak" "$base_rss" "$base_cpu" "-"

for shape in ${SHAPES-strings empties zeros keys nested inner whitelist clients masks status short map-texts map-lists \
  map-wrong text-list masks-0 faulty faulty-deep six-flat six-objects six-objects60 six-lists six-keys six-strings \
  six-escapes six-long six-u0041 six-flat-long}; do
  [[ "$shape" == alternate ]] && continue
  new_world
  mkdir -p "$(dirname "$config_file")"
  write_shape "$shape" "$config_file"
  bytes=$(stat -c %s "$config_file")
  start_watchdog
  settle_down
  read -r start_peak start_rss < <(figures)
  start_cpu=$(cpu_s "$wd")
  stop_watchdog

  new_world
  start_watchdog
  settle_down
  write_shape "$shape" "$root/$shape.json"
  # What an idle spell costs, taken off the re-read's figure.
  idle_from=$(now_s) idle_cpu=$(cpu_s "$wd")
  sleep "$settle"
  saved_at=$(now_s) saved_cpu=$(cpu_s "$wd")
  mv "$root/$shape.json" "$config_file"
  settle_down
  reread_cpu=$(awk -v c0="$idle_cpu" -v c1="$saved_cpu" -v c2="$(cpu_s "$wd")" -v t0="$idle_from" -v t1="$saved_at" \
    -v t2="$(now_s)" 'BEGIN { idle = (c1 - c0) / (t1 - t0); v = c2 - c1 - idle * (t2 - t1); printf "%.2f", v < 0 ? 0 : v }')
  read -r reread_peak reread_rss < <(figures)
  stop_watchdog
  printf '%-13s %9s | %8s MB %8s MB %6s s | %8s MB %8s MB %6s s\n' "$shape" "$bytes" "$start_peak" "$start_rss" \
    "$start_cpu" "$reread_peak" "$reread_rss" "$reread_cpu"
done

alternate() {  # first second
  local first=$1 second=$2
  new_world
  mkdir -p "$(dirname "$config_file")"
  write_shape "$first" "$root/first.json"
  write_shape "$second" "$root/second.json"
  cp "$root/first.json" "$config_file"
  start_watchdog
  sleep "$settle"
  read -r start_peak start_rss < <(figures)
  monitoring="$QUORENT_CONFIG_LOCATION/Quorent/monitoring"
  end=$((SECONDS + ${ALTERNATE_SECONDS:-30}))
  saves=0
  while ((SECONDS < end)); do
    if ((saves % 4 == 0)); then
      "$build/tests/support/wd_test_child" --announce "$monitoring" --lifetime-s 2 >/dev/null &
      pids+=($!)
    fi
    if ((saves % 2 == 0)); then save=second; else save=first; fi
    cp "$root/$save.json" "$config_file.save"
    mv "$config_file.save" "$config_file"
    saves=$((saves + 1))
    sleep 0.25
  done
  sleep "$settle"
  read -r reread_peak reread_rss < <(figures)
  stop_watchdog
  printf '%-13s %9s | %8s MB %8s MB %8s | %8s MB %8s MB %8s   (%s and %s, %d saves)\n' "alternate" \
    "$(stat -c %s "$root/second.json")" "$start_peak" "$start_rss" "-" "$reread_peak" "$reread_rss" "-" "$first" \
    "$second" "$saves"
}

if [[ -z "${SHAPES:-}" || " $SHAPES " == *" alternate "* ]]; then
  if [[ -n "${ALTERNATE:-}" ]]; then
    read -r first second < <(echo "$ALTERNATE")
    alternate "$first" "$second"
  else
    alternate whitelist clients
    alternate whitelist map-texts
  fi
fi
