#!/usr/bin/env python3
"""The main demo's sample kit and its check (used by scripts/demo.sh).

    demo_kit.py write KIT [--verify-last]
        writes Boot.hex (256 bytes at 0), MAIN.HEX (4 KiB at 10000h, with an extended linear
        address record) and Panel/Panel.Hex (1 KiB at 20000h) and the description KVT.inf
        naming them as a kit made on Windows does: "Boot.hex", "Main.hex" and "Panel\panel.hex"
        (another case than the disk's, a folder written with a backslash), CR LF throughout.
        Both programs must find such names: the window on Windows, brennix on Linux. The data
        bytes come from a generator seeded per file, so every run writes the same kit and a
        byte that lands in the wrong place differs from its neighbours. --verify-last names
        the panel file with VerifyFile instead of File (the listing demo shows a verify icon
        that way; a flash run would compare it with an empty flash).

    demo_kit.py check KIT FLASH LOG [--exit-code N] [--run-seconds S]
        compares the virtual target's flash file (address = file offset) with the HEX files
        that KVT.inf names: every byte of every file must be there and every other byte must
        still be erased (FFh). Prints the files with their ranges, the transfer figures and
        result lines from the target's JSON log, Brennix's exit code (left out: the program
        did not end by itself) and the verdict. Exit status 0 only when the exit code is 0 and
        the flash holds exactly the kit.

Needs python3-intelhex (Debian's python3 has it once scripts/setup.sh ran).
"""

import argparse
import importlib.util
import json
import os
import random
import sys

# (name in the description, file on disk below the kit, address, bytes)
FILES = (("Boot.hex", "Boot.hex", 0x00000, 256),
         ("Main.hex", "MAIN.HEX", 0x10000, 4096),
         ("Panel\\panel.hex", "Panel/Panel.Hex", 0x20000, 1024))
DESCRIPTION = "KVT.inf"
ERASED = 0xFF
# Differences listed per region before the rest is only counted.
SHOWN_DIFFERENCES = 4


def record(address, rtype, data):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, rtype]) + bytes(data)
    return ":%s%02X\r\n" % (body.hex().upper(), (-sum(body)) & 0xFF)


def hex_text(name, base, size):
    rng = random.Random(name)
    data = bytes(rng.randrange(256) for _ in range(size))
    # An extended linear address record says where a file above 64 KiB lies.
    text = record(0, 4, [(base >> 24) & 0xFF, (base >> 16) & 0xFF]) if base >= 0x10000 else ""
    for offset in range(0, size, 16):
        text += record((base + offset) & 0xFFFF, 0, data[offset:offset + 16])
    return text + record(0, 1, [])


def write_kit(kit, verify_last):
    os.makedirs(kit, exist_ok=True)
    for name, disk, base, size in FILES:
        path = os.path.join(kit, disk)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", newline="") as f:
            # Seeded by the name as the kit writes it, in lower case as the list shows it.
            f.write(hex_text(name.lower().replace("\\", "/"), base, size))
    lines = ["[Version]", "Class=Firmware", "", "[DownloadFiles]"]
    for i, (name, _, _, _) in enumerate(FILES):
        key = "VerifyFile" if verify_last and i == len(FILES) - 1 else "File"
        lines.append("%s=%s" % (key, name))
    with open(os.path.join(kit, DESCRIPTION), "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")


def described_files(kit):
    """The files of the description's DownloadFiles section, in order (enough of the format
    for the kit written above: one section, key=value lines)."""
    names, section = [], None
    with open(os.path.join(kit, DESCRIPTION), "rb") as f:
        for raw in f.read().decode("latin-1").splitlines():
            line = raw.strip()
            if not line or line.startswith(";"):
                continue
            if line.startswith("["):
                section = line[1:line.find("]")].lower() if "]" in line else None
            elif section == "downloadfiles" and "=" in line:
                key, value = line.split("=", 1)
                if key.strip().lower() in ("file", "verifyfile", "resetfile"):
                    names.append(value.split(",")[0].strip().strip('"'))
    return names


def on_disk(kit, name):
    """The file a description's name means, found as Windows finds it: either separator, any
    case (enough for the sample kit: no "..", no ambiguous names)."""
    path = kit
    for step in name.replace("\\", "/").split("/"):
        if not step or step == ".":
            continue
        exact = os.path.join(path, step)
        if os.path.exists(exact):
            path = exact
            continue
        same = [e for e in os.listdir(path) if e.lower() == step.lower()]
        path = os.path.join(path, same[0] if same else step)
    return path


def load_hex(path):
    from intelhex import IntelHex
    ih = IntelHex(path)
    # (start, bytes) per contiguous run of addresses.
    return [(start, bytes(ih.tobinarray(start=start, size=end - start)))
            for start, end in ih.segments()]


def signed_exit_code(code):
    # Wine hands a shell the low 8 bits: the program's -1 arrives as 255.
    return "%d (-1)" % code if code == 255 else str(code)


def differences(flash, expected):
    """(address, expected, read) of every byte where flash differs from expected, found
    chunk by chunk so that a 16 MiB flash that matches costs one pass."""
    chunk = 65536
    for at in range(0, len(expected), chunk):
        a, b = flash[at:at + chunk], expected[at:at + chunk]
        if a != b:
            for i in range(len(b)):
                if i >= len(a) or a[i] != b[i]:
                    yield at + i, b[i], a[i] if i < len(a) else None


