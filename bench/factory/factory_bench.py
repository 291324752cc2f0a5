#!/usr/bin/python3
"""The driver of bench/factory/run.sh: `brennix station --factory-db` into a real PostgreSQL
(tools/pgtest), and `brennix report` over it.

    factory_bench.py BRENNIX VTARGET POOL_BENCH OUT [--quick]

Measures (see README.md):
  1. units/s arriving in PostgreSQL from one station (16 unpaced displays, a 1 KiB kit, no
     pause) and from three such stations at once, with the outbox's `waiting` beside it
  2. an outbox of 10,000 closed units drained into the factory after an outage, from one
     station and from three at once
  3. `brennix report --by ...` and `--serial` over 1,000,000 units of 3 items each
  4. the pools (POOL_BENCH, factory_pool_bench.cpp): leases of 100 values a second that one
     PostgreSQL gives one and three stations leasing at once (no value given twice), and what
     spending two values adds to the insert of a passed unit
Prints one table (markdown) and writes OUT/results.json. Exit status 0 when every measure was
taken, 1 when one could not be.
"""

import json
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "pgtest"))
sys.path.insert(0, os.path.join(ROOT, "bench", "station"))
from pgtest import PgServer  # noqa: E402
# The station benchmark's displays, station process and polling: the same harness, so the two
# benchmarks' figures are taken alike.
from station_bench import (Display, Failure, Station, load_average, start_displays,  # noqa: E402
                           stop_process, wait_for, write_kit)


def psql(uri, sql):
    run = subprocess.run(["psql", uri, "-At", "-v", "ON_ERROR_STOP=1", "-c", sql],
                         capture_output=True, text=True, timeout=1800)
    if run.returncode != 0:
        raise Failure("psql: %s\n%s" % (sql[:200], run.stderr.strip()))
    return run.stdout.strip()


def count_units(uri):
    return int(psql(uri, "SELECT count(*) FROM units"))


class FactoryStation(Station):
    """The station benchmark's Station (its requests, start line and stop) with a factory link
    and a name of its own: Station's constructor has no room for them, so this one starts the
    process itself."""

    def __init__(self, brennix, folder, kit, db, links, pause_ms, uri, name):  # noqa: PLW0231
        token = os.path.join(folder, name + ".tokens")
        with open(token, "w") as f:
            f.write("bench-factory-token-0123456789\n")
        os.chmod(token, 0o600)
        self.out = os.path.join(folder, name + ".out")
        argv = [brennix, "station", "--listen", "127.0.0.1:0", "--db", db, "--pause",
                str(pause_ms), "--token-file", token, "--name", name]
        if uri:
            argv += ["--factory-db", uri]
        for link in links:
            argv += ["-p", link]
        argv += ["-b", "115200", kit]
        self.stdout = open(self.out, "w+b")
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.stdout,
                                        stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self._connection = None
        try:
            line = wait_for("the station's start line", self._start_line, timeout=30)
        except BaseException:
            self.stop()
            raise
        self.host, port = line.rsplit("//", 1)[1].rstrip("/").rsplit(":", 1)
        self.port = int(port)

    def factory(self):
        return self.get("/api/station")["factory"]


# ---------------------------------------------------------------------------------------------
# Measure 1: units/s into PostgreSQL


def forwarding(tools, out, kit, uri, stations, seconds):
    """`stations` stations of 16 unpaced displays each, all into one database: units/s counted
    in PostgreSQL over `seconds` after a warm-up, and each station's `waiting` sampled."""
    folder = os.path.join(out, "forward%d" % stations)
    os.makedirs(folder)
    runs, displays = [], []
    try:
        for s in range(stations):
            name = "line-%d" % (s + 1)
            ds = start_displays(tools, folder, "%s-d" % name,
                                ["--flash-size=4096", "--announce-delay-ms=5"])
            displays += ds
            runs.append(FactoryStation(tools["brennix"], folder, kit,
                                       os.path.join(folder, name + ".db"),
                                       [d.link for d in ds], 0, uri, name))
        wait_for("the first units in PostgreSQL", lambda: count_units(uri) > 0, timeout=60,
                 every=0.5)
        time.sleep(3)  # warm-up: every head in its stride
        first = (time.monotonic(), count_units(uri))
        samples, waiting = [], []
        deadline = first[0] + seconds
        while time.monotonic() < deadline:
            time.sleep(1)
            samples.append((time.monotonic() - first[0], count_units(uri)))
            waiting.append([r.factory()["waiting"] for r in runs])
        last = (time.monotonic(), count_units(uri))
        produced = sum(r.get("/api/stats")["units"] for r in runs)
        # Stop the displays first: the outbox's tail after that is what the link still owed.
        for d in displays:
            stop_process(d.process, 10)
        settle = time.monotonic()
        wait_for("the outboxes empty", lambda: all(r.factory()["waiting"] == 0 for r in runs),
                 timeout=120, every=0.1)
        settle = time.monotonic() - settle
        errors = [r.factory()["last_error"] for r in runs]
    finally:
        for r in runs:
            r.stop()
        for d in displays:
            stop_process(d.process, 10)
    flat = [w for row in waiting for w in row]
    return {"stations": stations, "seconds": last[0] - first[0],
            "units": last[1] - first[1], "units_per_s": (last[1] - first[1]) / (last[0] - first[0]),
            "waiting_max": max(flat), "waiting_median": statistics.median(flat),
            "settle_seconds": settle, "produced": produced, "samples": samples,
            "last_errors": errors, "load": load_average()}


