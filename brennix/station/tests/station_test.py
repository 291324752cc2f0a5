#!/usr/bin/env python3
"""brennix station as a line runs it: the real program with its heads on virtual displays
(tools/vtarget on ptys), watched and driven through its API over HTTP on 127.0.0.1, its records
read with SQLite. Every display's flash is compared with the kit byte for byte.

    station_test.py BRENNIX VTARGET REPO

Each case starts its own displays and station in a temporary folder and stops them by process id.
"""

import csv
import http.client
import importlib.util
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

BRENNIX, VTARGET, REPO = sys.argv[1:4]
del sys.argv[1:4]

_spec = importlib.util.spec_from_file_location("demo_kit", os.path.join(REPO, "scripts", "demo_kit.py"))
demo_kit = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo_kit)

FLASH_SIZE = 0x30000
TOKEN = "line-3-secret-token"
WAIT = 60  # seconds any one expectation may take before the case fails
# What a sanitizer says when it stops a program (the tsan preset's programs end at the first
# report; the native preset's ASan and UBSan end at theirs): a program's output holding it fails
# the case even where the program's end is not looked at.
SANITIZER_REPORT = re.compile(r"(Thread|Address|Leak|UndefinedBehavior)Sanitizer|runtime error:")


def wait_for(what, check, timeout=WAIT, state=None):
    """Polls check() until it returns something true; fails the case with `what` (and what
    state() tells, to show where things stood) otherwise."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what +
                                 ("; " + state() if state else ""))
        time.sleep(0.05)


class Display:
    """One virtual display: vtarget on a pty whose symlink is the head's device."""

    def __init__(self, folder, n, *options):
        self.link = os.path.join(folder, "display%d" % n)
        self.control = os.path.join(folder, "control%d" % n)
        self.flash = os.path.join(folder, "flash%d.bin" % n)
        self.log = os.path.join(folder, "vtarget%d.jsonl" % n)
        self.err = os.path.join(folder, "vtarget%d.err" % n)
        with open(self.err, "wb") as err:
            self.process = subprocess.Popen(
                [VTARGET, "--link=" + self.link, "--control-link=" + self.control,
                 "--flash=" + self.flash, "--flash-size=%d" % FLASH_SIZE, "--log=" + self.log]
                + list(options), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        wait_for("vtarget %d to be ready" % n, lambda: "ready on" in self.errors())

    def errors(self):
        with open(self.err, errors="replace") as f:
            return f.read()

    def command(self, line):
        """A control line and its one-line reply."""
        with open(self.control, "r+b", buffering=0) as port:
            os.write(port.fileno(), (line + "\n").encode())
            reply = b""
            while not reply.endswith(b"\n"):
                reply += os.read(port.fileno(), 256)
        return reply.decode().strip()

    def images(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Station:
    """brennix station on the displays' links, its page on `listen` (a free port of 127.0.0.1
    unless told)."""

    def __init__(self, case, kit, db, links, *options, token_file=None, listen="127.0.0.1:0",
                 pause_ms=200):
        self.case = case
        self.out = os.path.join(os.path.dirname(db), "station-%d.out" % time.monotonic_ns())
        argv = [BRENNIX, "station", "--listen", listen, "--db", db, "--pause", str(pause_ms)]
        for link in links:
            argv += ["-p", link]
        if token_file:
            argv += ["--token-file", token_file]
        argv += list(options) + [kit]
        self.stdout = open(self.out, "w+b")
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.stdout,
                                        stderr=subprocess.STDOUT)
        line = wait_for("the station's start line", self._start_line)
        self.start_line = line
        url = line.rsplit(" ", 1)[1]
        host_port = url.split("//", 1)[1].rstrip("/")
        self.host, port = host_port.rsplit(":", 1)
        self.port = int(port)

    def output(self):
        with open(self.out, "rb") as f:
            return f.read().decode(errors="replace")

    def _start_line(self):
        if self.process.poll() is not None:
            raise AssertionError("the station ended at its start (%d):\n%s"
                                 % (self.process.returncode, self.output()))
        for line in self.output().splitlines():
            if line.startswith("brennix station: ") and "http://" in line:
                return line
        return None

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            answer = connection.getresponse()
            data = answer.read()
            return answer.status, data
        finally:
            connection.close()

    def get(self, path):
        status, data = self.request("GET", path)
        self.case.assertEqual(status, 200, path + ": " + data.decode(errors="replace"))
        return json.loads(data)

    def post(self, path, body=None, token=TOKEN):
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        status, data = self.request("POST", path, body=json.dumps(body) if body is not None else "",
                                    headers=headers)
        return status, json.loads(data) if data else None

    def heads(self):
        return self.get("/api/heads")

    def units(self, limit=1000):
        return self.get("/api/units?limit=%d" % limit)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("the station did not end within 30 s of " + str(sig))
        self.stdout.close()
        return self.process.returncode


class StationCase(unittest.TestCase):
    """A temporary folder with the demo kit and a token file; the displays and stations a case
    starts, stopped at its end, where neither may have met a sanitizer report. No cases of its
    own: station_start_test.py builds on it too."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="brx-station-")
        self.kit_folder = os.path.join(self.folder, "kit")
        os.makedirs(self.kit_folder)
        demo_kit.write_kit(self.kit_folder, False)
        self.kit = os.path.join(self.kit_folder, demo_kit.DESCRIPTION)
        self.db = os.path.join(self.folder, "units.db")
        self.token_file = os.path.join(self.folder, "tokens")
        with open(self.token_file, "w") as f:
            f.write("# the line's tokens\n" + TOKEN + "\n")
        os.chmod(self.token_file, 0o600)
        self.displays = []
        self.stations = []

    def tearDown(self):
        for station in self.stations:
            if station.process.poll() is None:
                station.process.kill()
                station.process.wait()
        for display in self.displays:
            display.stop()
        for station in self.stations:
            self.assertNoSanitizerReport("the station", station.output())
        for display in self.displays:
            self.assertNoSanitizerReport("a display (vtarget)", display.errors())

    def assertNoSanitizerReport(self, who, output):
        found = SANITIZER_REPORT.search(output)
        self.assertIsNone(found, "%s met a sanitizer report:\n%s" % (who, output))

    def display(self, *options):
        display = Display(self.folder, len(self.displays) + 1, *options)
        self.displays.append(display)
        return display

    def station(self, *options, displays=None, listen="127.0.0.1:0", pause_ms=200):
        displays = displays if displays is not None else self.displays
        station = Station(self, self.kit, self.db, [d.link for d in displays], *options,
                          token_file=self.token_file, listen=listen, pause_ms=pause_ms)
        self.stations.append(station)
        return station

    def expected_flash(self):
        expected = bytearray([demo_kit.ERASED]) * FLASH_SIZE
        for name in demo_kit.described_files(self.kit_folder):
            for start, data in demo_kit.load_hex(demo_kit.on_disk(self.kit_folder, name)):
                expected[start:start + len(data)] = data
        return bytes(expected)


class StationTest(StationCase):
    def assertFlashHoldsTheKit(self, display):
        with open(display.flash, "rb") as f:
            flash = f.read()
        self.assertEqual(len(flash), FLASH_SIZE)
        wrong = next(demo_kit.differences(flash, self.expected_flash()), None)
        self.assertIsNone(wrong, "%s: first wrong byte (address, wanted, read)" % display.flash)

    def closed(self, station, head=None):
        return [u for u in station.units()
                if u["result"] is not None and (head is None or u["head"] == head)]

    # Four heads, display after display; head 4's display cancels its images with its words. The records, the
    # API and what the displays logged agree, and every passed display holds the kit.
    def test_four_heads_record_every_unit_as_the_displays_saw_it(self):
        for _ in range(3):
            self.display()
        self.display("--cancel-at=2", "--cancel-text=Panel\\sID\\smismatch")
        station = self.station()
        self.assertRegex(station.start_line,
                         r"^brennix station: 4 heads, kit .*KVT\.inf \(sha256 [0-9a-f]{64}\), "
                         r"http://127\.0\.0\.1:\d+/$")
        wait_for("two closed units on every head",
                 lambda: all(len(self.closed(station, h)) >= 2 for h in range(1, 5)))
        self.assertEqual(station.stop(), 0)
        output = station.output()
        self.assertIn("stopped (SIGTERM)", output)

        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            rows = db.execute("SELECT head, result, exit_code, message, bytes, id FROM units "
                              "ORDER BY seq").fetchall()
            items = db.execute("SELECT unit_seq, file, exit_code, target_line FROM unit_items "
                               "ORDER BY unit_seq, position").fetchall()
        self.assertTrue(all(r[1] is not None for r in rows), "a unit left open after SIGTERM")
        ids = [r[5] for r in rows]
        self.assertEqual(len(ids), len(set(ids)))
        kit_bytes = sum(len(d) for n in demo_kit.described_files(self.kit_folder)
                        for _, d in demo_kit.load_hex(demo_kit.on_disk(self.kit_folder, n)))
        for head in (1, 2, 3):
            mine = [r for r in rows if r[0] == head]
            passed = [r for r in mine if r[1] == "passed"]
            # The last one may have been cancelled by the stop.
            self.assertGreaterEqual(len(passed), 2)
            self.assertTrue(all(r[1] in ("passed", "cancelled") for r in mine), mine)
            for r in passed:
                self.assertEqual(r[2], 0)
                self.assertGreater(r[4], kit_bytes)  # the images, headers and all
            # Every passed unit is three images the display applied with success.
            successes = [i for i in self.displays[head - 1].images()
                         if "success" in json.dumps(i)]
            self.assertGreaterEqual(len(successes), 3 * len(passed))
            self.assertFlashHoldsTheKit(self.displays[head - 1])
        refused = [r for r in rows if r[0] == 4]
        self.assertGreaterEqual(len(refused), 2)
        for r in refused:
            self.assertIn(r[1], ("failed", "cancelled"))
        self.assertTrue(any(r[1] == "failed" and r[2] != 0 and "Panel ID mismatch" in r[3]
                            for r in refused), refused)
        refused_items = [i for i in items if i[0] in {
            seq for (seq,) in sqlite3.connect(self.db).execute(
                "SELECT seq FROM units WHERE head = 4")}]
        self.assertTrue(any(i[3] == "Panel ID mismatch" for i in refused_items), refused_items)

    # Another program holds the records' write lock (an import, a tool's transaction) while the
    # displays flash, for longer than SQLite's busy wait: no head waits for it in the middle of a
    # transfer, every display flashed ends as one closed unit, and once the lock has been held
    # too long the heads pause after their units with the reason on /api/heads, then resume by
    # themselves when it goes.
    def test_a_held_records_lock_loses_no_unit_and_pauses_the_heads_until_it_goes(self):
        for _ in range(2):
            self.display()
        station = self.station()
        wait_for("a closed unit on every head",
                 lambda: all(len(self.closed(station, h)) >= 1 for h in (1, 2)))
        holder = sqlite3.connect(self.db, timeout=WAIT, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        images_at_lock = [len(d.images()) for d in self.displays]
        paused = wait_for(
            "every head paused for the records",
            lambda: all(h["state"] == "paused" and "refuse writes" in h["reason"]
                        for h in station.heads()) and station.heads(),
            state=lambda: json.dumps(station.heads()))
        self.assertTrue(all(not h["pause_requested"] for h in paused), paused)
        # The heads went on flashing while the file was locked: at least the units in progress.
        grown = sum(len(d.images()) - n for d, n in zip(self.displays, images_at_lock))
        self.assertGreaterEqual(grown, 3)
        holder.execute("COMMIT")
        holder.close()
        closed_at_resume = [len(self.closed(station, h)) for h in (1, 2)]
        wait_for("every head flashing again with no reason",
                 lambda: all(h["reason"] == "" and h["state"] != "paused" for h in station.heads()),
                 state=lambda: json.dumps(station.heads()))
        wait_for("a closed unit on every head after the lock went",
                 lambda: all(len(self.closed(station, h)) > closed_at_resume[h - 1]
                             for h in (1, 2)))
        # Paused before the stop, so no unit is cut between a display's apply and its result
        # line (that unit would rightly be recorded as cancelled, its image applied).
        for h in (1, 2):
            self.assertEqual(station.post("/api/heads/%d/pause" % h)[0], 200)
        wait_for("every head paused",
                 lambda: all(h["state"] == "paused" for h in station.heads()),
                 state=lambda: json.dumps(station.heads()))
        self.assertEqual(station.stop(), 0)
        output = station.output()
        self.assertIn("refuse writes", output)
        self.assertIn("take writes again", output)
        self.assertNotIn('{"message"', output, "a unit was left unwritten")

        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM units WHERE result IS NULL")
                             .fetchone()[0], 0, "a unit left open")
            applied = dict(db.execute(
                "SELECT u.head, count(*) FROM unit_items i JOIN units u ON u.seq = i.unit_seq "
                "WHERE i.exit_code = 0 GROUP BY u.head").fetchall())
            stored = db.execute("SELECT count(*), total(result = 'passed') FROM units").fetchone()
        # The station's running totals, counted as units committed, tell what the file holds.
        self.assertRegex(output, r"records: %d units, %d passed, in " % (stored[0], stored[1]))
        # Every image a display applied with success is an item of a closed unit of its head.
        for head, display in enumerate(self.displays, 1):
            successes = [i for i in display.images() if "success" in json.dumps(i)]
            self.assertEqual(applied.get(head, 0), len(successes), "head %d" % head)
            self.assertFlashHoldsTheKit(display)

    # The API's errors, one JSON shape each; a right token changes the head.
    def test_the_api_refuses_what_it_must_with_one_error_shape(self):
        self.display("--no-announce")
        station = self.station()
        cases = [
            ("no token", "/api/heads/1/pause", None, None, 401),
            ("another scheme", "/api/heads/1/pause", None, "Basic " + TOKEN, 401),
            ("wrong token", "/api/heads/1/pause", None, "Bearer nope", 403),
            ("unknown head", "/api/heads/9/pause", None, "Bearer " + TOKEN, 404),
            ("bad body", "/api/heads/1/serial", "{not json", "Bearer " + TOKEN, 400),
            ("no serial", "/api/heads/1/serial", "{}", "Bearer " + TOKEN, 400),
            ("control characters", "/api/heads/1/serial", json.dumps({"serial": "A\x07B"}),
             "Bearer " + TOKEN, 400),
        ]
        for name, path, body, auth, status in cases:
            with self.subTest(name):
                headers = {"Content-Type": "application/json"}
                if auth:
                    headers["Authorization"] = auth
                got, data = station.request("POST", path, body=body or "", headers=headers)
                self.assertEqual(got, status, data)
                error = json.loads(data)["error"]
                self.assertEqual(error["status"], status)
                self.assertTrue(error["code"] and error["detail"])
        self.assertEqual(station.heads()[0]["pause_requested"], False)
        self.assertEqual(station.stop(), 0)

    # Pause and resume between units, and a serial number carried into the next unit's record.
    def test_pause_resume_and_a_serial_number(self):
        self.display()
        station = self.station()
        wait_for("a first unit", lambda: self.closed(station))
        status, head = station.post("/api/heads/1/pause")
        self.assertEqual(status, 200, head)
        self.assertTrue(head["pause_requested"])
        wait_for("the head to pause", lambda: station.heads()[0]["state"] == "paused")
        # The unit the pause waited for is closed by the records writer on its own.
        wait_for("the last unit closed", lambda: all(u["result"] for u in station.units()))
        paused_at = len(self.closed(station))
        images = len(self.displays[0].images())
        # A paused head takes no display: the display stays untouched while the head stays paused
        # for longer than several units would take.
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            self.assertEqual(station.heads()[0]["state"], "paused")
            time.sleep(0.1)
        self.assertEqual(len(self.closed(station)), paused_at)
        self.assertEqual(len(self.displays[0].images()), images)

        status, head = station.post("/api/heads/1/serial", {"serial": "KVT-0042<b>"})
        self.assertEqual(status, 200, head)
        self.assertEqual(head["next_serial"], "KVT-0042<b>")
        status, head = station.post("/api/heads/1/resume")
        self.assertEqual(status, 200, head)
        unit = wait_for("a unit with the serial",
                        lambda: next((u for u in self.closed(station)
                                      if u["serial"] == "KVT-0042<b>"), None))
        self.assertEqual(unit["result"], "passed")
        self.assertEqual(len([u for u in station.units() if u["serial"] == "KVT-0042<b>"]), 1)
        self.assertEqual(station.stop(), 0)

    # An adapter pulled mid-unit: the unit ends with 9 and is recorded, the head shows missing,
    # and it takes displays again once the device is back under its name; the other head never
    # notices.
    def test_a_head_whose_device_goes_and_comes_back(self):
        # The first display's cable is pulled at the third block of an image (the kit's second
        # has five); while the device is gone its next session is told to keep the cable in.
        pulled = self.display("--baud=115200", "--hangup-at=3", "--hangup-ms=2500")
        steady = self.display()
        station = self.station()
        lost = wait_for("the lost unit's record",
                        lambda: next((u for u in self.closed(station, 1) if u["exit_code"] == 9),
                                     None))
        self.assertEqual(lost["result"], "failed")
        self.assertIn("port stopped working", lost["message"])
        self.assertEqual(station.heads()[0]["state"], "missing")
        # A config forgets the display's session, so it must come while the cable is out: the
        # status before and after it says the line was down all along.
        self.assertIn("line=down", pulled.command("status"))
        self.assertEqual(pulled.command("config hangup-at=0"), "ok")
        self.assertIn("line=down", pulled.command("status"))
        gone = time.monotonic()
        wait_for("head 1 back", lambda: station.heads()[0]["state"] != "missing", timeout=10)
        # The device returns 2.5 s after the pull and the head looks every half second; measured
        # generously here, as the check is not a benchmark.
        self.assertLess(time.monotonic() - gone, 6)
        wait_for("a passed unit on head 1 after its return",
                 lambda: any(u["result"] == "passed" for u in self.closed(station, 1)),
                 state=lambda: "heads %s, units %s, display: %s" % (
                     station.heads(), station.units(), pulled.command("status")))
        self.assertTrue(self.closed(station, 2))
        self.assertEqual([u for u in self.closed(station, 2) if u["result"] != "passed"], [])
        self.assertEqual(station.stop(), 0)
        self.assertFlashHoldsTheKit(pulled)
        self.assertFlashHoldsTheKit(steady)

    # SIGKILL mid-unit, then a restart on the same records: the open unit becomes interrupted,
    # every closed unit is there once, and the file is sound. Then SIGTERM mid-unit.
    def test_a_station_killed_mid_unit_then_restarted(self):
        self.display("--baud=57600")
        station = self.station("-b", "57600")
        wait_for("a first unit", lambda: self.closed(station))
        # The head says "flashing" at the display's handshake; the unit's start reaches the file
        # through the records writer a moment later: the kill must come after it.
        wait_for("a unit in progress, in the records",
                 lambda: station.heads()[0]["state"] == "flashing"
                 and next((u for u in station.units(5) if u["result"] is None), None))
        closed_before = {u["id"] for u in self.closed(station)}
        station.stop(signal.SIGKILL)
        with sqlite3.connect(self.db) as db:
            open_units = db.execute("SELECT id FROM units WHERE result IS NULL").fetchall()
        self.assertEqual(len(open_units), 1)
        # The display ends its session when the port closes; the next open begins a new one.
        station = self.station("-b", "57600")
        self.assertIn("interrupted", station.output())
        wait_for("a unit after the restart",
                 lambda: len(self.closed(station)) > len(closed_before) + 1)
        # A service's stop mid-unit: the display gets its CAN, the unit is recorded as
        # cancelled, the station ends with 0.
        # In the first half of the kit's big image (a unit takes about a second at 57600 baud),
        # so the signal meets a transfer in full flow.
        def early_in_main():
            head = station.heads()[0]
            return (head["state"] == "flashing" and head["file"] == "Main.hex"
                    and head["percent"] < 45
                    and next((u for u in station.units(5) if u["result"] is None), None))
        in_progress = wait_for("a unit early in its big image", early_in_main)
        self.assertEqual(station.stop(), 0)
        self.assertIn(b"cancelled by the host",
                      wait_for("the display's cancelled image", lambda: "cancelled by the host" in
                               self.displays[0].command("last") and b"cancelled by the host"))
        with sqlite3.connect(self.db) as db:
            cancelled = db.execute("SELECT result, exit_code, message FROM units WHERE id = ?",
                                   (in_progress["id"],)).fetchone()
        self.assertEqual(cancelled[:2], ("cancelled", 7))
        self.assertIn("cancelled by SIGTERM", cancelled[2])
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            results = dict(db.execute("SELECT id, result FROM units").fetchall())
            counts = db.execute("SELECT id, count(*) FROM units GROUP BY id "
                                "HAVING count(*) > 1").fetchall()
        self.assertEqual(results[open_units[0][0]], "interrupted")
        self.assertEqual(counts, [])
        for unit_id in closed_before:
            self.assertEqual(results[unit_id], "passed")
        # The totals the restarted station read once (the interrupted unit among them) and then
        # counted as its units closed are what the file holds.
        passed = sum(1 for r in results.values() if r == "passed")
        self.assertRegex(station.output(), r"records: %d units, %d passed, in " %
                         (len(results), passed))

    # The rules of a unit, where the fault lies between the processes.

    def unit_rows(self):
        with sqlite3.connect(self.db) as db:
            return db.execute("SELECT head, result, exit_code, message FROM units "
                              "ORDER BY seq").fetchall()

    def block_one_waits_for_its_ack(self, display):
        """Waits until the display has taken block 1 of the unit's first image: the station has
        read its handshake and waits for the ACK, which --reply-delay-us holds back."""
        wait_for("block 1 at the display", lambda: display.command("status").endswith(
            "images=0 open=1 blocks=1"), state=display.errors)

    # A head whose port no display answers on is no unit, whatever -o says: it stays waiting and
    # records nothing, and the production log gets no line for it, while the other head flashes.
    def test_an_idle_head_records_nothing_and_logs_no_line(self):
        idle = self.display("--no-announce")
        self.display()
        log = os.path.join(self.folder, "line.csv")
        station = self.station("-o", "1", "-l", log)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            self.assertEqual(station.heads()[0]["state"], "waiting")
            self.assertEqual([u for u in station.units() if u["head"] == 1], [])
            time.sleep(0.1)
        wait_for("a unit on the other head", lambda: self.closed(station, 2))
        self.assertIn("open=1", idle.command("status"), "the idle head keeps its port open")
        self.assertEqual(station.stop(), 0)
        self.assertEqual([r for r in self.unit_rows() if r[0] == 1], [])
        with open(log, newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertTrue(rows)
        self.assertEqual([r for r in rows if r["port"] == idle.link], [])

    # A display that answers and then goes silent, with -o 1: its unit fails with 8 once the
    # display has been silent for a second (not after the protocol's tries of 10 s each).
    def test_a_display_silent_after_its_handshake_fails_its_unit_with_8(self):
        self.display("--silent-from=1")
        # The long pause keeps the head from taking the display's next session in this case.
        station = self.station("-o", "1", pause_ms=600000)
        unit = wait_for("the silent display's unit", lambda: self.closed(station, 1),
                        timeout=30)[0]
        self.assertEqual((unit["result"], unit["exit_code"]), ("failed", 8))
        self.assertIn("did not answer within 1 s", unit["message"])
        self.assertEqual(station.stop(), 0)
        self.assertEqual(self.unit_rows(), [(1, "failed", 8, unit["message"])])

    # A pause that comes after a display's handshake and before block 1's ACK never cancels:
    # the unit goes on and passes, and the head pauses after it.
    def test_a_pause_between_handshake_and_block_one_waits_for_the_unit(self):
        display = self.display("--reply-delay-us=2000000")
        station = self.station()
        self.block_one_waits_for_its_ack(display)
        status, head = station.post("/api/heads/1/pause")
        self.assertEqual(status, 200, head)
        # The premise: the head had the display's handshake and no ACK yet.
        self.assertEqual((head["state"], head["percent"]), ("flashing", 0), head)
        wait_for("the head to pause", lambda: station.heads()[0]["state"] == "paused")
        # The head pauses at the unit's end; the records writer commits the unit on its own.
        wait_for("the unit closed", lambda: all(u["result"] for u in station.units()))
        self.assertEqual([(u["result"], u["exit_code"]) for u in station.units()],
                         [("passed", 0)])
        self.assertNotIn("cancelled by the host", json.dumps(display.images()))
        self.assertEqual(station.stop(), 0)
        self.assertFlashHoldsTheKit(display)

    # SIGTERM after a display's handshake and before block 1's ACK: the display gets its CAN,
    # the unit is recorded as cancelled with the signal's words, and the station ends with 0.
    def test_sigterm_between_handshake_and_block_one_cancels_the_unit(self):
        display = self.display("--reply-delay-us=2000000")
        station = self.station()
        self.block_one_waits_for_its_ack(display)
        self.assertEqual(station.stop(), 0)
        wait_for("the display's cancelled image",
                 lambda: "cancelled by the host" in display.command("last"))
        rows = self.unit_rows()
        self.assertEqual([r[:3] for r in rows], [(1, "cancelled", 7)])
        self.assertIn("cancelled by SIGTERM", rows[0][3])

    # Malformed and oversized requests, each on its own connection; after every one the station
    # still answers and its head still flashes.
    def test_malformed_requests_leave_the_station_serving_and_flashing(self):
        self.display()
        station = self.station()
        wait_for("a first unit", lambda: self.closed(station))
        requests = [
            ("garbage", b"\x00\x01\x02 hello\r\n\r\n"),
            ("no version", b"GET /api/heads\r\n\r\n"),
            ("huge header", b"GET /api/heads HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 65536
             + b"\r\n\r\n"),
            ("huge body", b"POST /api/heads/1/serial HTTP/1.1\r\nHost: x\r\nContent-Length: "
             b"10000000\r\nAuthorization: Bearer " + TOKEN.encode() + b"\r\n\r\n" + b"{" * 65536),
            ("bad length", b"POST /api/heads/1/pause HTTP/1.1\r\nHost: x\r\nContent-Length: -5"
             b"\r\n\r\n"),
            ("path escape", b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("half a request", b"GET /api/heads HTTP/1.1\r\nHost: x\r\n"),
        ]
        for name, raw in requests:
            with self.subTest(name):
                with socket.create_connection((station.host, station.port), timeout=15) as s:
                    try:
                        s.sendall(raw)
                        s.shutdown(socket.SHUT_WR)
                        answer = s.recv(65536)
                    except (BrokenPipeError, ConnectionResetError):
                        answer = b""
                    self.assertNotIn(b"root:", answer)
                    if answer:
                        self.assertRegex(answer.split(b"\r\n", 1)[0], rb"^HTTP/1\.1 [45]\d\d ")
                self.assertEqual(len(station.heads()), 1)
        before = len(self.closed(station))
        wait_for("the head to go on flashing", lambda: len(self.closed(station)) > before + 1)
        self.assertEqual(station.stop(), 0)

    # The yield report over the station's records, and the station's production log taken into
    # new records twice: both tell the same totals, and the second import adds nothing.
    def test_report_and_import_log_tell_what_the_records_hold(self):
        self.display()
        self.display("--cancel-at=2", "--cancel-text=Panel\\sID\\smismatch")
        log = os.path.join(self.folder, "line.csv")
        station = self.station("-l", log)
        wait_for("three units on each head",
                 lambda: all(len(self.closed(station, h)) >= 3 for h in (1, 2)))
        self.assertEqual(station.stop(), 0)
        with sqlite3.connect(self.db) as db:
            per_head = dict(db.execute(
                "SELECT head, count(*) FROM units WHERE result IS NOT NULL GROUP BY head"))
            passed = db.execute("SELECT count(*) FROM units WHERE result = 'passed'").fetchone()[0]

        def report(db, by):
            run = subprocess.run([BRENNIX, "report", "--db", db, "--by", by, "--format", "json"],
                                 capture_output=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            return json.loads(run.stdout)

        groups = report(self.db, "head")
        self.assertEqual({g["head"]: g["units"] for g in groups}, per_head)
        self.assertEqual(sum(g["passed"] for g in groups), passed)
        refused = next(g for g in groups if g["head"] == 2)
        self.assertEqual(refused["passed"], 0)
        self.assertIn("Panel ID mismatch", refused["top_failures"][0]["message"])

        imported = os.path.join(self.folder, "imported.db")
        for new in (sum(per_head.values()), 0):
            run = subprocess.run([BRENNIX, "import-log", log, "--db", imported],
                                 capture_output=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn(b"%d new in the records" % new, run.stdout)
        totals = report(imported, "station")
        self.assertEqual(len(totals), 1)
        self.assertEqual(totals[0]["units"], sum(per_head.values()))
        self.assertEqual(totals[0]["passed"], passed)

    # What stops the station from starting says so and what to do.
    def test_refuses_to_start_without_what_it_needs(self):
        os.chmod(self.token_file, 0o644)
        short_tokens = os.path.join(self.folder, "short-tokens")
        with open(short_tokens, "w") as f:
            f.write("# one guessable token\n" + TOKEN + "\nx\n")
        os.chmod(short_tokens, 0o600)
        link = os.path.join(self.folder, "nothing-here")
        cases = [
            ("token file others may read", ["--token-file", self.token_file], "chmod"),
            ("no kit", ["--db", self.db], "Invalid"),
            ("a one-character token", ["--token-file", short_tokens], "line 3"),
        ]
        for name, options, says in cases:
            with self.subTest(name):
                kit = self.kit if name != "no kit" else os.path.join(self.folder, "none.inf")
                run = subprocess.run([BRENNIX, "station", "--listen", "127.0.0.1:0", "--db",
                                      self.db, "-p", link] + options + [kit],
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertNotEqual(run.returncode, 0)
                self.assertNoSanitizerReport("brennix station", run.stderr.decode())
                if name == "a one-character token":
                    self.assertEqual(run.returncode, 3, run.stderr)
                    self.assertIn("at least 16", run.stderr.decode())
                self.assertIn(says, run.stderr.decode())
                self.assertEqual(run.stdout, b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