def check(args):
    if importlib.util.find_spec("intelhex") is None:
        print("demo_kit.py: python3-intelhex is missing (scripts/setup.sh installs it)",
              file=sys.stderr)
        return 2
    names = described_files(args.kit)
    try:
        with open(args.flash, "rb") as f:
            flash = f.read()
    except OSError as e:
        print("demo_kit.py: cannot read the flash file: %s" % e, file=sys.stderr)
        return 1
    expected = bytearray([ERASED]) * len(flash)
    owner = {}  # address -> file name, for messages
    print("The kit (%s):" % os.path.join(args.kit, DESCRIPTION))
    print("  %-16s %-21s %7s" % ("file", "addresses", "bytes"))
    total = 0
    problems = []
    regions = []
    for name in names:
        segments = load_hex(on_disk(args.kit, name))
        size = sum(len(data) for _, data in segments)
        total += size
        ranges = ", ".join("%05Xh-%05Xh" % (s, s + len(d) - 1) for s, d in segments)
        print("  %-16s %-21s %7d" % (name, ranges, size))
        for start, data in segments:
            if start + len(data) > len(flash):
                problems.append("%s: %05Xh-%05Xh lies beyond the %d-byte flash file"
                                % (name, start, start + len(data) - 1, len(flash)))
                continue
            expected[start:start + len(data)] = data
            regions.append((start, start + len(data), name))
    print("  %-16s %-21s %7d" % ("total", "", total))

    for start, end, name in regions:
        for a in range(start, end):
            owner[a] = name
    wrong = {}
    for address, want, got in differences(flash, expected):
        name = owner.get(address, "outside the kit")
        wrong.setdefault(name, []).append((address, want, got))
    sizes = {}
    for start, end, name in regions:
        sizes[name] = sizes.get(name, 0) + end - start
    for name, diffs in wrong.items():
        erased = sum(1 for _, _, g in diffs if g == ERASED)
        counted = "%d of %d bytes wrong" % (len(diffs), sizes[name]) if name in sizes \
            else "%d byte(s) not erased" % len(diffs)
        if erased and name in sizes:
            counted += " (%d still erased)" % erased
        shown = ", ".join("%05Xh: expected %02Xh, read %s"
                          % (a, w, "%02Xh" % g if g is not None else "nothing")
                          for a, w, g in diffs[:SHOWN_DIFFERENCES])
        left = len(diffs) - SHOWN_DIFFERENCES
        more = " and %d more" % left if left > 0 else ""
        problems.append("%s: %s: %s%s" % (name, counted, shown, more))

    images = []
    if os.path.exists(args.log):
        with open(args.log) as f:
            images = [json.loads(line) for line in f if line.strip()]
    print("The virtual target's log (%s):" % args.log)
    seconds = 0.0
    image_bytes = 0
    for im in images:
        segs = ", ".join("%s+%d" % (s.get("address", "?"), s.get("length", 0))
                         for s in im.get("segments", []))
        print("  image %s: flags %s, %s, %d bytes in %d blocks of %d, %d retries, %.3f s: \"%s\""
              % (im.get("image"), im.get("flags", "-"), segs or "no segments", im.get("size", 0),
                 im.get("blocks", 0), im.get("block_size", 0), im.get("retries", 0),
                 im.get("seconds", 0.0), im.get("result", "")))
        seconds += float(im.get("seconds", 0.0))
        image_bytes += int(im.get("size", 0))
    if not images:
        print("  no image arrived")
    if len(images) != len(names):
        # Not a failure by itself: what counts is what the flash holds.
        print("Note: the target logged %d image(s) for the %d file(s) of the description"
              % (len(images), len(names)))
    complete = len(images) == len(names) and all(im.get("ok") for im in images)
    if seconds > 0 and complete:
        print("Transfer: %d firmware bytes (%d image bytes) in %.3f s on the line, %.0f bytes/s "
              "(%.0f image bytes/s)"
              % (total, image_bytes, seconds, total / seconds, image_bytes / seconds))
    elif seconds > 0:
        print("Transfer: %d image bytes in %.3f s on the line, %.0f bytes/s; not every image "
              "succeeded" % (image_bytes, seconds, image_bytes / seconds))
    if args.run_seconds is not None:
        print("Brennix's run: %.2f s from its window opening to its end" % args.run_seconds)
    if args.exit_code is None:
        print("Brennix's exit code: none, it did not end by itself")
        problems.append("Brennix did not end by itself")
    else:
        print("Brennix's exit code: %s" % signed_exit_code(args.exit_code))
        if args.exit_code != 0:
            problems.append("Brennix's exit code is %s, not 0" % signed_exit_code(args.exit_code))

    if not problems and not wrong:
        print("OK: the virtual display holds exactly the kit (%d bytes in %d files, every other "
              "byte of the %d-byte flash erased)" % (total, len(names), len(flash)))
        return 0
    print("FAILED:")
    for p in problems:
        print("  " + p)
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    w = sub.add_parser("write")
    w.add_argument("kit")
    w.add_argument("--verify-last", action="store_true")
    c = sub.add_parser("check")
    c.add_argument("kit")
    c.add_argument("flash")
    c.add_argument("log")
    c.add_argument("--exit-code", type=int, help="Brennix's; left out when it did not end")
    c.add_argument("--run-seconds", type=float)
    args = parser.parse_args()
    if args.command == "write":
        write_kit(args.kit, args.verify_last)
        return 0
    return check(args)


if __name__ == "__main__":
    sys.exit(main())
