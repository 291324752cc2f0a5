#!/usr/bin/env python3
"""The line station's demo (scripts/demo-station.sh runs it): four virtual displays that keep
taking units, one of them refusing every image, and `brennix station` flashing them display
after display.

    demo_station.py BRENNIX VTARGET OUT [--units N] [--baud B]

It writes the sample kit into OUT/kit, starts the displays (tools/vtarget on ptys paced at B
baud, every received image kept in OUT/images<n>/), starts the station on 127.0.0.1 with a free
port and a token file, prints the URL, saves a picture of the page (headless Chromium through
Selenium) once units have passed, and after N closed units stops the station with SIGTERM. Then
it prints a summary per head from the station's records and checks:
  - the station ended with exit code 0 and left no unit open;
  - every passed unit's three images reached its display byte for byte the same as the first
    passed unit's, and the display's flash holds exactly the kit (every other byte erased);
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

        db = os.path.join(out, "units.db")
        argv = [args.brennix, "station", "--listen", "127.0.0.1:0", "--db", db, "--pause", "1000",
                "--token-file", tokens, "-l", os.path.join(out, "production.csv")]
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
            "SELECT head, result, exit_code, message, seconds, bytes FROM units ORDER BY seq"
        ).fetchall()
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

    expected = bytearray([demo_kit.ERASED]) * FLASH_SIZE
    for name in demo_kit.described_files(kit_folder):
        for start, data in demo_kit.load_hex(demo_kit.on_disk(kit_folder, name)):
            expected[start:start + len(data)] = data
    reference = None
    for n in range(1, DISPLAYS):
        images_dir = os.path.join(out, "images%d" % n)
        passed = len([r for r in rows if r[0] == n and r[1] == "passed"])
        with open(os.path.join(out, "vtarget%d.jsonl" % n)) as f:
            logged = [json.loads(l) for l in f if l.strip()]
        good = ["image-%d.bin" % entry["image"] for entry in logged if entry.get("ok")]
        if reference is None and len(good) >= 3:
            reference = [os.path.join(images_dir, f) for f in good[:3]]
        triples = [good[i:i + 3] for i in range(0, len(good) - len(good) % 3, 3)]
        same = all(filecmp.cmp(os.path.join(images_dir, f), reference[i], shallow=False)
                   for triple in triples for i, f in enumerate(triple)) if reference else False
        with open(os.path.join(out, "flash%d.bin" % n), "rb") as f:
            flash = f.read()
        wrong = next(demo_kit.differences(flash, bytes(expected)), None)
        if len(triples) < passed or not same or wrong is not None:
            print("demo_station.py: FAILED: display %d: %d passed units, %d whole kits received,"
                  " all alike: %s, flash: %s" % (n, passed, len(triples), same,
                                                 "right" if wrong is None else
                                                 "wrong at %05Xh" % wrong[0]))
            ok = False
        else:
            print("  display %d: %d passed units, each unit's %d images byte for byte the kit's,"
                  " flash holds exactly the kit" % (n, passed, 3))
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
