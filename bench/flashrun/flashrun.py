#!/usr/bin/env python3
"""The platform-free half of bench/flashrun/run.sh: writes the kit, then reads what the virtual
targets logged and kept and prints the figures.

  flashrun.py kit <out folder> <files> <image bytes per file>
      writes <out>/kit/fw<i>.hex and <out>/kit/KVT.inf, and <out>/expect.json (each file's name,
      load address and data, hex-encoded) for the checks; prints the flash size the targets need.
  flashrun.py report <out folder> <first COM> <copies> <rounds> "<measures>" "<kinds>"
      reads <out>/{<kind>-<n>,line<j>}.jsonl (kinds: window, quiet, job), the flash files, the saved images and the
      probe's output, prints the figures and the goals, exits 1 when a transfer or a check failed
      (a goal missed by a run that was otherwise right is printed as MISSED and does not fail).
"""
import json
import os
import random
import re
import sys

LINE_BYTES_PER_S = 115200 / 10  # 8N1: ten bits per byte
WINDOW = 0x10000


def record(count, address, rtype, data):
    body = bytes([count, address >> 8 & 255, address & 255, rtype]) + data
    return ":%s%02X\r\n" % (body.hex().upper(), (-sum(body)) & 255)


def layout(image_bytes):
    """Data bytes per file and the distance between two files' load addresses.

    The host's image is a 5-byte header, one 8-byte segment record per 64 KiB window (an extended
    linear address record starts every window, so every window is a segment of its own), the data
    and an 8-byte end record: the data is chosen so that the image has exactly image_bytes, a
    whole number of 1024-byte blocks when image_bytes is.
    """
    windows = 1
    while (image_bytes - 13 - 8 * windows) > windows * WINDOW:
        windows += 1
    data = image_bytes - 13 - 8 * windows
    if data <= 0:
        sys.exit("flashrun.py: image of %d bytes too small" % image_bytes)
    return data, windows * WINDOW


def write_kit(out, files, image_bytes):
    data_bytes, stride = layout(image_bytes)
    kit = os.path.join(out, "kit")
    os.makedirs(kit, exist_ok=True)
    rng = random.Random(20240501)
    expect = []
    lines = ["[Version]", "Class=Firmware", "[DownloadFiles]"]
    for i in range(files):
        name = "fw%d.hex" % (i + 1)
        base = i * stride
        data = rng.randbytes(data_bytes)
        text = []
        for at in range(0, data_bytes, 16):
            address = base + at
            if at == 0 or address % WINDOW == 0:
                text.append(record(2, 0, 4, bytes([address >> 24 & 255, address >> 16 & 255])))
            text.append(record(min(16, data_bytes - at), address & 0xFFFF, 0, data[at:at + 16]))
        text.append(record(0, 0, 1, b""))
        with open(os.path.join(kit, name), "w", newline="") as f:
            f.write("".join(text))
        lines.append("File=" + name)
        expect.append({"name": name, "base": base, "data": data.hex()})
    with open(os.path.join(kit, "KVT.inf"), "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")
    with open(os.path.join(out, "expect.json"), "w") as f:
        json.dump({"image_bytes": image_bytes, "files": expect}, f)
    print(files * stride)


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def efficiency(images):
    size = sum(i["size"] for i in images)
    seconds = sum(i["seconds"] for i in images)
    return size / seconds / LINE_BYTES_PER_S if seconds > 0 else 0.0, size, seconds


class Report:
    def __init__(self, out):
        self.out = out
        self.failed = []
        with open(os.path.join(out, "expect.json")) as f:
            expect = json.load(f)
        self.files = [(e["name"], e["base"], bytes.fromhex(e["data"])) for e in expect["files"]]

    def fail(self, what):
        self.failed.append(what)
        print("FAILED: " + what)

    def check_session(self, label, stem):
        """The images one target received: all there, all successes, flash holds the kit."""
        images = read_log(os.path.join(self.out, stem + ".jsonl"))
        if len(images) != len(self.files):
            self.fail("%s: the target logged %d images, not %d" % (label, len(images), len(self.files)))
        for n, image in enumerate(images):
            if not image.get("ok"):
                self.fail("%s: image %d: %s" % (label, n + 1, image.get("result")))
        flash_path = os.path.join(self.out, "flash-%s.bin" % stem)
        flash = open(flash_path, "rb").read() if os.path.exists(flash_path) else b""
        wrong = [name for name, base, data in self.files if flash[base:base + len(data)] != data]
        if wrong:
            self.fail("%s: the flash does not hold %s" % (label, ", ".join(wrong)))
        return images

    def saved_images(self, stem):
        folder = os.path.join(self.out, "img-" + stem)
        names = sorted((f for f in os.listdir(folder) if f.startswith("image-")),
                       key=lambda f: int(re.sub(r"\D", "", f))) if os.path.isdir(folder) else []
        return [open(os.path.join(folder, f), "rb").read() for f in names]


def print_images(label, images):
    for n, image in enumerate(images):
        print("  %s image %d: %d bytes, %d blocks of %d, %d retries, %.3f s, %.2f %%, %s"
              % (label, n + 1, image["size"], image["blocks"], image["block_size"],
                 image["retries"], image["seconds"],
                 100 * image["size"] / image["seconds"] / LINE_BYTES_PER_S if image["seconds"] else 0,
                 image["result"]))


def probe_lines(path):
    return open(path).read().replace("\r", "").splitlines() if os.path.exists(path) else []


