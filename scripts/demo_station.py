#!/usr/bin/env python3
"""The line station's demo (scripts/demo-station.sh runs it): four virtual displays that keep
taking units, one of them refusing every image, and `brennix station` flashing them display
after display.

    demo_station.py BRENNIX VTARGET OUT [--units N] [--baud B]

It writes the sample kit into OUT/kit with a unit data file (a serial number and a MAC address
drawn per unit from two pools, which `brennix pool add` puts in the station's records before it
starts), starts the displays (tools/vtarget on ptys paced at B
baud, every received image kept in OUT/images<n>/), starts the station on 127.0.0.1 with a free
port and a token file, prints the URL, saves a picture of the page (headless Chromium through
Selenium) once units have passed, and after N closed units stops the station with SIGTERM. Then
it prints a summary per head from the station's records and checks:
  - the station ended with exit code 0 and left no unit open;
  - every passed unit's three kit images reached its display byte for byte the same as the
    first passed unit's, its fourth image carried its own serial number and MAC, and the
    display's flash holds exactly the kit and its last unit's block (every other byte erased);
  - no serial number or MAC went to two passed units;
  - the refusing display's units are recorded as failed with the display's words.
Exit status 0 only when all of that holds. Every process it starts is stopped by its id.
"""

import argparse
import filecmp
import importlib.util
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("demo_kit", os.path.join(HERE, "demo_kit.py"))
demo_kit = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo_kit)

DISPLAYS = 4
FLASH_SIZE = 0x30000
REFUSAL = "Panel ID mismatch: this kit is not for this panel"
TOKEN = "demo-line-token-0123456789"
LIMIT_SECONDS = 600
# The unit data: a 32-byte block at 2F000h (clear of the kit's files) with a serial number, a MAC
# address, the head's number and a CRC-16 over the rest.
BLOCK_ADDRESS = 0x2F000
MAC_FIRST = 0x0050C2100000
UNIT_DATA = {
    "address": "0x%08X" % BLOCK_ADDRESS, "size": 32, "fill": "0xFF",
    "fields": [
        {"name": "serial", "at": 0, "type": "text", "size": 12, "pool": "sn",
         "format": "KVT{value:06d}"},
        {"name": "mac", "at": 12, "type": "mac48", "pool": "mac"},
        {"name": "head", "at": 18, "type": "u8", "format": "{head}"},
        {"name": "crc", "at": 30, "type": "crc16", "over": [0, 30]},
    ],
}