# ---------------------------------------------------------------------------------------------
# Measure 2: the outbox after an outage


def fill_outbox(db, units, station):
    """Closed units written straight into the station's file, as its store writes them (open
    first, then closed: the outbox's trigger enters each in its close order)."""
    connection = sqlite3.connect(db)
    with connection:
        t0 = time.time() - units * 2
        for n in range(units):
            at = t0 + n * 2
            started = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(at)) + ".000Z"
            ended = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(at + 1.5)) + ".500Z"
            cur = connection.execute(
                "INSERT INTO units(id, station, head, port, kit, kit_sha256, mode, serial, started)"
                " VALUES(?, ?, ?, ?, ?, ?, 'flash', ?, ?)",
                (str(uuid.uuid4()), station, n % 16 + 1, "/dev/ttyUSB%d" % (n % 16), "kit-a",
                 "ab" * 32, "SN-%07d" % n, started))
            seq = cur.lastrowid
            connection.executemany(
                "INSERT INTO unit_items VALUES(?, ?, ?, 1024, 0, 0, 'OK')",
                [(seq, p, "fw%d.hex" % p) for p in (1, 2, 3)])
            failed = n % 25 == 0
            connection.execute(
                "UPDATE units SET ended = ?, seconds = 1.5, bytes = 3072, exit_code = ?,"
                " result = ?, message = ? WHERE seq = ?",
                (ended, 1 if failed else 0, "failed" if failed else "passed",
                 "no answer from the display" if failed else "", seq))
    waiting = connection.execute("SELECT count(*) FROM unit_outbox WHERE state = 0").fetchone()[0]
    connection.close()
    return waiting