def ping_fields(line):
    return dict(kv.split("=") for kv in line.split()[1:])


def report_window_and_job(r, rounds, kinds):
    files = len(r.files)
    print("== 1. the window against the download job, %d images each run, paced 115200 baud ==" % files)
    print("(window: with the pings of measure 2; quiet: the window without them; job: brx_download.exe)")
    totals = {kind: [] for kind in kinds}
    pings = []
    for n in range(1, rounds + 1):
        for kind in kinds:
            stem = "%s-%d" % (kind, n)
            images = r.check_session(stem, stem)
            print_images(stem, images)
            eff, size, seconds = efficiency(images)
            print("%s: %d bytes in %.3f s, efficiency %.2f %%" % (stem, size, seconds, 100 * eff))
            totals[kind] += images
            if kind != "job" and r.saved_images(stem) != r.saved_images("job-%d" % n):
                r.fail("round %d: the %s and the job did not send the same images" % (n, kind))
            if kind == "job":
                path = os.path.join(r.out, "exit-%s.txt" % stem)
                codes = open(path).read().split() if os.path.exists(path) else ["?"]
                print("%s: brx_download exit codes %s" % (stem, " ".join(codes)))
                if len(codes) != files or any(c != "0" for c in codes):
                    r.fail("%s: brx_download exit codes %s" % (stem, " ".join(codes)))
                continue
            for line in probe_lines(os.path.join(r.out, "probe-%s.txt" % stem)):
                if line.startswith("ping:"):
                    pings.append((stem, ping_fields(line)))
                    continue
                print("%s: %s" % (stem, line))
                if line.startswith("copy ") and not line.rstrip().endswith("exit=0"):
                    r.fail("%s: %s" % (stem, line))
    for kind in kinds:
        eff, size, seconds = efficiency(totals[kind])
        totals[kind] = eff
        print("all %-6s runs: %d bytes in %.3f s, efficiency %.2f %%" % (kind, size, seconds, 100 * eff))
    for kind in kinds:
        if kind == "job":
            continue
        gap = 100 * (totals[kind] - totals["job"])
        print("%s - job = %+.2f points (goal: the window within 0.5 points of the job) %s"
              % (kind, gap, "MET" if gap >= -0.5 else "MISSED"))
    if not r.failed:
        print("every kind sent the same images byte for byte in every round")

    print("== 2. the window's answers to WM_NULL every 5 ms while it flashes ==")
    for stem, f in pings:
        print("%s: %s samples, median %s ms, p99 %s ms, max %s ms, %s time-outs "
              "(goal p99 <= 50 ms) %s" % (stem, f["samples"], f["median_ms"], f["p99_ms"], f["max_ms"],
                                          f["timeouts"], "MET" if float(f["p99_ms"]) <= 50 else "MISSED"))
    if len(pings) != rounds:
        r.fail("responsiveness figures from %d of %d window runs" % (len(pings), rounds))


def report_copies(r, first_com, copies, reference):
    files = len(r.files)
    print("== 3. %d copies side by side on %d paced lines (COM%d..COM%d) =="
          % (copies, copies, first_com, first_com + copies - 1))
    ports = []
    for line in probe_lines(os.path.join(r.out, "probe-copies.txt")):
        if line.startswith("copy "):
            print(line)
            m = re.search(r"port=(\S+)", line)
            ports.append(m.group(1) if m else "?")
            if not line.rstrip().endswith("exit=0"):
                r.fail(line)
        elif line.startswith("ping:"):
            print("first copy's answers to WM_NULL meanwhile: " + line[len("ping: "):])
        else:
            print(line)
    wanted = ["COM%d:" % (first_com + j) for j in range(copies)]
    if sorted(ports) != sorted(wanted):
        r.fail("the copies took %s, not %s" % (" ".join(ports) or "nothing", " ".join(wanted)))
    worst = None
    for j in range(copies):
        stem = "line%d" % j
        images = r.check_session("COM%d" % (first_com + j), stem)
        print_images("COM%d" % (first_com + j), images)
        eff, size, seconds = efficiency(images)
        saved = r.saved_images(stem)
        # Every line received the same images as the first, and (when measure 1 ran) as the
        # window's own run; the flash check above compared them with the HEX data.
        exact = len(saved) == files and saved == (reference or r.saved_images("line0"))
        if not exact:
            r.fail("COM%d: the images differ from the other runs'" % (first_com + j))
        print("COM%d: %d bytes in %.3f s, efficiency %.2f %%, retries %d, images %s"
              % (first_com + j, size, seconds, 100 * eff, sum(i["retries"] for i in images),
                 "the same" if exact else "DIFFERENT"))
        worst = eff if worst is None else min(worst, eff)
    print("slowest line %.2f %% (goal: every copy >= 95 %% of line rate) %s"
          % (100 * (worst or 0), "MET" if worst and worst >= 0.95 else "MISSED"))


def report(out, first_com, copies, rounds, measures, kinds):
    r = Report(out)
    if "1" in measures:
        report_window_and_job(r, rounds, kinds)
    if "3" in measures:
        report_copies(r, first_com, copies, r.saved_images("job-1") if "1" in measures else None)
    if r.failed:
        print("%d checks FAILED" % len(r.failed))
        return 1
    print("every image exact (each flash holds the kit's data, the images equal across runs), "
          "every exit code 0")
    return 0


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "kit":
        write_kit(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return 0
    if len(sys.argv) >= 8 and sys.argv[1] == "report":
        return report(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
                      sys.argv[6].split(), sys.argv[7].split())
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