def crc16_modbus(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def unit_block(sn, mac, head):
    """The block UNIT_DATA gives a unit with these values, built here on its own."""
    block = bytearray([0xFF]) * 32
    serial = ("KVT%06d" % sn).encode()
    block[0:12] = serial + bytes(12 - len(serial))
    block[12:18] = mac.to_bytes(6, "big")
    block[18] = head
    crc = crc16_modbus(bytes(block[0:30]))
    block[30:32] = bytes([crc & 0xFF, crc >> 8])
    return bytes(block)


def wait_for(what, check, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.1)


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return json.loads(answer.read())


def screenshot(url, path):
    """The page in headless Chromium, once its tiles are there. False with a note when the
    browser is missing (scripts/setup.sh installs it)."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        print("demo_station.py: no Selenium here (scripts/setup.sh installs python3-selenium);"
              " no picture of the page", file=sys.stderr)
        return False
    options = webdriver.ChromeOptions()
    for argument in ("--headless", "--no-sandbox", "--disable-dev-shm-usage",
                     "--window-size=1280,1100"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(url)
        wait_for("the page's tiles", lambda: len(driver.find_elements(
            "css selector", "section.head[data-head] .state[data-state]")) == DISPLAYS)
        wait_for("a flashing tile", lambda: driver.find_elements(
            "css selector", ".state[data-state='flashing']"))
        driver.save_screenshot(path)
    finally:
        driver.quit()
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("brennix")
    parser.add_argument("vtarget")
    parser.add_argument("out")
    parser.add_argument("--units", type=int, default=24)
    parser.add_argument("--baud", type=int, default=115200)
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    kit_folder = os.path.join(out, "kit")
    os.makedirs(kit_folder)
    demo_kit.write_kit(kit_folder, False)
    kit = os.path.join(kit_folder, demo_kit.DESCRIPTION)
    tokens = os.path.join(out, "tokens")
    with open(tokens, "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(tokens, 0o600)
    unit_data = os.path.join(kit_folder, "unit-data.json")
    with open(unit_data, "w") as f:
        json.dump(UNIT_DATA, f, indent=2)
    db = os.path.join(out, "units.db")
    for pool, first, last in (("sn", 1, 999999), ("mac", MAC_FIRST, MAC_FIRST + 0xFFFF)):
        argv = [args.brennix, "pool", "add", pool, "--first", str(first), "--last", str(last),
                "--db", db]
        print("demo_station.py: brennix " + " ".join(argv[1:]))
        subprocess.run(argv, check=True, timeout=60)

    processes = []
    station = None
    try:
        links = []
        for n in range(1, DISPLAYS + 1):
            link = os.path.join(out, "display%d" % n)
            images = os.path.join(out, "images%d" % n)
            os.makedirs(images)
            options = ["--link=" + link, "--flash=%s/flash%d.bin" % (out, n),
                       "--flash-size=%d" % FLASH_SIZE, "--log=%s/vtarget%d.jsonl" % (out, n),
                       "--save-dir=" + images, "--baud=%d" % args.baud]
            if n == DISPLAYS:
                options += ["--cancel-at=2", "--cancel-text=" + REFUSAL.replace(" ", "\\s")]
            err = open(os.path.join(out, "vtarget%d.err" % n), "wb")
            processes.append(subprocess.Popen([args.vtarget] + options, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL, stderr=err))
            links.append(link)
        for n in range(1, DISPLAYS + 1):
            wait_for("virtual display %d" % n, lambda: "ready on" in open(
                os.path.join(out, "vtarget%d.err" % n), errors="replace").read())
        print("demo_station.py: %d virtual displays at %d baud; display %d refuses every image"
              " (\"%s\")" % (DISPLAYS, args.baud, DISPLAYS, REFUSAL))

        argv = [args.brennix, "station", "--listen", "127.0.0.1:0", "--db", db, "--pause", "1000",
                "--token-file", tokens, "-l", os.path.join(out, "production.csv"),
                "--unit-data", unit_data]
        for link in links:
            argv += ["-p", link]
        argv.append(kit)
        print("demo_station.py: brennix " + " ".join(argv[1:]))
        log = open(os.path.join(out, "station.out"), "w+b")
        station = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT)

        def start_line():
            if station.poll() is not None:
                raise RuntimeError("the station ended at its start:\n" + output())
            return next((l for l in output().splitlines() if "http://" in l), None)

        def output():
            with open(os.path.join(out, "station.out"), errors="replace") as f:
                return f.read()

        line = wait_for("the station's start line", start_line)
        print("  " + line)
        url = line.rsplit(" ", 1)[1]
        print("demo_station.py: the page is at %s (kiosk view: %s?kiosk=1)" % (url, url))

        def closed():
            return [u for u in get_json(url + "api/units?limit=1000") if u["result"]]

        wait_for("a passed unit", lambda: any(u["result"] == "passed" for u in closed()))
        picture = os.path.join(out, "station_page.png")
        if screenshot(url, picture):
            print("demo_station.py: picture of the page in " + picture)
        started = time.monotonic()
        while len(closed()) < args.units:
            if time.monotonic() - started > LIMIT_SECONDS:
                raise RuntimeError("fewer than %d units in %d s" % (args.units, LIMIT_SECONDS))
            time.sleep(0.5)
        heads = get_json(url + "api/heads")
        station.send_signal(signal.SIGTERM)
        code = station.wait(60)
        print("demo_station.py: the station ended with exit code %d after SIGTERM" % code)
        for l in output().splitlines()[1:]:
            print("  " + l)
    finally:
        if station and station.poll() is None:
            station.kill()
            station.wait()
        for p in processes:
            p.send_signal(signal.SIGTERM)
        for p in processes:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()

    ok = code == 0
    with sqlite3.connect(db) as connection:
        rows = connection.execute(
            "SELECT head, result, exit_code, message, seconds, bytes, data, unit_values FROM units "
            "ORDER BY seq").fetchall()
        integrity = connection.execute("PRAGMA integrity_check").fetchone()[0]
    print("demo_station.py: the records (%s, integrity %s)" % (db, integrity))
    print("  %-5s %-22s %5s %6s %6s %9s  %s" % ("head", "port", "units", "passed", "failed",
                                               "s/unit", "last message"))
    for head in heads:
        mine = [r for r in rows if r[0] == head["head"]]
        passed = [r for r in mine if r[1] == "passed"]
        seconds = sum(r[4] or 0 for r in passed) / len(passed) if passed else 0
        print("  %-5d %-22s %5d %6d %6d %9.2f  %s" % (
            head["head"], os.path.basename(head["port"]), len(mine), len(passed),
            len(mine) - len(passed), seconds, (mine[-1][3] if mine else "")[:60]))
    if integrity != "ok" or any(r[1] is None for r in rows):
        print("demo_station.py: FAILED: the records are not sound or a unit is still open")
        ok = False

    print("demo_station.py: what each head wrote into its passed displays")
    for head in heads:
        mine = [json.loads(r[6]) for r in rows if r[0] == head["head"] and r[1] == "passed"]
        print("  head %d: %s" % (head["head"], ", ".join(
            "%s %s" % (d.get("serial", "?"), d.get("mac", "?")) for d in mine) or "none"))
    passed_values = [json.loads(r[7]) for r in rows if r[1] == "passed"]
    for pool in ("sn", "mac"):
        taken = [v.get(pool) for v in passed_values]
        if None in taken or len(taken) != len(set(taken)):
            print("demo_station.py: FAILED: a passed unit without a %s value, or one value in"
                  " two passed units" % pool)
            ok = False

    expected = bytearray([demo_kit.ERASED]) * FLASH_SIZE
    for name in demo_kit.described_files(kit_folder):
        for start, data in demo_kit.load_hex(demo_kit.on_disk(kit_folder, name)):
            expected[start:start + len(data)] = data
    reference = None
    for n in range(1, DISPLAYS):
        images_dir = os.path.join(out, "images%d" % n)
        mine = [r for r in rows if r[0] == n and r[1] == "passed"]
        passed = len(mine)
        with open(os.path.join(out, "vtarget%d.jsonl" % n)) as f:
            logged = [json.loads(l) for l in f if l.strip()]
        good = ["image-%d.bin" % entry["image"] for entry in logged if entry.get("ok")]
        if reference is None and len(good) >= 4:
            reference = [os.path.join(images_dir, f) for f in good[:3]]
        # A passed unit is the kit's three images, then its own block.
        units = [good[i:i + 4] for i in range(0, len(good) - len(good) % 4, 4)]
        same = all(filecmp.cmp(os.path.join(images_dir, f), reference[i], shallow=False)
                   for unit in units for i, f in enumerate(unit[:3])) if reference else False
        blocks = []
        for unit, row in zip(units, mine):
            values = json.loads(row[7])
            with open(os.path.join(images_dir, unit[3]), "rb") as f:
                blocks.append(unit_block(values["sn"], values["mac"], n) in f.read())
        with open(os.path.join(out, "flash%d.bin" % n), "rb") as f:
            flash = f.read()
        wanted = bytearray(expected)
        if mine:
            values = json.loads(mine[-1][7])
            wanted[BLOCK_ADDRESS:BLOCK_ADDRESS + 32] = unit_block(values["sn"], values["mac"], n)
        wrong = next(demo_kit.differences(flash, bytes(wanted)), None)
        if len(units) < passed or not same or not all(blocks) or wrong is not None:
            print("demo_station.py: FAILED: display %d: %d passed units, %d whole units received,"
                  " kits alike: %s, own blocks: %s, flash: %s" % (
                      n, passed, len(units), same, all(blocks),
                      "right" if wrong is None else "wrong at %05Xh" % wrong[0]))
            ok = False
        else:
            print("  display %d: %d passed units, each unit's 3 kit images byte for byte the"
                  " kit's and its block its own values; flash holds the kit and the last block"
                  % (n, passed))
    refused = [r for r in rows if r[0] == DISPLAYS]
    if not refused or any(r[1] != "failed" or REFUSAL not in (r[3] or "") for r in refused[:-1]):
        print("demo_station.py: FAILED: display %d's refusals are not all recorded as failed with"
              " its words" % DISPLAYS)
        ok = False
    else:
        print("  display %d: %d units, every one failed with the display's words"
              % (DISPLAYS, len(refused)))
    print("demo_station.py: " + ("OK" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
