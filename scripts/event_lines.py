#!/usr/bin/env python3
"""Prints the events an analytics sink recorded, one short line each: the kind, the
process it is about, and the event's own "wd.*" properties (the machine and
configuration properties every event carries are left out).

    scripts/event_lines.py EVENTS_FILE

A heartbeat's aggregates are shown per figure as the largest over the passes since
the previous heartbeat. Lines the sink prefixed with what the request got ("answered ",
"refused ", "stalled ") keep that word in front.
"""

import json
import sys

OUTCOMES = ("answered", "refused", "stalled")
KIND_WIDTH = 14
ID_WIDTH = 18


def text(value):
    """A value as one token: bare when that is unambiguous, else JSON-quoted in
    ASCII, so a process name cannot move the cursor or pass for another field."""
    if isinstance(value, bool) or value is None:
        return json.dumps(value)
    if isinstance(value, float):
        return f"{value:.2f}"
    if isinstance(value, str):
        if value and value.isprintable() and not any(c in value for c in ' "=\\'):
            return value
        return json.dumps(value, ensure_ascii=True)
    if isinstance(value, int):
        return str(value)
    return json.dumps(value, ensure_ascii=True, separators=(",", ":"))


def short_name(key):
    for prefix in ("wd.process.", "wd."):
        if key.startswith(prefix):
            return key[len(prefix):]
    return key


def aggregates(own):
    """wd.agg.NAME.STAT properties as "passes=N NAME=max ...": the largest figure of
    any pass, as the histogram holds it (to its precision, not always the exact one)."""
    figures = {}
    for key, value in own.items():
        name, _, stat = key[len("wd.agg."):].rpartition(".")
        if name:
            figures.setdefault(name, {})[stat] = value
    fields = []
    counts = {f.get("count") for f in figures.values()}
    if len(counts) == 1 and None not in counts:
        fields.append(f"passes={text(counts.pop())}")
    for name, stats in figures.items():
        if "max" in stats:
            fields.append(f"{text(name)}={text(stats['max'])}")
    return fields


def line_for(body):
    try:
        event = json.loads(body)
    except ValueError:
        return f"(not JSON, {len(body)} characters)"
    if not isinstance(event, dict):
        return f"(not an event: {type(event).__name__})"
    kind = text(event["kind"]) if "kind" in event else "(no kind)"
    own = {k: v for k, v in event.items() if isinstance(k, str) and k.startswith("wd.")}
    process = own.pop("wd.process.id", None)
    fields = []
    if "wd.reason" in own:
        fields.append(f"reason={text(own.pop('wd.reason'))}")
    agg = {k: own.pop(k) for k in list(own) if k.startswith("wd.agg.")}
    fields += [f"{text(short_name(k))}={text(v)}" for k, v in own.items()]
    fields += aggregates(agg)
    columns = [kind.ljust(KIND_WIDTH)]
    if process is not None:
        columns.append(text(process).ljust(ID_WIDTH))
    columns.append("  ".join(fields))
    return " ".join(columns).rstrip()


def main(argv):
    if len(argv) != 2:
        print("usage: event_lines.py EVENTS_FILE", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8", errors="replace") as events:
        for raw in events:
            body = raw.rstrip("\n")
            outcome, _, rest = body.partition(" ")
            prefix = ""
            if outcome in OUTCOMES:
                prefix, body = f"{outcome:<9}", rest
            print(prefix + line_for(body))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
