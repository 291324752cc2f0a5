#!/usr/bin/env python3
"""brennix station's page in a real browser: headless Chromium driven through Selenium against the
real program, its heads on virtual displays (tools/vtarget on ptys), its page on 127.0.0.1. The
page is read through the hooks app.js lists at its top; every case ends with the browser's console
free of errors and of Content-Security-Policy reports.

    station_page_test.py BRENNIX VTARGET REPO

Each case starts its own displays and station in a temporary folder and stops them by process id;
one browser serves the whole file. With BRX_STATION_SCREENSHOT=PATH set, the four-head case saves
what the page shows to PATH (the README's picture).
"""

import base64
import importlib.util
import os
import re
import shutil
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

BRENNIX, VTARGET, REPO = sys.argv[1:4]
del sys.argv[1:4]

# The API test's displays, station and kit, used as they are; it takes its programs from the
# command line when it loads.
_argv = sys.argv
sys.argv = [_argv[0], BRENNIX, VTARGET, REPO]
_spec = importlib.util.spec_from_file_location(
    "station_test", os.path.join(REPO, "brennix", "station", "tests", "station_test.py"))
station_test = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(station_test)
sys.argv = _argv
demo_kit = station_test.demo_kit
Display = station_test.Display
Station = station_test.Station
TOKEN = station_test.TOKEN

WAIT = 60  # seconds any one expectation may take before the case fails
POLL = 0.05  # seconds between two looks at the page
CHROMEDRIVER = "/usr/bin/chromedriver"
PANEL_TEXT = "Panel ID mismatch"
# What a display says when it refuses an image: markup with a handler, as a hostile or broken
# target might send it. vtarget reads \s as a space.
HOSTILE = "<img src=x onerror=window.__pwned=1>"
HOSTILE_OPTION = "--cancel-text=" + HOSTILE.replace(" ", "\\s")
SERIAL = "KVT-0042<b>x</b>"
# A command the station refused for its token: the only console errors a case may expect.
REFUSED = re.compile(r"/api/heads/\d+/(pause|resume|serial) - Failed to load resource: the server "
                     r"responded with a status of (401|403)\b")

# One tile as its hooks show it.
TILE_JS = """
const tile = document.querySelector(`section.head[data-head="${arguments[0]}"]`);
if (!tile) return null;
const text = (selector) => tile.querySelector(selector).textContent;
return {
  state: tile.dataset.state,
  stateShown: tile.querySelector('.state').dataset.state,
  stateWords: text('.state'),
  progress: tile.querySelector('progress.progress').value,
  percent: text('.percent'),
  result: tile.querySelector('.last-result').dataset.result,
  resultWords: text('.last-result'),
  message: text('.last-message'),
  lastData: text('.last-data'),
  reason: text('.reason'),
  nextSerial: text('.next-serial'),
  error: text('.error'),
  pauseEnabled: !tile.querySelector('button.pause').disabled,
  resumeEnabled: !tile.querySelector('button.resume').disabled,
};
"""

# The units table, newest first.
UNITS_JS = """
return [...document.querySelectorAll('#units tbody tr')].map((row) => ({
  id: row.dataset.unitId,
  result: row.dataset.result,
  head: row.querySelector('td.head-no').textContent,
  serial: row.querySelector('td.serial').textContent,
  data: row.querySelector('td.data').textContent,
  message: row.querySelector('.message-text').textContent,
  targetLines: [...row.querySelectorAll('code.target-line')].map((c) => c.textContent),
}));
"""


def save_whole_page(driver, path):
    """A PNG of the whole page at the window's width, the part below the window included."""
    width, height = driver.execute_script(
        "return [document.documentElement.clientWidth, document.documentElement.scrollHeight]")
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


class StationPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        options = webdriver.ChromeOptions()
        for argument in ("--headless", "--no-sandbox", "--disable-dev-shm-usage",
                         "--window-size=1280,1000"):
            options.add_argument(argument)
        # Every console level, so a warning or a policy report cannot pass unseen.
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="brx-station-page-")
        kit_folder = os.path.join(self.folder, "kit")
        demo_kit.write_kit(kit_folder, False)
        self.kit = os.path.join(kit_folder, demo_kit.DESCRIPTION)
        self.db = os.path.join(self.folder, "units.db")
        self.token_file = os.path.join(self.folder, "tokens")
        with open(self.token_file, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(self.token_file, 0o600)
        self.displays = []
        self.stations = []
        # Token refusals the case provokes on purpose: the browser reports each one.
        self.expected_refusals = 0
        self.driver.get("about:blank")
        self.driver.get_log("browser")  # what an earlier case left behind

    def tearDown(self):
        try:
            # Leave the page before its station ends, so a closed event stream is not logged.
            self.driver.get("about:blank")
            entries = self.driver.get_log("browser")
        finally:
            for station in self.stations:
                if station.process.poll() is None:
                    station.process.kill()
                    station.process.wait()
                station.stdout.close()
            for display in self.displays:
                display.stop()
            shutil.rmtree(self.folder, ignore_errors=True)
        policy = [e for e in entries if "Content Security Policy" in e["message"]]
        self.assertEqual(policy, [], "the page broke its Content-Security-Policy")
        refused = [e for e in entries if REFUSED.search(e["message"])]
        self.assertEqual(len(refused), self.expected_refusals, refused)
        problems = [e for e in entries
                    if e["level"] in ("SEVERE", "WARNING") and e not in refused]
        self.assertEqual(problems, [], "the browser's console has errors or warnings")

    # ---- set-up helpers ----

    def display(self, *options):
        display = Display(self.folder, len(self.displays) + 1, *options)
        self.displays.append(display)
        return display

    def station(self, *options):
        station = Station(self, self.kit, self.db, [d.link for d in self.displays], *options,
                          token_file=self.token_file)
        self.stations.append(station)
        return station

    def open_page(self, station, query=""):
        self.driver.get("http://%s:%d/%s" % (station.host, station.port, query))
        self.until("the event stream to open",
                   lambda d: d.find_element(By.ID, "connection").get_attribute("data-state")
                   == "open")

    # ---- reading the page ----

    def until(self, what, check, timeout=WAIT, seen=None):
        """Polls check(driver) until it returns something true; fails the case with `what` (and
        what seen() then returns, when given)."""
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=POLL).until(check)
        except TimeoutException:
            raise AssertionError("timed out waiting for %s%s" % (
                what, "; last seen: %r" % (seen(),) if seen else "")) from None

    def tile(self, head):
        return self.driver.execute_script(TILE_JS, head)

    def until_tile(self, what, head, check):
        """Waits until head's tile satisfies check(tile); returns that tile."""
        return self.until("head %d: %s" % (head, what),
                          lambda d: (lambda t: t if t and check(t) else None)(self.tile(head)),
                          seen=lambda: (self.tile(head), self.stations[-1].heads()[head - 1]))

    def tile_element(self, head, selector):
        return self.driver.find_element(
            By.CSS_SELECTOR, 'section.head[data-head="%d"] %s' % (head, selector))

    def units_shown(self):
        return self.driver.execute_script(UNITS_JS)

    def assertNoInjectedMarkup(self):
        """Text that came from the station made no element and ran nothing: the page itself has
        one script (app.js), no image and no bold text."""
        counts = self.driver.execute_script(
            "return ['img', 'script', 'b'].map((t) => document.getElementsByTagName(t).length)")
        self.assertEqual(counts, [0, 1, 0], "img, script, b")
        self.assertIsNone(self.driver.execute_script(
            "return window.__pwned === undefined ? null : window.__pwned"))

    # ---- the cases ----

    # Four heads, one of them on a display that refuses its images: the tiles come, a unit's
    # progress moves while its tile says flashing, the good heads turn passed and the refusing
    # head shows the display's words, as the API has them.
    def test_four_heads_show_progress_results_and_a_refusal(self):
        for _ in range(3):
            self.display("--baud=57600")
        self.display("--baud=57600", "--cancel-at=2", "--cancel-text=Panel\\sID\\smismatch")
        station = self.station("-b", "57600")
        self.open_page(station)
        self.until("four tiles",
                   lambda d: len(d.find_elements(By.CSS_SELECTOR, "section.head")) == 4)
        self.assertEqual(
            [e.get_attribute("data-head") for e in
             self.driver.find_elements(By.CSS_SELECTOR, "#heads > section.head")],
            ["1", "2", "3", "4"])

        # One sample per head and look; progress counts only if it grew between two looks at
        # the same flashing tile (a unit's bytes, not a new unit's start).
        last = {}

        def progress_moved(_driver):
            for head in (1, 2, 3):
                t = self.tile(head)
                before = last.get(head)
                last[head] = t if t and t["state"] == "flashing" else None
                if before and last[head] and last[head]["progress"] > before["progress"]:
                    return last[head]
            return None

        moving = self.until("a flashing tile whose progress moves", progress_moved)
        self.assertEqual(moving["stateShown"], "flashing")
        self.assertIn("Flashing", moving["stateWords"])
        self.assertEqual(moving["percent"], "%d %%" % moving["progress"])

        for head in (1, 2, 3):
            t = self.until_tile("passed", head, lambda t: t["result"] == "passed")
            self.assertIn("Last: Passed", t["resultWords"])
        refused = self.until_tile("failed with the display's words", 4,
                                  lambda t: t["result"] == "failed" and PANEL_TEXT in t["message"])
        self.assertIn("Last: Failed", refused["resultWords"])
        # Every unit of that display ends alike, so the API's last words are the tile's.
        api_head = station.heads()[3]
        self.assertEqual(api_head["last_result"], "failed")
        self.assertEqual(refused["message"], api_head["last_message"])

        rows = self.until("a refused unit and passed units in the table",
                          lambda d: (lambda rows: rows if any(r["result"] == "failed"
                                                              for r in rows)
                                     and {r["head"] for r in rows if r["result"] == "passed"}
                                     >= {"1", "2", "3"} else None)(self.units_shown()))
        failed = [r for r in rows if r["result"] == "failed"]
        self.assertTrue(all(r["head"] == "4" for r in failed), failed)
        self.assertIn(PANEL_TEXT, failed[0]["message"])
        self.assertIn(PANEL_TEXT, failed[0]["targetLines"])

        shot = os.environ.get("BRX_STATION_SCREENSHOT")
        if shot:
            # A moment with a unit half way through reads best.
            self.until("a tile half way through a unit", lambda d: any(
                t and t["state"] == "flashing" and 30 <= t["progress"] <= 90
                for t in map(self.tile, (1, 2, 3))))
            save_whole_page(self.driver, shot)

    # A head whose adapter is pulled mid-unit shows missing, comes back once the device is there
    # again, and goes on to pass a display.
    def test_an_unplugged_head_shows_missing_and_comes_back(self):
        # The cable is pulled at the third block of an image; the display stays gone 1.5 s.
        pulled = self.display("--baud=57600", "--hangup-at=3", "--hangup-ms=1500")
        station = self.station("-b", "57600")
        self.open_page(station)
        # Missing while the display itself says its cable is out, so it is the pull the tile
        # shows.
        gone = self.until("head 1: missing while the cable is out", lambda d: (
            lambda t: t if t and t["state"] == "missing"
            and "line=down" in pulled.command("status") else None)(self.tile(1)))
        self.assertEqual(gone["stateShown"], "missing")
        self.assertIn("Missing", gone["stateWords"])
        self.assertNotEqual(gone["result"], "passed")
        # Its next session keeps the cable in.
        self.assertEqual(pulled.command("config hangup-at=0"), "ok")
        self.until_tile("back from missing", 1, lambda t: t["state"] != "missing")
        self.until_tile("passed after its return", 1, lambda t: t["result"] == "passed")
        rows = self.until("the lost unit in the table",
                          lambda d: [r for r in self.units_shown() if r["result"] == "failed"])
        self.assertTrue(rows[0]["message"], rows)

    # Per-unit data: two serial numbers in the records' pool, so two units pass with theirs and
    # then the heads are held. The table and the tiles show each unit's serial and MAC as the API
    # has them, and a held tile says why.
    def test_unit_data_in_the_table_and_a_held_head_with_its_reason(self):
        import json
        import subprocess
        layout = os.path.join(self.folder, "unit-data.json")
        with open(layout, "w") as f:
            json.dump({"address": "0x0002F000", "size": 32, "fill": "0xFF", "fields": [
                {"name": "serial", "at": 0, "type": "text", "size": 12, "pool": "sn",
                 "format": "KVT{value:06d}"},
                {"name": "mac", "at": 12, "type": "mac48", "pool": "mac"}]}, f)
        for pool, first, last in (("sn", 1, 2), ("mac", 0x0050C2100000, 0x0050C21000FF)):
            subprocess.run([BRENNIX, "pool", "add", pool, "--first", str(first), "--last",
                            str(last), "--db", self.db], check=True, capture_output=True,
                           timeout=60)
        self.display()
        self.display()
        station = self.station("--unit-data", layout, "--lease", "4")
        self.open_page(station)
        for head in (1, 2):
            self.until_tile("held with its reason", head, lambda t: t["state"] == "held"
                            and t["reason"] == "no values left in pool sn; add a range with "
                            "brennix pool add")
        held = self.tile(1)
        self.assertEqual(held["stateShown"], "held")
        self.assertEqual(held["reason"], station.heads()[0]["reason"])
        units = [u for u in station.units() if u["result"] == "passed"]
        self.assertEqual(sorted(u["data"]["serial"] for u in units), ["KVT000001", "KVT000002"])
        rows = self.until("both units in the table", lambda d: (
            lambda rows: rows if len([r for r in rows if r["result"] == "passed"]) == 2 else None)(
                self.units_shown()))
        for unit in units:
            row = next(r for r in rows if r["id"] == unit["id"])
            self.assertIn("serial=" + unit["data"]["serial"], row["data"])
            self.assertIn("mac=" + unit["data"]["mac"], row["data"])
            self.assertRegex(unit["data"]["mac"], r"^00:50:C2:10:00:0[01]$")
        # Each head's tile shows its last unit's serial and MAC (units come newest first).
        for head in {u["head"] for u in units}:
            last = next(u for u in units if u["head"] == head)
            tile = self.tile(head)
            self.assertIn("serial=" + last["data"]["serial"], tile["lastData"])
            self.assertIn("mac=" + last["data"]["mac"], tile["lastData"])

    # A display's words are data: markup in them shows as the same characters in the tile and in
    # the units table, and nothing of it becomes an element or runs.
    def test_hostile_target_text_shows_as_text(self):
        self.display("--cancel-at=2", HOSTILE_OPTION)
        station = self.station()
        self.open_page(station)
        t = self.until_tile("failed with the display's words", 1,
                            lambda t: t["result"] == "failed" and HOSTILE in t["message"])
        api_head = station.heads()[0]
        self.assertIn(HOSTILE, api_head["last_message"])
        self.assertEqual(t["message"], api_head["last_message"])
        rows = self.until("the refused unit in the table",
                          lambda d: [r for r in self.units_shown() if r["result"] == "failed"])
        self.assertIn(HOSTILE, rows[0]["message"])
        self.assertIn(HOSTILE, rows[0]["targetLines"])
        self.assertNoInjectedMarkup()

    # Pause from the page: the token is asked, a wrong one is refused and asked again, the right
    # one pauses the head between units; a scanned serial number (Enter ends it) waits on the
    # tile; Resume needs no second asking, and the next unit's record carries the serial, shown
    # as text.
    def test_pause_resume_and_a_serial_number_from_the_page(self):
        self.display("--baud=57600")
        station = self.station("-b", "57600")
        self.open_page(station)
        token_form = self.driver.find_element(By.ID, "token-form")
        reason = self.driver.find_element(By.ID, "token-reason")
        token_input = self.driver.find_element(By.ID, "token")
        self.until_tile("flashing", 1, lambda t: t["state"] == "flashing" and t["pauseEnabled"])

        self.tile_element(1, "button.pause").click()
        self.until("the token form", lambda d: token_form.is_displayed())
        asked = reason.text
        self.assertIn("token", asked)

        token_input.send_keys("not-the-token")
        self.driver.find_element(By.ID, "token-save").click()
        self.expected_refusals = 1
        self.until("the token asked again with the refusal",
                   lambda d: token_form.is_displayed() and reason.text not in ("", asked))
        self.assertTrue(reason.text.startswith("Pause head 1: "), reason.text)
        self.assertEqual(self.tile(1)["error"], reason.text)
        self.assertFalse(station.heads()[0]["pause_requested"])

        # The right token goes early in a unit, so the pause has to wait for the unit's end.
        self.until_tile("early in a unit", 1,
                        lambda t: t["state"] == "flashing" and t["progress"] <= 42)
        token_input.send_keys(TOKEN + Keys.ENTER)
        self.until("the token form to close", lambda d: not token_form.is_displayed())
        pausing = self.until_tile("pausing after the unit", 1,
                                  lambda t: "pausing after this display" in t["stateWords"])
        self.assertEqual(pausing["state"], "flashing")
        self.assertFalse(pausing["pauseEnabled"])
        self.assertTrue(pausing["resumeEnabled"])
        paused = self.until_tile("paused", 1, lambda t: t["state"] == "paused")
        self.assertIn("Paused", paused["stateWords"])
        self.assertEqual(paused["error"], "")
        self.assertFalse(paused["pauseEnabled"])
        self.assertTrue(paused["resumeEnabled"])
        self.assertEqual(station.heads()[0]["state"], "paused")
        # The pause waited for the unit under way: nothing was cancelled for it.
        closed = [u for u in station.units() if u["result"] is not None]
        self.assertTrue(closed)
        self.assertEqual([u for u in closed if u["result"] != "passed"], [])

        # The serial is scanned while the head is paused, so no unit can take it before the
        # tile has shown it.
        serial = self.tile_element(1, "input.serial")
        serial.send_keys(SERIAL + Keys.ENTER)
        self.until_tile("the next serial number", 1,
                        lambda t: t["nextSerial"] == "Next serial: " + SERIAL)
        self.until("the scanned serial's field to clear",
                   lambda d: serial.get_attribute("value") == "")
        self.assertEqual(station.heads()[0]["next_serial"], SERIAL)

        self.tile_element(1, "button.resume").click()
        resumed = self.until_tile("running again", 1,
                                  lambda t: t["state"] != "paused" and t["pauseEnabled"])
        self.assertFalse(resumed["resumeEnabled"])
        self.assertFalse(token_form.is_displayed())
        unit = station_test.wait_for(
            "a closed unit with the serial", lambda: next(
                (u for u in station.units() if u["serial"] == SERIAL and u["result"]), None))
        self.assertEqual(unit["result"], "passed")
        self.assertEqual(len([u for u in station.units() if u["serial"] == SERIAL]), 1)
        row = self.until("the unit's row", lambda d: next(
            (r for r in self.units_shown() if r["id"] == unit["id"] and r["result"] == "passed"),
            None))
        self.assertEqual(row["serial"], SERIAL)
        self.until_tile("the serial taken", 1, lambda t: t["nextSerial"] == "Next serial: none")
        self.assertNoInjectedMarkup()

    # The kiosk view: tiles that share the whole window, large type, no controls, no units table
    # (and no request for units), still live.
    def test_kiosk_view_shows_large_tiles_only(self):
        for _ in range(4):
            self.display("--baud=57600")
        station = self.station("-b", "57600")
        self.open_page(station)
        self.until("four tiles",
                   lambda d: len(d.find_elements(By.CSS_SELECTOR, "section.head")) == 4)
        state_size = "return parseFloat(getComputedStyle(document.querySelector(" \
                     "'section.head .state')).fontSize)"
        normal_size = self.driver.execute_script(state_size)
        self.assertTrue(self.driver.find_element(By.ID, "units-section").is_displayed())

        self.open_page(station, "?kiosk=1")
        self.until("four tiles",
                   lambda d: len(d.find_elements(By.CSS_SELECTOR, "section.head")) == 4)
        self.assertIn("kiosk", self.driver.find_element(By.TAG_NAME, "body").get_attribute("class"))
        for hidden in ("#units-section", "#kit-section", "#chart-section", "#token-form",
                       "section.head .controls"):
            for element in self.driver.find_elements(By.CSS_SELECTOR, hidden):
                self.assertFalse(element.is_displayed(), hidden)
        self.assertGreater(self.driver.execute_script(state_size), normal_size * 1.3)
        view = self.driver.execute_script("return [window.innerWidth, window.innerHeight]")
        for element in self.driver.find_elements(By.CSS_SELECTOR, "section.head"):
            box = element.rect
            # Two by two, each tile close to a quarter of the window and wholly inside it.
            self.assertGreater(box["width"], 0.4 * view[0], box)
            self.assertGreater(box["height"], 0.35 * view[1], box)
            self.assertLessEqual(box["x"] + box["width"], view[0] + 1, box)
            self.assertLessEqual(box["y"] + box["height"], view[1] + 1, box)
        for head in range(1, 5):
            self.until_tile("passed", head, lambda t: t["result"] == "passed")
        requested = self.driver.execute_script(
            "return performance.getEntriesByType('resource').map((e) => e.name)")
        self.assertEqual([r for r in requested if "/api/units" in r], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
