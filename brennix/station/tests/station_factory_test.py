#!/usr/bin/env python3
"""brennix station with a factory database: the real program on virtual displays, its units sent
on to a real PostgreSQL (tools/pgtest: a server of the test's own on a Unix socket), the server
stopped for a while and started again. Every unit the station recorded arrives exactly once with
its items, and the API showed the waiting count rise while the factory was away and fall after.

    station_factory_test.py BRENNIX VTARGET REPO
"""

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


class StationFactoryTest(unittest.TestCase):
    # The station test's fixture (a kit, a token file, displays and stations stopped by id),
    # without its cases.
    display = station_test.StationTest.display
    station = station_test.StationTest.station

    def setUp(self):
        station_test.StationTest.setUp(self)
        self.pg = PgServer.create()

    def tearDown(self):
        station_test.StationTest.tearDown(self)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