def outage(tools, out, kit, pg, units, stations):
    """`stations` station files of `units` closed units each, filled while the factory is away;
    then the server comes back and the stations start on them together (one idle head each):
    the time from their start until every outbox is empty."""
    name = "outage%d" % stations
    folder = os.path.join(out, name)
    os.makedirs(folder)
    pg.create_database(name)
    uri = pg.uri(name)
    names = ["line-%d" % (s + 1) for s in range(stations)]
    displays, runs = [], []
    try:
        for n in names:
            displays.append(Display(tools["vtarget"], folder, n + "-idle", ["--no-announce"]))
        for d in displays:
            wait_for("the idle vtarget", d.ready, timeout=30)
        fill = 0.0
        for n, d in zip(names, displays):
            db = os.path.join(folder, n + ".db")
            # The file's schema, as the station makes it; no factory yet.
            FactoryStation(tools["brennix"], folder, kit, db, [d.link], 0, None, n).stop()
            started = time.monotonic()
            waiting = fill_outbox(db, units, n)
            fill += time.monotonic() - started
            if waiting != units:
                raise Failure("the outbox holds %d units, not %d" % (waiting, units))
        # The factory was away while they closed; now it is back and the stations start.
        pg.stop()
        pg.start()
        started = time.monotonic()
        for n, d in zip(names, displays):
            runs.append(FactoryStation(tools["brennix"], folder, kit,
                                       os.path.join(folder, n + ".db"), [d.link], 0, uri, n))
        curve = []

        def drained():
            states = [r.factory() for r in runs]
            left = sum(f["waiting"] for f in states)
            curve.append((time.monotonic() - started, left))
            return left == 0 and all(f["connected"] for f in states)
        wait_for("the outboxes drained", drained, timeout=600, every=0.05)
        seconds = time.monotonic() - started
        arrived = count_units(uri)
        items = int(psql(uri, "SELECT count(*) FROM unit_items"))
    finally:
        for r in runs:
            r.stop()
        for d in displays:
            stop_process(d.process, 10)
    total = units * stations
    if arrived != total or items != 3 * total:
        raise Failure("the factory holds %d units and %d items, not %d and %d"
                      % (arrived, items, total, 3 * total))
    return {"stations": stations, "units": total, "fill_seconds": fill,
            "drain_seconds": seconds, "units_per_s": total / seconds,
            "curve": curve[:: max(1, len(curve) // 40)], "load": load_average()}


# ---------------------------------------------------------------------------------------------
# Measure 3: reports over a million units

LOAD_UNITS = """
INSERT INTO units(id, station, station_seq, head, port, kit, kit_sha256, mode, serial, started,
                  ended, seconds, bytes, exit_code, result, message)
SELECT gen_random_uuid(), 'line-' || (g % 8 + 1), g, g % 16 + 1, '/dev/ttyUSB' || (g % 16),
       'kit-' || chr(97 + g % 5), repeat(md5('kit-' || (g % 5)), 2), 'flash',
       'SN-' || lpad(g::text, 8, '0'),
       timestamptz '2026-01-01 00:00:00+00' + g * interval '2.592 seconds',
       timestamptz '2026-01-01 00:00:40+00' + g * interval '2.592 seconds', 40.0, 786432,
       CASE WHEN g % 50 = 0 THEN 1 ELSE 0 END,
       CASE WHEN g % 50 = 0 THEN 'failed' WHEN g % 500 = 1 THEN 'cancelled'
            WHEN g % 997 = 2 THEN 'interrupted' ELSE 'passed' END,
       CASE WHEN g % 50 = 0 THEN (ARRAY['no answer from the display', 'checksum mismatch',
            'line dropped'])[g % 3 + 1] ELSE '' END
FROM generate_series(1, {units}) g
"""

LOAD_ITEMS = """
INSERT INTO unit_items(unit_id, position, file, bytes, retries, exit_code, target_line)
SELECT u.id, p, 'fw' || p || '.hex', 262144, 0, u.exit_code, 'OK'
FROM units u CROSS JOIN generate_series(1, 3) p
"""


def reports(tools, out, kit, pg, units, repeats):
    folder = os.path.join(out, "reports")
    os.makedirs(folder)
    pg.create_database("million")
    uri = pg.uri("million")
    display = Display(tools["vtarget"], folder, "idle", ["--no-announce"])
    station = None
    try:
        wait_for("the idle vtarget", display.ready, timeout=30)
        # The station's link migrates the factory's schema at its first connection.
        station = FactoryStation(tools["brennix"], folder, kit, os.path.join(folder, "u.db"),
                                 [display.link], 0, uri, "schema")
        wait_for("the factory connected", lambda: station.factory()["connected"], timeout=60)
    finally:
        if station:
            station.stop()
        stop_process(display.process, 10)
    load = {}
    started = time.monotonic()
    psql(uri, LOAD_UNITS.replace("{units}", str(units)))
    load["units_seconds"] = time.monotonic() - started
    started = time.monotonic()
    psql(uri, LOAD_ITEMS)
    load["items_seconds"] = time.monotonic() - started
    started = time.monotonic()
    psql(uri, "VACUUM ANALYZE units")
    psql(uri, "VACUUM ANALYZE unit_items")
    load["analyze_seconds"] = time.monotonic() - started
    load["units"] = count_units(uri)
    load["size"] = psql(uri, "SELECT pg_size_pretty(pg_database_size(current_database()))")
    indexes = psql(uri, "SELECT indexname || ': ' || indexdef FROM pg_indexes "
                        "WHERE schemaname = 'public' ORDER BY indexname").splitlines()
    serial = "SN-%08d" % (units // 2)
    cases = [("--by " + by, ["--by", by]) for by in ("day", "kit", "station", "head", "hour")]
    cases += [("--by day, one week (--since/--until)",
               ["--by", "day", "--since", "2026-01-08", "--until", "2026-01-15"]),
              ("--serial", ["--serial", serial])]
    times = {}
    for name, args in cases:
        argv = [tools["brennix"], "report", "--db", uri, "--format", "json"] + args
        samples = []
        for _ in range(repeats):
            started = time.monotonic()
            run = subprocess.run(argv, capture_output=True, text=True, timeout=600)
            samples.append(time.monotonic() - started)
            if run.returncode != 0:
                raise Failure("%s: %s" % (" ".join(argv[1:]), run.stderr.strip()[:300]))
        times[name] = {"median_s": statistics.median(samples), "min_s": min(samples),
                       "bytes_out": len(run.stdout)}
    explain = psql(uri, "EXPLAIN (ANALYZE, BUFFERS) SELECT to_char(started AT TIME ZONE 'UTC', "
                        "'YYYY-MM-DD'), 0, count(*), sum(CASE WHEN result = 'passed' THEN 1 "
                        "ELSE 0 END), sum(CASE WHEN result = 'cancelled' THEN 1 ELSE 0 END), "
                        "sum(CASE WHEN result = 'interrupted' THEN 1 ELSE 0 END) FROM units "
                        "WHERE result IS NOT NULL GROUP BY 1, 2")
    explain_serial = psql(uri, "EXPLAIN ANALYZE SELECT * FROM units WHERE serial = '%s'"
                               " ORDER BY started" % serial)
    return {"load": load, "indexes": indexes, "times": times, "explain_day": explain,
            "explain_serial": explain_serial, "load_average": load_average()}


# ---------------------------------------------------------------------------------------------
# Measure 4: the pools


def pool_bench(tools, argv):
    run = subprocess.run([tools["pool_bench"]] + argv, capture_output=True, text=True,
                         timeout=600)
    if run.returncode != 0:
        raise Failure("factory_pool_bench %s: %s" % (" ".join(argv[:1] + argv[2:]),
                                                     run.stderr.strip()[:300]))
    return json.loads(run.stdout)


def pools(tools, pg, seconds):
    """Leases from 1 and 3 stations at once, each into a database of its own, then inserts of
    passed units without and with two values, 1 and 200 a transaction (the link's batch)."""
    result = {"lease": [], "insert": [], "load_at_start": load_average()}
    for stations in (1, 3):
        name = "lease%d" % stations
        pg.create_database(name)
        r = pool_bench(tools, ["lease", pg.uri(name), "--stations", str(stations),
                               "--seconds", str(seconds), "--block", "100"])
        # The factory's own count: every value handed out has its row, once.
        r["factory_rows"] = int(psql(pg.uri(name), "SELECT count(*) FROM pool_values "
                                                   "WHERE state = 'leased'"))
        r["factory_distinct"] = int(psql(pg.uri(name), "SELECT count(DISTINCT value) FROM "
                                                       "pool_values"))
        r["load"] = load_average()
        result["lease"].append(r)
        print("  " + json.dumps(r), flush=True)
    for batch in (1, 200):
        for values in (0, 2):
            name = "insert%d_%d" % (batch, values)
            pg.create_database(name)
            r = pool_bench(tools, ["insert", pg.uri(name), "--seconds", str(seconds / 2),
                                   "--batch", str(batch), "--values", str(values)])
            r["factory_spent"] = int(psql(pg.uri(name), "SELECT count(*) FROM spent_values"))
            r["load"] = load_average()
            result["insert"].append(r)
            print("  " + json.dumps(r), flush=True)
    return result


# ---------------------------------------------------------------------------------------------


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv[1:]
    if len(args) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    tools = {"brennix": args[0], "vtarget": args[1], "pool_bench": args[2]}
    out = args[3]
    only = os.environ.get("ONLY", "1,2,3,4").split(",")
    # run.sh execs this script: a SIGTERM to it ends here as an exception, so the finally
    # blocks stop every process and remove the server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    results = {"quick": quick, "cores": os.cpu_count(), "load_at_start": load_average()}
    kit = write_kit(os.path.join(out, "kit"), 1024, 7)
    pg = PgServer.create()
    ok = True
    try:
        steps = [("1", "forward1", lambda: forwarding(tools, out, kit, pg.uri(), 1,
                                                      10 if quick else 30)),
                 ("1", "forward3", lambda: forwarding(tools, out, kit, pg.uri(), 3,
                                                      10 if quick else 30)),
                 ("2", "outage1", lambda: outage(tools, out, kit, pg, 10000, 1)),
                 ("2", "outage3", lambda: outage(tools, out, kit, pg, 10000, 3)),
                 ("3", "reports", lambda: reports(tools, out, kit, pg,
                                                  100000 if quick else 1000000,
                                                  1 if quick else 3)),
                 ("4", "pools", lambda: pools(tools, pg, 4 if quick else 10))]
        for number, name, step in steps:
            if number not in only:
                continue
            print("== %s ==" % name, flush=True)
            try:
                results[name] = step()
                print(json.dumps({k: v for k, v in results[name].items()
                                  if k not in ("samples", "curve")}, indent=1), flush=True)
            except Failure as e:
                ok = False
                results[name] = {"failure": str(e)}
                print("FAILED: %s" % e, flush=True)
            with open(os.path.join(out, "results.json"), "w") as f:
                json.dump(results, f, indent=1)
    finally:
        pg.destroy()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
