#!/usr/bin/env python3
"""brennix station with a factory database: the real program on virtual displays, its units sent
on to a real PostgreSQL (tools/pgtest: a server of the test's own on a Unix socket), the server
stopped for a while and started again. Every unit the station recorded arrives exactly once with
its items, and the API showed the waiting count rise while the factory was away and fall after.

    station_factory_test.py BRENNIX VTARGET REPO
"""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

BRENNIX, VTARGET, REPO = sys.argv[1:4]
sys.path.insert(0, os.path.join(REPO, "tools", "pgtest"))
sys.path.insert(0, os.path.join(REPO, "brennix", "station", "tests"))
import station_test  # noqa: E402  (its Display, Station and wait_for; it reads sys.argv too)
from pgtest import PgServer  # noqa: E402

wait_for = station_test.wait_for


def psql(uri, sql):
    done = subprocess.run(["psql", uri, "-At", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          capture_output=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError("psql: " + done.stderr.decode(errors="replace"))
    return [line.split("|") for line in done.stdout.decode().splitlines() if line]


class StationFactoryTest(station_test.StationCase):
    # The station test's fixture (a kit, a token file, displays and stations stopped by id, none
    # of them with a sanitizer report), without its cases.
    def setUp(self):
        super().setUp()
        self.pg = PgServer.create()

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            self.pg.destroy()

    def test_units_reach_the_factory_once_through_an_outage(self):
        self.display()
        self.display()
        station = self.station("--factory-db", self.pg.uri(), "--name", "line-7")
        link = wait_for("the factory link", lambda: (
            station.get("/api/station")["factory"]["connected"] and station.get("/api/station")))
        self.assertEqual(link["station"], "line-7")
        wait_for("units in the factory", lambda: len(psql(self.pg.uri(),
                                                          "SELECT id FROM units")) >= 6)
        self.pg.stop(immediate=True)
        away = wait_for("the link to notice", lambda: (
            not station.get("/api/station")["factory"]["connected"]
            and station.get("/api/station")["factory"]["waiting"] >= 4
            and station.get("/api/station")))
        self.assertGreater(away["factory"]["oldest_waiting_seconds"], 0)
        self.pg.start()
        wait_for("the outbox to drain", lambda: (
            station.get("/api/station")["factory"]["connected"]
            and station.get("/api/station")["factory"]["waiting"] == 0))
        self.assertEqual(station.stop(), 0)

        # The last units (the stop's cancelled ones among them) wait in the outbox; a second
        # start sends them.
        station = self.station("--factory-db", self.pg.uri(), "--name", "line-7")
        wait_for("the rest of the outbox", lambda: (
            station.get("/api/station")["factory"]["waiting"] == 0
            and station.get("/api/station")["factory"]["connected"]))
        self.assertEqual(station.stop(), 0)

        with sqlite3.connect(self.db) as db:
            local = {row[0]: row[1] for row in db.execute(
                "SELECT u.id, (SELECT count(*) FROM unit_items i WHERE i.unit_seq = u.seq) "
                "FROM units u WHERE u.result IS NOT NULL")}
        factory = psql(self.pg.uri(),
                       "SELECT u.id, u.station, (SELECT count(*) FROM unit_items i "
                       "WHERE i.unit_id = u.id) FROM units u")
        ids = [row[0] for row in factory]
        self.assertEqual(len(ids), len(set(ids)), "a unit counted twice")
        # Units closed after the second start's last look may still wait: every one the factory
        # has is the station's, and every one that left the outbox is there.
        self.assertTrue(set(ids) <= set(local))
        for unit_id, station_name, items in factory:
            self.assertEqual(station_name, "line-7")
            self.assertEqual(int(items), local[unit_id], unit_id)
        with sqlite3.connect(self.db) as db:
            sent = {row[0] for row in db.execute(
                "SELECT u.id FROM unit_outbox o JOIN units u ON u.seq = o.unit_seq "
                "WHERE o.state = 1")}
        self.assertTrue(sent <= set(ids))
        self.assertGreaterEqual(len(ids), 10)

    # Three stations of four heads each write into one factory database at once; the report over
    # it tells, per station, what that station's virtual displays took.
    def test_three_stations_one_factory_and_its_report(self):
        stations = []
        for n in range(3):
            displays = [self.display() for _ in range(4)]
            db = os.path.join(self.folder, "line-%d.db" % n)
            stations.append((displays, station_test.Station(
                self, self.kit, db, [d.link for d in displays], "--factory-db", self.pg.uri(),
                "--name", "line-%d" % n, token_file=self.token_file), db))
            self.stations.append(stations[-1][1])
        for displays, station, _ in stations:
            wait_for("units on every head", lambda: all(
                len([u for u in station.units() if u["head"] == h and u["result"]]) >= 3
                for h in range(1, 5)))
        # Each head pauses after its unit first, so no stop falls between a display taking an
        # image and its result line (such a unit is rightly recorded as cancelled, its image
        # taken, which would break the count of kits below).
        for _, station, _ in stations:
            for h in range(1, 5):
                self.assertEqual(station.post("/api/heads/%d/pause" % h)[0], 200)
        for _, station, _ in stations:
            wait_for("every head paused", lambda: all(
                h["state"] == "paused" for h in station.heads()))
            self.assertEqual(station.stop(), 0)
        # A last start of each sends what its stop left in the outbox.
        for displays, _, db in stations:
            station = station_test.Station(self, self.kit, db, [], "--factory-db", self.pg.uri(),
                                           "-p", os.path.join(self.folder, "no-such-head"),
                                           token_file=self.token_file)
            self.stations.append(station)
            wait_for("the outbox to drain", lambda: (
                station.get("/api/station")["factory"]["connected"]
                and station.get("/api/station")["factory"]["waiting"] == 0))
            self.assertEqual(station.stop(), 0)
        for display in self.displays:
            display.stop()  # its log is complete once it has ended
        run = subprocess.run([BRENNIX, "report", "--db", self.pg.uri(), "--by", "station",
                              "--format", "json"], capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        groups = {g["group"]: g for g in json.loads(run.stdout)}
        self.assertEqual(sorted(groups), ["line-0", "line-1", "line-2"])
        for n, (displays, _, db) in enumerate(stations):
            # A passed unit is the kit's three images, each taken with success; a unit the stop
            # cut short left fewer.
            kits = sum(len([i for i in d.images() if i.get("ok")]) // 3 for d in displays)
            group = groups["line-%d" % n]
            self.assertEqual(group["passed"], kits, group)
            with sqlite3.connect(db) as local:
                closed = local.execute(
                    "SELECT count(*) FROM units WHERE result IS NOT NULL").fetchone()[0]
            self.assertEqual(group["units"], closed, group)

    # Two stations lease serial numbers and MACs from one factory, four values at a time: the
    # factory goes away for a while (the heads go on from their reserves, then are held saying
    # since when it is unreachable), one station is killed mid-unit and started again, the
    # factory's pool runs dry (held, waiting for the factory) and gets a range. Afterwards no
    # value is in two passed units, every spent value is a passed unit's, and the factory's
    # counts add up to its ranges.
    def test_two_stations_lease_values_through_an_outage_a_kill_and_a_dry_pool(self):
        import station_unit_data_test as unit_data
        layout = os.path.join(self.folder, "unit-data.json")
        with open(layout, "w") as f:
            json.dump(unit_data.LAYOUT, f)
        mac_first = unit_data.MAC_FIRST
        unit_data.brennix("pool", "add", "sn", "--first", "1", "--last", "40", "--db",
                          self.pg.uri())
        unit_data.brennix("pool", "add", "mac", "--first", str(mac_first), "--last",
                          str(mac_first + 999), "--db", self.pg.uri())
        lines = {}
        for name in ("line-a", "line-b"):
            displays = [self.display() for _ in range(2)]
            db = os.path.join(self.folder, name + ".db")
            lines[name] = (displays, db)

        def start(name):
            displays, db = lines[name]
            station = station_test.Station(
                self, self.kit, db, [d.link for d in displays], "--factory-db", self.pg.uri(),
                "--name", name, "--unit-data", layout, "--lease", "4",
                token_file=self.token_file)
            self.stations.append(station)
            return station

        def passed(station):
            return [u for u in station.units() if u["result"] == "passed"]

        running = {name: start(name) for name in lines}
        for station in running.values():
            wait_for("passed units on a station", lambda: len(passed(station)) >= 3)

        # The factory away: the heads go on from what their stations hold, then wait for it.
        before = sum(len(passed(s)) for s in running.values())
        self.pg.stop(immediate=True)
        held = wait_for("a head held while the factory is away", lambda: next(
            (h for s in running.values() for h in s.heads() if h["state"] == "held"), None),
            state=lambda: json.dumps([s.heads() for s in running.values()]))
        self.assertRegex(held["reason"], r"^no values left in pool (sn|mac); the factory "
                                         r"unreachable since \d\d:\d\d:\d\d$")
        self.assertGreater(sum(len(passed(s)) for s in running.values()), before,
                           "no head went on from its station's reserve")
        time.sleep(10)  # the outage as long as the line would see it
        self.pg.start()

        # Killed in the middle of a unit, and started again on the same records.
        station = running["line-a"]
        wait_for("line-a flashing", lambda: any(h["state"] == "flashing" for h in station.heads()))
        station.process.send_signal(signal.SIGKILL)
        station.process.wait()
        station.stdout.close()
        running["line-a"] = start("line-a")

        # The factory's serial numbers run out: every head ends held, waiting for the factory,
        # until a range is added there.
        def all_held():
            heads = [h for s in running.values() for h in s.heads()]
            return all(h["state"] == "held" for h in heads) and heads
        heads = wait_for("every head held with the factory's sn spent", all_held, timeout=180,
                         state=lambda: json.dumps([s.heads() for s in running.values()]))
        for h in heads:
            self.assertEqual(h["reason"], "no values left in pool sn; waiting for the factory")
        unit_data.brennix("pool", "add", "sn", "--first", "41", "--last", "52", "--db",
                          self.pg.uri())
        wait_for("the new range spent and every head held again",
                 lambda: all_held() and self.spent_in_factory("sn") == 52, timeout=180,
                 state=lambda: json.dumps([s.heads() for s in running.values()]))
        for station in running.values():
            self.assertEqual(station.stop(), 0)
        # What the stops left in the outboxes goes on a last start without heads.
        for name, (displays, db) in lines.items():
            station = station_test.Station(self, self.kit, db, [], "--factory-db", self.pg.uri(),
                                           "-p", os.path.join(self.folder, "no-such-head"),
                                           "--name", name, token_file=self.token_file)
            self.stations.append(station)
            wait_for("the outbox to drain", lambda: (
                station.get("/api/station")["factory"]["connected"]
                and station.get("/api/station")["factory"]["waiting"] == 0))
            self.assertEqual(station.stop(), 0)

        # Each station: distinct values in its passed units, every spent value a passed unit's.
        passed_units = {}
        for name, (displays, db) in lines.items():
            for display in displays:
                display.stop()
            # The killed unit's display may hold a block its records never passed: no block
            # count here (the local test has it).
            for unit in unit_data.check_units_and_reserve(self, db, None):
                if unit["result"] == "passed":
                    passed_units[(name, unit["seq"])] = unit
        # Across the stations: no value in two passed units; the factory spent exactly theirs.
        for pool in ("sn", "mac"):
            taken = [u["values"][pool] for u in passed_units.values()]
            self.assertEqual(len(taken), len(set(taken)), "a %s value in two passed units" % pool)
            spent = psql(self.pg.uri(), "SELECT value, unit_id FROM pool_values WHERE pool = '%s' "
                                        "AND state = 'spent'" % pool)
            self.assertEqual(sorted(int(v) for v, _ in spent), sorted(taken), pool)
        self.assertEqual(sorted(int(v) for (v,) in psql(
            self.pg.uri(), "SELECT value FROM spent_values WHERE pool = 'sn'")), list(range(1, 53)))
        factory_passed = {row[0] for row in psql(
            self.pg.uri(), "SELECT id FROM units WHERE result = 'passed'")}
        for (unit_id,) in psql(self.pg.uri(), "SELECT unit_id FROM pool_values "
                                              "WHERE state = 'spent'"):
            self.assertIn(unit_id, factory_passed, "a value spent by a unit that did not pass")
        pools = {p["name"]: p for p in json.loads(unit_data.brennix(
            "pool", "list", "--db", self.pg.uri(), "--format", "json"))}
        for pool, size in (("sn", 52), ("mac", 1000)):
            state = pools[pool]
            self.assertEqual(state["free"] + sum(state["leased"].values()) + state["spent"], size,
                             state)
            self.assertEqual(state["spent"], len(passed_units), state)

    def spent_in_factory(self, pool):
        try:
            return int(psql(self.pg.uri(), "SELECT count(*) FROM pool_values WHERE pool = '%s' "
                                           "AND state = 'spent'" % pool)[0][0])
        except AssertionError:
            return -1


if __name__ == "__main__":
    unittest.main(verbosity=2)
