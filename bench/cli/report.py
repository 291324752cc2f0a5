#!/usr/bin/env python3
"""Figures of bench/cli/run.sh: report.py <out folder> <lines> <rounds>."""
import json
import os
import sys

LINE_BYTES_PER_S = 115200 / 10  # 8N1: ten bits per byte
GOALS = {1024: 0.97, 128: 0.88}
CPU_GOAL = 0.05  # of one core per line

out, lines = sys.argv[1], int(sys.argv[2])
expect = json.load(open(os.path.join(out, "expect.json")))
kit = [(f["name"], f["base"], bytes.fromhex(f["data"])) for f in expect["files"]]
failed = []


def fail(what):
    failed.append(what)
    print("FAILED: " + what)


def images(path):
    if not os.path.exists(path):
        return []
    return [json.loads(l) for l in open(path) if l.strip()]


def check_flash(label, path):
    flash = open(path, "rb").read() if os.path.exists(path) else b""
    wrong = [n for n, base, data in kit if flash[base:base + len(data)] != data]
    if wrong:
        fail("%s: the flash does not hold %s" % (label, ", ".join(wrong)))


def rate(imgs):
    size = sum(i["size"] for i in imgs)
    seconds = sum(i["seconds"] for i in imgs)
    return size / seconds / LINE_BYTES_PER_S if seconds > 0 else 0.0


for block in (1024, 128):
    code, wall, user, system = open(os.path.join(out, "b%d.usage" % block)).read().split()
    code, wall, cpu = int(code), float(wall), float(user) + float(system)
    if code != 0:
        fail("%d-byte blocks: brennix exited with %d:\n%s"
             % (block, code, open(os.path.join(out, "b%d.out" % block)).read()))
    shares = []
    for i in range(1, lines + 1):
        imgs = images(os.path.join(out, "b%d-%d.jsonl" % (block, i)))
        if len(imgs) != len(kit) or not all(m.get("ok") for m in imgs):
            fail("%d-byte blocks, line %d: the target logged %s" % (block, i, imgs))
            continue
        check_flash("%d-byte blocks, line %d" % (block, i), os.path.join(out, "flash-b%d-%d.bin" % (block, i)))
        shares.append(rate(imgs))
    if shares:
        low = min(shares)
        print("%d-byte blocks: %d lines, line rate min %.2f %%, median %.2f %%, max %.2f %% (goal >= %.0f %%) %s"
              % (block, len(shares), 100 * low, 100 * sorted(shares)[len(shares) // 2],
                 100 * max(shares), 100 * GOALS[block], "MET" if low >= GOALS[block] else "MISSED"))
    per_line = cpu / wall / lines if wall > 0 else 0.0
    print("%d-byte blocks: CPU %.2f s user+system in %.2f s wall: %.2f %% of one core per line "
          "(goal < %.0f %%) %s" % (block, cpu, wall, 100 * per_line, 100 * CPU_GOAL,
                                   "MET" if per_line < CPU_GOAL else "MISSED"))

rounds = int(sys.argv[3])
# Per block size of the one-line pairs: the files' tag and what sx was asked for.
PAIRS = ((1024, "", "sx -k"), (128, "-b128", "sx"))
for block, tag, sx_name in PAIRS:
    ratios = []
    for r in range(1, rounds + 1):
        one = images(os.path.join(out, "one%s-%d.jsonl" % (tag, r)))
        sx = images(os.path.join(out, "sx%s-%d.jsonl" % (tag, r)))
        if not one or not one[0].get("ok"):
            fail("single line, %d-byte blocks, round %d: %s" % (block, r, one))
            continue
        check_flash("single line, %d-byte blocks, round %d" % (block, r),
                    os.path.join(out, "flash-one%s-%d.bin" % (tag, r)))
        ours = one[0]["seconds"]
        turn = one[0].get("turnaround_us", {}).get("median", 0)
        line = ("round %d, %d-byte blocks: ours %.3f s (%.2f %% of line rate, turnaround median "
                "%d us)" % (r, block, ours, 100 * rate(one), turn))
        if sx:
            ratios.append(ours / sx[0]["seconds"])
            line += "; %s %.3f s (turnaround median %d us); ours/sx %.4f" % (
                sx_name, sx[0]["seconds"], sx[0].get("turnaround_us", {}).get("median", 0),
                ratios[-1])
        print(line)
    if ratios:
        median = sorted(ratios)[len(ratios) // 2]
        print("one line, %d-byte blocks: ours/%s median %.4f of %d rounds (goal <= 1) %s"
              % (block, sx_name, median, len(ratios), "MET" if median <= 1 else "MISSED"))
sys.exit(1 if failed else 0)
