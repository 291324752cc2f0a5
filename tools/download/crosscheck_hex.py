#!/usr/bin/python3
"""Cross-checks the Intel HEX image reader against Debian's python3-intelhex.

Generates Intel HEX files from a seeded generator (several segments, extended segment or
extended linear addressing, random record lengths, gaps, start addresses, CR LF / LF / CR line
ends), has dl_image_dump build their images in one run, and checks that the bytes each segment
of an image carries, placed at the address its segment and offset give, are exactly the bytes
intelhex reads from the same file, and that the start address and the linear flag agree.

    crosscheck_hex.py [--seed N] [--files N] [--keep DIR] -- [EMULATOR] dl_image_dump

A failure prints the seed and the file; rerun with that seed and --keep to look at it.
"""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

from intelhex import IntelHex

DLF_LINEAR = 0x40
FLAGS = 0x04


def record(rtype, address, data=b""):
    body = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, rtype]) + bytes(data)
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper()


def generate(rng, linear):
    """One file's text and what it means: (text, uses a non-zero linear base, start (cs, ip))."""
    lines = []
    nonzero_linear = False
    start = None
    slots = rng.sample(range(15), rng.randint(2, 6))  # disjoint 64 KiB regions: no overlaps
    for slot in slots:
        total = rng.randint(1, 0x3000)
        if linear:
            base = slot
            offset = rng.randint(0, 0xFFFF - total - 0x400)
            lines.append(record(4, 0, struct.pack(">H", base)))
        else:
            # A paragraph somewhat below the region, so offsets are not always small.
            base = max(0, (slot << 12) - rng.randint(0, 0x400))
            offset = (slot << 16) - (base << 4) + rng.randint(0, 0x1000)
            lines.append(record(2, 0, struct.pack(">H", base)))
        address = offset
        end = offset + total
        while address < end:
            n = min(rng.randint(1, 255), end - address)
            lines.append(record(0, address, bytes(rng.randrange(256) for _ in range(n))))
            address += n
            if rng.random() < 0.05:
                address += rng.randint(1, 64)  # a gap: a new segment in the image
            if start is None and rng.random() < 0.02:  # intelhex takes one start record only
                cs, ip = rng.randrange(0x10000), rng.randrange(0x10000)
                start = (cs, ip)
                lines.append(record(3, 0, struct.pack(">HH", cs, ip)))
        if linear and base != 0:
            nonzero_linear = True
    if linear and start is None and rng.random() < 0.5:
        lines.append(record(5, 0, struct.pack(">I", rng.randrange(1 << 32))))  # ignored
    lines.append(record(1, 0))
    eol = rng.choice(["\r\n", "\n", "\r"])
    return eol.join(lines) + eol, nonzero_linear, start


def read_image(image):
    """The image's header and the byte each segment places at each address."""
    if len(image) < 13:
        raise ValueError("image shorter than header and end record")
    flags, ip, cs = image[0], *struct.unpack_from("<HH", image, 1)
    shift = 16 if flags & DLF_LINEAR else 4
    placed = {}
    pos = 5
    while True:
        offset, segment, length = struct.unpack_from("<HHI", image, pos)
        pos += 8
        if offset == 0 and segment == 0 and length == 0:
            break
        base = (segment << shift) + offset
        for i, b in enumerate(image[pos:pos + length]):
            placed[base + i] = b
        pos += length
    if pos != len(image):
        raise ValueError("end record at %d of %d bytes" % (pos, len(image)))
    return flags, cs, ip, placed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--keep", help="write the files here and keep them")
    parser.add_argument("tool", nargs="+", help="[emulator] dl_image_dump")
    args = parser.parse_args()
    # The tool runs inside the scratch folder, so a relative path given here must be made
    # absolute first; a bare name found on PATH is left as it is.
    args.tool = [os.path.abspath(t) if os.sep in t and os.path.exists(t) else t for t in args.tool]

    rng = random.Random(args.seed)
    work = args.keep or tempfile.mkdtemp(prefix="dl_crosscheck_")
    os.makedirs(work, exist_ok=True)
    try:
        cases = []
        for i in range(args.files):
            linear = i % 2 == 1
            text, nonzero_linear, start = generate(rng, linear)
            name = "f%03d.hex" % i
            with open(os.path.join(work, name), "w", newline="") as f:
                f.write(text)
            cases.append((name, linear, nonzero_linear, start))

        # Relative names and the scratch folder as current folder: the same command line works
        # natively and under Wine.
        command = args.tool + ["-f", "%02X" % FLAGS]
        for name, *_ in cases:
            command += [name, name + ".img"]
        run = subprocess.run(command, cwd=work, capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            print(run.stdout, run.stderr, sep="\n")
            print("FAIL seed %d: dl_image_dump exited %d" % (args.seed, run.returncode))
            return 1

        failures = 0
        checked_bytes = 0
        for name, linear, nonzero_linear, start in cases:
            problem = None
            ih = IntelHex(os.path.join(work, name))
            expected = {a: ih[a] for a in ih.addresses()}
            with open(os.path.join(work, name + ".img"), "rb") as f:
                image = f.read()
            try:
                flags, cs, ip, placed = read_image(image)
            except (ValueError, struct.error) as e:
                problem = "image malformed: %s" % e
            else:
                want_flags = FLAGS | (DLF_LINEAR if nonzero_linear else 0)
                want_start = start or (0, 0)
                if flags != want_flags:
                    problem = "flags %02X, expected %02X" % (flags, want_flags)
                elif (cs, ip) != want_start:
                    problem = "start %04X:%04X, expected %04X:%04X" % (cs, ip, *want_start)
                elif ih.start_addr and "CS" in ih.start_addr and (
                        (cs, ip) != (ih.start_addr["CS"], ih.start_addr["IP"])):
                    problem = "start differs from intelhex's %r" % ih.start_addr
                elif placed != expected:
                    diff = sorted(set(placed.items()) ^ set(expected.items()))
                    problem = "%d bytes differ, first at %X" % (len(diff), diff[0][0])
            if problem:
                failures += 1
                print("FAIL seed %d, %s (%s addressing): %s" % (
                    args.seed, name, "linear" if linear else "segment", problem))
            checked_bytes += len(expected)
        print("cross-check: %d files, %d data bytes, %d failures (seed %d)" % (
            len(cases), checked_bytes, failures, args.seed))
        return 1 if failures else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
