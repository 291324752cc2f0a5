#!/usr/bin/env python3
"""Figures of bench/flashrun/turn.sh.

  turn_report.py line <out> <name>                                one run's line
  turn_report.py report <out> "<styles>" "<blocks>" "<kinds>" <rounds>
  turn_report.py trace <trace file> <block size>                  one trace's breakdown
"""
import json
import os
import statistics
import sys

LINE_RATE = 11520.0  # bytes per second, 8N1 at 115200 baud
BYTE_US = 1e6 / LINE_RATE
# Trace points, as in brennix/link/win32/turn_trace.h.
SEND, ISSUED, WDONE, RDONE, NOTIFY, EVSET, WAKE = range(1, 8)
STAGES = [
    ("write", "block to the write queue -> last byte handed to the port"),
    ("line", "last byte handed -> reply's read done, less the wire time of block and reply"),
    ("notify", "read done (reader thread) -> WM_PORT_NOTIFY handled"),
    ("event", "WM_PORT_NOTIFY handled -> data event set"),
    ("wake", "data event set -> worker awake"),
    ("next", "worker awake -> next block to the write queue"),
    ("issue", "next block to the write queue -> its WriteFile started (writer thread)"),
    ("host", "reply's read done -> next WriteFile started (notify+event+wake+next+issue)"),
]


def images(out, name):
    path = os.path.join(out, name + ".jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(l) for l in f if l.startswith('{"image":')]


def load(out, name):
    try:
        with open(os.path.join(out, "load-%s.txt" % name)) as f:
            return " to ".join(l.split()[0] for l in f if l.strip())
    except OSError:
        return "?"


def trace(path, block):
    """Per-block stage times in microseconds, from one trace file (several dumps appended)."""
    recs, freq = [], None
    try:
        with open(path) as f:
            for line in f:
                p = line.split()
                if p[0] == "freq":
                    freq = int(p[1])
                elif freq:
                    recs.append((int(p[2]) * 1e6 / freq, int(p[0]), int(p[1])))
    except OSError:
        return {}
    recs.sort()
    frame = block + 5
    wire = (frame + 1) * BYTE_US
    stages = {k: [] for k, _ in STAGES}
    sends = [i for i, r in enumerate(recs) if r[1] == SEND and r[2] == frame]

    def first(after, point, limit=None):
        for j in range(after + 1, limit if limit is not None else len(recs)):
            if recs[j][1] == point:
                return j
        return None

    for i in sends:
        rd = first(i, RDONE)
        if rd is None:
            continue
        wds = [j for j in range(i + 1, rd) if recs[j][1] == WDONE]
        nt = first(rd, NOTIFY)
        ev = first(nt, EVSET) if nt is not None else None
        # The worker may wake before the owner's thread has marked its SetEvent: the wake is
        # the first after the notification.
        wk = first(nt, WAKE) if ev is not None else None
        nx = first(max(wk, ev), SEND) if wk is not None else None
        iss = first(nx, ISSUED) if nx is not None else None
        if not wds or iss is None:
            continue
        t = lambda j: recs[j][0]
        wd = wds[-1]
        stages["write"].append(t(wd) - t(i))
        stages["line"].append(t(rd) - t(wd) - wire)
        stages["notify"].append(t(nt) - t(rd))
        stages["event"].append(t(ev) - t(nt))
        stages["wake"].append(t(wk) - t(ev))
        stages["next"].append(t(nx) - t(wk))
        stages["issue"].append(t(iss) - t(nx))
        stages["host"].append(t(iss) - t(rd))
    return stages


def med(v):
    return statistics.median(v) if v else float("nan")


def line(out, name):
    ims = images(out, name)
    if not ims:
        print("no image logged (load %s)" % load(out, name))
        return
    im = ims[-1]
    eff = im["size"] / im["seconds"] / LINE_RATE * 100 if im["seconds"] else 0
    ta = im.get("turnaround_us", {}).get("median", "-")
    print("%d bytes, %d blocks of %d, %d retries, %.3f s, %.2f %%, target's turnaround median %s us, "
          "load %s, %s" % (im["size"], im["blocks"], im["block_size"], im["retries"], im["seconds"],
                           eff, ta, load(out, name), im["result"]))


def report(out, styles, blocks, kinds, rounds):
    ok = True
    print("== efficiency (image bytes / target's seconds / 11520 B/s), sum over %d round(s) ==" % rounds)
    rels = [k for k in kinds if k != "ref"] if "ref" in kinds else []
    print("| style | block | %s | %s load |" % (" | ".join(kinds), "".join("%s / ref | " % k for k in rels)))
    print("|---|---|%s---|" % ("---|" * (len(kinds) + len(rels))))
    traces = []
    for style in styles:
        for block in blocks:
            eff, loads = {}, []
            for kind in kinds:
                size = secs = 0.0
                for r in range(1, rounds + 1):
                    name = "%s-%s-%s-%d" % (style, block, kind, r)
                    for im in images(out, name):
                        if "success" not in im["result"]:
                            ok = False
                        size += im["size"]
                        secs += im["seconds"]
                    loads.append(load(out, name))
                    if kind != "ref":
                        traces.append((style, block, kind, r, os.path.join(out, "trace-%s.txt" % name)))
                eff[kind] = size / secs / LINE_RATE * 100 if secs else float("nan")
                if not secs:
                    ok = False
            print("| %s | %s | %s | %s%s |" % (
                style, block, " | ".join("%.2f %%" % eff[k] for k in kinds),
                "".join("%.1f %% | " % (eff[k] / eff["ref"] * 100) for k in rels),
                loads[0].split(" to ")[0] + " to " + loads[-1].split(" to ")[-1]))
    print()
    print("== trace: median per stage in microseconds (per block) ==")
    for key, what in STAGES:
        print("  %-7s %s" % (key, what))
    print("| style | block | kind | blocks | " + " | ".join(k for k, _ in STAGES) + " |")
    print("|---|---|---|---|" + "---|" * len(STAGES))
    for style, block, kind, r, path in traces:
        st = trace(path, int(block))
        n = len(st.get("host", []))
        print("| %s | %s | %s-%d | %d | %s |" % (style, block, kind, r, n,
                                                 " | ".join("%.0f" % med(st.get(k, [])) for k, _ in STAGES)))
    if not ok:
        print("turn: a run failed or logged no successful image")
    return 0 if ok else 1


def main():
    a = sys.argv
    if len(a) == 4 and a[1] == "line":
        line(a[2], a[3])
        return 0
    if len(a) == 7 and a[1] == "report":
        return report(a[2], a[3].split(), a[4].split(), a[5].split(), int(a[6]))
    if len(a) == 4 and a[1] == "trace":
        st = trace(a[2], int(a[3]))
        for k, what in STAGES:
            v = st.get(k, [])
            print("%-7s median %8.0f us  p90 %8.0f us  (%d blocks)  %s" % (
                k, med(v), sorted(v)[int(len(v) * 0.9)] if v else float("nan"), len(v), what))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
