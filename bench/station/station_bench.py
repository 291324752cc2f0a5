#!/usr/bin/python3
"""The driver and report of bench/station/run.sh: `brennix station` with sixteen heads on
virtual displays (tools/vtarget on ptys), watched through two event streams, and its unit
records through station_store_bench.

    station_bench.py BRENNIX VTARGET STORE_BENCH OUT [--quick]

Measures, each against its goal (see README.md):
  1. line rate per head, 1024- and 128-byte blocks, 16 heads on paced 115200 lines
  2. an event's way to both watchers (POST /api/heads/N/serial to the `head` event with it on
     both streams)
  3. the station's CPU time per head and the web side's share
  4. a unit's commit through one store shared by 16 writer threads (station_store_bench)
  5. /api/units?limit=100 over 100,000 records
  6. the station's resident memory while it records 2,000 units
  7. a head's longest stall while `brennix import-log` writes into the station's records
  8. per-unit data (--unit-data, a 32-byte block from two pools): line rate per head with and
     without it, and how long a unit waits for its values, with local draws and with leases
     from a factory PostgreSQL (tools/pgtest)
Without --quick, also flashes the same sixteen paced lines with `brennix flash` alone (no
station) as a reference for measure 1, and follows the memory to 12,000 units. Prints one table
(markdown) and writes OUT/results.json. Exit status 0 when every measure was taken (a goal
missed is printed as MISS and does not change it), 1 when one could not be taken.
"""

import datetime
import http.client
import json
import os
import random
import resource
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

LINE_RATE = 115200 / 10  # bytes/s: 8N1 is ten bit times a byte
HEADS = 16
WIDE_HEADS = 64
TOKEN = "bench-station-token-0123456789"
IMAGE_BYTES = 256 * 1024
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Failure(Exception):
    """A measure that could not be taken (not a goal missed)."""


def wait_for(what, check, timeout=60.0, every=0.05):
    """Polls check() until it returns something true; raises Failure naming `what` otherwise."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(every)


def quantile(values, p):
    """Nearest-rank quantile; None for no values."""
    if not values:
        return None
    ordered = sorted(values)
    rank = min(len(ordered), max(1, int(p * len(ordered) + 0.999999)))
    return ordered[rank - 1]


# ---------------------------------------------------------------------------------------------
# The kits


def write_kit(folder, data_bytes, seed):
    """One Intel HEX file of data_bytes seeded random bytes at address 0 and KIT.inf naming it,
    in the description format scripts/demo_kit.py writes (CR LF throughout)."""
    from intelhex import IntelHex
    os.makedirs(folder, exist_ok=True)
    data = random.Random(seed).randbytes(data_bytes)
    hexfile = IntelHex()
    hexfile.frombytes(data, offset=0)
    with open(os.path.join(folder, "fw.hex"), "w", newline="\r\n") as f:
        hexfile.write_hex_file(f, byte_count=16)
    lines = ["[Version]", "Class=Firmware", "", "[DownloadFiles]", "File=fw.hex"]
    path = os.path.join(folder, "KIT.inf")
    with open(path, "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")
    return path


# ---------------------------------------------------------------------------------------------
# Processes: displays, the station, and what /proc says about them


def schedstat(path):
    """(ns on a CPU, ns waiting on a run queue) of a thread (/proc/.../schedstat); exact, where
    the ticks of utime and stime would round each thread's time to 10 ms."""
    with open(path) as f:
        run, wait = f.read().split()[:2]
    return int(run), int(wait)


def thread_times(pid):
    """{tid: (name, ns on a CPU, ns waiting for one)} for every thread of the process."""
    threads = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return threads
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            run, wait = schedstat("/proc/%d/task/%s/schedstat" % (pid, tid))
        except OSError:
            continue  # ended between the listing and the read
        threads[int(tid)] = (name, run, wait)
    return threads


def process_cpu_ns(pid):
    """ns on a CPU of every live thread of the process."""
    return sum(t[1] for t in thread_times(pid).values())


def memory_kib(pid):
    """VmRSS and its parts (RssAnon: the heap, SQLite's page caches among it; RssFile; RssShmem:
    the records' mapped WAL index) of the process, in KiB."""
    found = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name = line.split(":", 1)[0]
            if name in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                found[name] = int(line.split()[1])
    if "VmRSS" not in found:
        raise Failure("no VmRSS for process %d" % pid)
    return found


def rss_kib(pid):
    return memory_kib(pid)["VmRSS"]


def machine_ticks():
    """(busy, all) jiffies of the whole machine, from /proc/stat's cpu line."""
    with open("/proc/stat") as f:
        # user nice system idle iowait irq softirq steal; guest time is inside user already.
        fields = [int(x) for x in f.readline().split()[1:9]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def stop_process(process, timeout=30):
    """SIGTERM, then SIGKILL after timeout; the exit code (None when it had to be killed)."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return None
    return process.returncode


class Display:
    """One virtual display: vtarget on a pty whose symlink is the head's device."""

    def __init__(self, vtarget, folder, name, options):
        self.link = os.path.join(folder, name)
        self.log = os.path.join(folder, name + ".jsonl")
        self.err = os.path.join(folder, name + ".err")
        with open(self.err, "wb") as err:
            self.process = subprocess.Popen(
                [vtarget, "--link=" + self.link, "--log=" + self.log] + options,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def ready(self):
        if self.process.poll() is not None:
            raise Failure("vtarget for %s ended at its start:\n%s" % (self.link, self.errors()))
        return "ready on" in self.errors()

    def errors(self):
        with open(self.err, errors="replace") as f:
            return f.read()

    def images(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]


class Station:
    """brennix station on the displays' links, its API on a free port of 127.0.0.1."""

    def __init__(self, brennix, folder, kit, db, links, pause_ms, extra=()):
        self.token_file = os.path.join(folder, "tokens")
        with open(self.token_file, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(self.token_file, 0o600)
        self.out = os.path.join(folder, "station.out")
        argv = [brennix, "station", "--listen", "127.0.0.1:0", "--db", db, "--pause",
                str(pause_ms), "--token-file", self.token_file] + list(extra)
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
            # The caller holds no station yet to stop: this one stops itself.
            self.stop()
            raise
        self.host, port = line.rsplit("//", 1)[1].rstrip("/").rsplit(":", 1)
        self.port = int(port)

    def output(self):
        with open(self.out, "rb") as f:
            return f.read().decode(errors="replace")

    def _start_line(self):
        if self.process.poll() is not None:
            raise Failure("the station ended at its start (%d):\n%s"
                          % (self.process.returncode, self.output()))
        for line in self.output().splitlines():
            if line.startswith("brennix station: ") and "http://" in line:
                return line
        return None

    def request(self, method, path, body=None, headers=None):
        """One request on a kept-alive connection (a new one when the server closed it):
        (status, body bytes)."""
        for attempt in (0, 1):
            if self._connection is None:
                self._connection = http.client.HTTPConnection(self.host, self.port, timeout=30)
            try:
                self._connection.request(method, path, body=body, headers=headers or {})
                answer = self._connection.getresponse()
                data = answer.read()
                if answer.will_close:
                    self._connection.close()
                    self._connection = None
                return answer.status, data
            except (http.client.HTTPException, ConnectionError):
                self._connection.close()
                self._connection = None
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def get(self, path):
        status, data = self.request("GET", path)
        if status != 200:
            raise Failure("GET %s: %d %s" % (path, status, data[:300]))
        return json.loads(data)

    def set_serial(self, head, serial):
        status, data = self.request(
            "POST", "/api/heads/%d/serial" % head, body=json.dumps({"serial": serial}),
            headers={"Content-Type": "application/json", "Authorization": "Bearer " + TOKEN})
        if status != 200:
            raise Failure("POST serial: %d %s" % (status, data[:300]))

    def stop(self):
        if self._connection is not None:
            self._connection.close()
        code = stop_process(self.process)
        self.stdout.close()
        return code


class Watcher(threading.Thread):
    """A browser's event stream: reads /api/events continuously on its own connection and notes
    when each `head` event carrying a bench serial number ("BENCH-...") first arrived. The
    events are not parsed as JSON: the serial is found in the line as the server writes it, so
    this client keeps up cheaply."""

    MARK = b'"next_serial":"BENCH-'

    def __init__(self, host, port, name, track_states=False):
        super().__init__(name=name, daemon=True)
        self.host, self.port = host, port
        # Measure 8: every change of a head's state, (time.monotonic(), head, state); the head
        # events are parsed as JSON only then.
        self.track_states = track_states
        self.states = {}
        self.transitions = []
        self.seen = {}  # serial -> time.monotonic() of its first head event
        self.events = 0
        self.bytes = 0
        self.drops = 0  # streams the server ended while the watcher still read
        self.changed = threading.Condition()
        self.stopping = False
        self.connected = threading.Event()
        self.error = None
        self.connection = None  # the stream's connection, for stop() to cut

    def run(self):
        try:
            while not self.stopping:
                self._stream()
                if not self.stopping:
                    self.drops += 1
        except Exception as e:  # noqa: BLE001: a watcher's end is reported, never lost
            if not self.stopping:
                self.error = repr(e)

    def _stream(self):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=30)
        self.connection = connection
        connection.request("GET", "/api/events", headers={"Accept": "text/event-stream"})
        answer = connection.getresponse()
        if answer.status != 200:
            raise Failure("GET /api/events: %d" % answer.status)
        self.connected.set()
        event = None
        while not self.stopping:
            line = answer.readline()
            if not line:
                return
            now = time.monotonic()
            self.bytes += len(line)
            if line.startswith(b"event: "):
                event = line[7:].strip()
                self.events += 1
            elif line.startswith(b"data: ") and event == b"head":
                if self.track_states:
                    head = json.loads(line[6:])
                    if self.states.get(head["head"]) != head["state"]:
                        self.states[head["head"]] = head["state"]
                        self.transitions.append((now, head["head"], head["state"]))
                at = line.find(self.MARK)
                if at >= 0:
                    start = at + len(self.MARK) - len(b"BENCH-")
                    serial = line[start:line.index(b'"', start)].decode()
                    if serial not in self.seen:
                        with self.changed:
                            self.seen[serial] = now
                            self.changed.notify_all()

    def stop(self):
        self.stopping = True
        connection = self.connection
        if connection is not None and connection.sock is not None:
            try:
                connection.sock.shutdown(2)
            except OSError:
                pass
        self.join(10)


# ---------------------------------------------------------------------------------------------
# Measures 1 to 3: sixteen heads on paced lines


def start_displays(tools, folder, prefix, options, count=HEADS):
    """count displays (sixteen unless told), ready; none left running when one does not
    start."""
    displays = []
    try:
        for n in range(1, count + 1):
            displays.append(Display(tools["vtarget"], folder, "%s%d" % (prefix, n), options))
        for d in displays:
            wait_for("vtarget " + d.link, d.ready, timeout=30)
    except BaseException:
        for d in displays:
            stop_process(d.process, 10)
        raise
    return displays


def start_watchers(station, track_states=False):
    watchers = []
    for n in range(2):
        watcher = Watcher(station.host, station.port, "watcher%d" % (n + 1),
                          track_states and n == 0)
        watcher.start()
        watchers.append(watcher)
    for w in watchers:
        if not w.connected.wait(10):
            raise Failure("the event stream of " + w.name + " did not open")
    return watchers


def display_rates(displays):
    """Every image's share of the line rate by the displays' own clock (first whole block to
    20 ms after EOT): the same clock for the station and for the reference."""
    rates = []
    for d in displays:
        for image in d.images():
            if image.get("ok") and image.get("seconds"):
                rates.append(image["size"] / image["seconds"] / LINE_RATE)
    return rates


def run_line(tools, out, kit, block, units_per_head, latency_samples, heads=HEADS,
             unit_data=None):
    """`heads` paced displays with `block`-byte blocks, the station on them, two watchers; runs
    until every head closed units_per_head units, sampling the event latency meanwhile. Returns
    the rates, the latencies and the CPU split. unit_data (measure 8): {"name": the run's folder,
    "flash_size": the displays' memory, "setup": called with the records file before the
    station starts, "extra": the station's further options}; the run then also returns the gaps
    between a head's units, each head's first unit's start and the heads' held intervals."""
    if unit_data:
        folder = os.path.join(out, unit_data["name"])
    else:
        folder = os.path.join(out, "line-%d" % block if heads == HEADS
                              else "line-%d-%dheads" % (block, heads))
    os.makedirs(folder)
    db = os.path.join(folder, "units.db")
    flash_size = unit_data["flash_size"] if unit_data else IMAGE_BYTES
    displays, station, watchers = [], None, []
    try:
        displays = start_displays(tools, folder, "display", [
            "--baud=115200", "--block=%d" % block, "--flash-size=%d" % flash_size], heads)
        if unit_data and unit_data.get("setup"):
            unit_data["setup"](db)
        load_before = load_average()
        # The station's launch: its first units' starts count from here (the program's start,
        # the kit's reading, and with unit data the pools' check and first draw or lease).
        station_started = time.time()
        station = Station(tools["brennix"], folder, kit, db, [d.link for d in displays], 200,
                          unit_data["extra"] if unit_data else ())
        watchers = start_watchers(station, track_states=bool(unit_data))
        wait_for("all %d heads flashing" % heads,
                 lambda: all(h["state"] == "flashing" for h in station.get("/api/heads")),
                 timeout=60 + heads, every=0.2)
        # The CPU window: from the moment all heads flash to the moment the last head closed its
        # units; the heads flash all through it (a head whose units are done takes its next).
        cpu_start = cpu_snapshot(station.pid, displays)
        latencies = sample_latency(station, watchers, latency_samples, block, heads)
        # A 256 KiB unit takes about 24 s at line rate; a stuck head ends the measure.
        wait_for("%d closed units on every head" % units_per_head,
                 lambda: min(h["units"] for h in station.get("/api/heads")) >= units_per_head,
                 timeout=60 + units_per_head * (60 if heads <= HEADS else 120), every=1.0)
        cpu_end = cpu_snapshot(station.pid, displays)
        rss = rss_kib(station.pid)
        load_after = load_average()
        watcher_state = [{"name": w.name, "events": w.events, "bytes": w.bytes,
                          "drops": w.drops, "error": w.error} for w in watchers]
        transitions = watchers[0].transitions if watchers else []
        ended_at = time.monotonic()
    finally:
        for w in watchers:
            w.stop()
        code = station.stop() if station else 0
        for d in displays:
            stop_process(d.process, 10)
    if code != 0:
        raise Failure("the station ended with %s on SIGTERM:\n%s" % (code, station.output()))
    for w in watcher_state:
        if w["error"]:
            raise Failure("%s: %s" % (w["name"], w["error"]))

    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as connection:
        rows = connection.execute(
            "SELECT head, result, bytes, seconds FROM units WHERE result IS NOT NULL "
            "ORDER BY seq").fetchall()
        spans = connection.execute(
            "SELECT head, started, ended FROM units WHERE result IS NOT NULL "
            "ORDER BY seq").fetchall()
        values = connection.execute(
            "SELECT unit_values FROM units WHERE result = 'passed'").fetchall() \
            if unit_data else []
    per_head = {}
    results = {}
    for head, result, nbytes, seconds in rows:
        results[result] = results.get(result, 0) + 1
        if result == "passed" and seconds > 0:
            per_head.setdefault(head, []).append(nbytes / seconds / LINE_RATE)
    if len(per_head) != heads:
        raise Failure("%d heads, %d-byte blocks: only heads %s passed a unit"
                      % (heads, block, sorted(per_head)))
    medians = [statistics.median(r) for r in per_head.values()]
    extra = unit_data_figures(spans, values, transitions, station_started, ended_at) \
        if unit_data else {}
    return {
        **extra,
        "block": block,
        "heads": heads,
        "per_head": {h: {"units": len(r), "min": min(r), "median": statistics.median(r)}
                     for h, r in sorted(per_head.items())},
        "unit_min": min(min(r) for r in per_head.values()),
        # The heads start together and flash alike, so their n-th units run at the same time.
        "rounds": [(min(r[n] for r in per_head.values() if len(r) > n),
                    statistics.median(r[n] for r in per_head.values() if len(r) > n))
                   for n in range(max(len(r) for r in per_head.values()))],
        "head_median_min": min(medians),
        "head_median_median": statistics.median(medians),
        "display_rates": display_rates(displays),
        "results": results,
        "latency": latencies,
        "cpu": cpu_split(cpu_start, cpu_end, heads),
        "rss_kib": rss,
        "watchers": watcher_state,
        "load": (load_before, load_after),
    }


def iso_seconds(text):
    """The records' ISO 8601 UTC time ("2026-12-17T11:43:00.123Z") as POSIX seconds."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def unit_data_figures(spans, values, transitions, station_started, ended_at):
    """Measure 8's figures of one run: each head's gaps between its units (a unit's start,
    the display's handshake, less the previous unit's end, both as the records wrote them: the
    pause, the display's next announce, and the claim of the values in between), each head's
    first unit's start after the station's launch (the first draw or lease included), the
    intervals heads spent `held` (waiting for values) as the event stream showed them, and the
    passed units' values given twice (must be none)."""
    last_end, gaps, first = {}, [], {}
    for head, started, ended in spans:
        start = iso_seconds(started)
        if head in last_end:
            gaps.append(1000 * (start - last_end[head]))
        else:
            first[head] = start - station_started
        last_end[head] = iso_seconds(ended)
    held, since = [], {}
    for at, head, state in transitions:
        if state == "held":
            since.setdefault(head, at)
        elif head in since:
            held.append(1000 * (at - since.pop(head)))
    held += [1000 * (ended_at - at) for at in since.values()]  # still held at the end
    taken = {}
    for (text,) in values:
        for pool, value in json.loads(text).items():
            taken.setdefault(pool, []).append(value)
    return {"gaps_ms": gaps, "first_start_s": sorted(first.values()), "held_ms": held,
            "values_taken": {p: len(v) for p, v in taken.items()},
            "values_twice": sum(len(v) - len(set(v)) for v in taken.values())}


# The design's example block: a 12-character serial and a MAC from two pools, the head, the date
# and a CRC-16, 32 bytes. The kit fills 0 to 0x3FFFF, so the block sits just above it, in memory
# the displays of measure 8 have (UNIT_DATA_FLASH) and those of measure 1 do not.
UNIT_DATA_ADDRESS = 0x40000
UNIT_DATA_FLASH = 0x50000
UNIT_DATA_LAYOUT = {
    "address": "0x%08X" % UNIT_DATA_ADDRESS, "size": 32, "fill": "0xFF",
    "fields": [
        {"name": "serial", "at": 0, "type": "text", "size": 12, "pool": "sn",
         "format": "KVT{value:06d}"},
        {"name": "mac", "at": 12, "type": "mac48", "pool": "mac"},
        {"name": "head", "at": 18, "type": "u8", "format": "{head}"},
        {"name": "made", "at": 19, "type": "text", "size": 8, "format": "{yyyy}{mm}{dd}"},
        {"name": "crc", "at": 30, "type": "crc16", "over": [0, 30]}]}
UNIT_DATA_POOLS = (("sn", 1, 999999), ("mac", 0x0050C2100000, 0x0050C210FFFF))
# Refills of 20: a pool falls to 10 or below after every round of sixteen claims, so every
# round draws (or leases) while the heads flash, and the rate measured carries that work.
UNIT_DATA_LEASE = 20


def pool_add(tools, target):
    """The two pools, made with `brennix pool add` on target (a records file or a factory
    URI)."""
    for pool, first, last in UNIT_DATA_POOLS:
        run = subprocess.run([tools["brennix"], "pool", "add", pool, "--first", str(first),
                              "--last", str(last), "--db", target],
                             capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            raise Failure("brennix pool add %s: %s" % (pool, (run.stderr or run.stdout).strip()))


def unit_data_lines(tools, out, kit, units_per_head, latency_samples):
    """Measure 8: the sixteen paced heads, 1024-byte blocks, three runs one after the other
    on displays alike: without unit data, with it drawing from the records file's own pools,
    and with it leasing from a factory PostgreSQL of its own (tools/pgtest)."""
    folder = os.path.join(out, "unit-data")
    os.makedirs(folder)
    layout = os.path.join(folder, "unit-data.json")
    with open(layout, "w") as f:
        json.dump(UNIT_DATA_LAYOUT, f, indent=1)
    data = ["--unit-data", layout, "--lease", str(UNIT_DATA_LEASE)]
    runs = {}
    print("   without unit data (load %s)" % (load_average(),), flush=True)
    runs["without"] = run_line(tools, folder, kit, 1024, units_per_head, latency_samples,
                               unit_data={"name": "without", "flash_size": UNIT_DATA_FLASH,
                                          "extra": []})
    print("   with unit data, local draws (load %s)" % (load_average(),), flush=True)
    runs["local"] = run_line(tools, folder, kit, 1024, units_per_head, latency_samples,
                             unit_data={"name": "local", "flash_size": UNIT_DATA_FLASH,
                                        "setup": lambda db: pool_add(tools, db),
                                        "extra": data})
    sys.path.insert(0, os.path.join(ROOT, "tools", "pgtest"))
    from pgtest import PgServer  # noqa: E402: needed by this measure only
    pg = PgServer.create()
    try:
        pool_add(tools, pg.uri())
        print("   with unit data, leases from the factory (load %s)" % (load_average(),),
              flush=True)
        runs["factory"] = run_line(
            tools, folder, kit, 1024, units_per_head, latency_samples,
            unit_data={"name": "factory", "flash_size": UNIT_DATA_FLASH,
                       "extra": data + ["--factory-db", pg.uri(), "--name", "bench-line"]})
        runs["factory"]["factory_spent"] = {
            pool: int(subprocess.run(
                ["psql", pg.uri(), "-At", "-c",
                 "SELECT count(*) FROM spent_values WHERE pool = '%s'" % pool],
                capture_output=True, text=True, timeout=60).stdout.strip() or -1)
            for pool, _, _ in UNIT_DATA_POOLS}
    finally:
        pg.destroy()
    return runs


def reference_line(tools, out, kit, block):
    """The same sixteen paced displays flashed once by `brennix flash` (no station, no records,
    no web side): what this machine gives the run engine alone at that moment."""
    folder = os.path.join(out, "reference-%d" % block)
    os.makedirs(folder)
    displays = []
    try:
        displays = start_displays(tools, folder, "display", [
            "--baud=115200", "--block=%d" % block, "--flash-size=%d" % IMAGE_BYTES])
        argv = [tools["brennix"], "flash", "-q", "-b", "115200"]
        for d in displays:
            argv += ["-p", d.link]
        load_before = load_average()
        run = subprocess.run(argv + [kit], capture_output=True, text=True, timeout=300)
        load_after = load_average()
    finally:
        for d in displays:
            stop_process(d.process, 10)
    if run.returncode != 0:
        raise Failure("brennix flash on 16 displays ended with %d:\n%s"
                      % (run.returncode, run.stdout + run.stderr))
    rates = display_rates(displays)
    if len(rates) != HEADS:
        raise Failure("brennix flash: %d of 16 displays logged a good image" % len(rates))
    return {"rates": rates, "load": (load_before, load_after)}


def cpu_snapshot(pid, displays):
    busy, total = machine_ticks()
    return {
        "at": time.monotonic(),
        "threads": thread_times(pid),
        "displays": sum(process_cpu_ns(d.process.pid) for d in displays) / 1e9,
        "driver": sum(resource.getrusage(resource.RUSAGE_SELF)[:2]),
        "machine": (busy, total),
        "pid": pid,
    }


def cpu_split(start, end, heads):
    """The station's CPU over the window, as a share of one core: in all, per head, by kind of
    thread, and the heads' wait for a CPU; what the displays, this driver and the rest of the
    machine used."""
    wall = end["at"] - start["at"]
    pid = start["pid"]
    kinds = {}
    head_wait = 0.0
    for tid, (name, run, wait) in end["threads"].items():
        _, run0, wait0 = start["threads"].get(tid, (name, 0, 0))
        if name.startswith("brx-head-"):
            kind = "heads"
            head_wait += (wait - wait0) / 1e9
        elif name.startswith("brx-web"):
            kind = "web"
        elif tid == pid:
            kind = "main"
        else:
            # The web server's threads while they have no name of their own.
            kind = "unnamed"
        kinds[kind] = kinds.get(kind, 0.0) + (run - run0) / 1e9
    process = sum(kinds.values())
    busy = end["machine"][0] - start["machine"][0]
    total = end["machine"][1] - start["machine"][1]
    displays = end["displays"] - start["displays"]
    driver = end["driver"] - start["driver"]
    machine_core = busy / total * os.cpu_count() if total else 0.0
    names = {}
    for name, _, _ in end["threads"].values():
        key = "brx-head-N" if name.startswith("brx-head-") else name
        names[key] = names.get(key, 0) + 1
    return {
        "wall": wall,
        "process_core": process / wall,
        "per_head_core": process / wall / heads,
        "kinds_core": {k: v / wall for k, v in sorted(kinds.items())},
        "web_core": kinds.get("web", kinds.get("unnamed", 0.0)) / wall,
        "web_named": "web" in kinds,
        "head_wait_core": head_wait / wall,
        "thread_names": names,
        "displays_core": displays / wall,
        "driver_core": driver / wall,
        "machine_core": machine_core,
        "others_core": max(0.0, machine_core - (process + displays + driver) / wall),
    }


def sample_latency(station, watchers, samples, block, heads):
    """POSTs a fresh serial number to one head after another, one every 150 ms, and times from
    the POST's start until both watchers have its `head` event (the later of the two). Returns
    the samples in ms and how many did not reach both within 5 s."""
    found = []
    missing = 0
    for i in range(samples):
        head = i % heads + 1
        serial = "BENCH-%d-%d-%06d" % (heads, block, i)
        started = time.monotonic()
        station.set_serial(head, serial)
        deadline = started + 5.0
        arrived = []
        for w in watchers:
            with w.changed:
                while serial not in w.seen and time.monotonic() < deadline:
                    w.changed.wait(max(0.0, deadline - time.monotonic()))
                if serial in w.seen:
                    arrived.append(w.seen[serial])
        if len(arrived) == len(watchers):
            found.append((max(arrived) - started) * 1000)
        else:
            missing += 1
        rest = started + 0.15 - time.monotonic()
        if rest > 0:
            time.sleep(rest)
    return {"samples": found, "missing": missing}


# ---------------------------------------------------------------------------------------------
# Measure 4: the store's commits


def store_latency(tools, out, units, together):
    folder = os.path.join(out, "store-" + ("together" if together else "back-to-back"))
    os.makedirs(folder)
    run = subprocess.run([tools["store"], "latency", os.path.join(folder, "units.db"),
                          "--threads", str(HEADS), "--units", str(units)]
                         + (["--together"] if together else []),
                         capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        raise Failure("station_store_bench latency: " + run.stderr.strip())
    return json.loads(run.stdout)


# ---------------------------------------------------------------------------------------------
# Measure 5: the API's pages over a large store


def api_paging(tools, out, kit, records, requests):
    folder = os.path.join(out, "paging")
    os.makedirs(folder)
    db = os.path.join(folder, "units.db")
    run = subprocess.run([tools["store"], "fill", db, "--units", str(records)],
                         capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        raise Failure("station_store_bench fill: " + run.stderr.strip())
    fill = json.loads(run.stdout)
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as connection:
        count = connection.execute("SELECT count(*) FROM units").fetchone()[0]
        # Ids deep in the table, for before=: newer than 5 % of the records, older than 90 %.
        deep = [row[0] for row in connection.execute(
            "SELECT id FROM units WHERE seq BETWEEN ?1 AND ?2 ORDER BY random() LIMIT 50",
            (records // 20, records // 10))]
        failed = connection.execute(
            "SELECT count(*) FROM units WHERE result = 'failed'").fetchone()[0]
    if count != records or not deep:
        raise Failure("the filled store holds %d units, not %d" % (count, records))
    display = Display(tools["vtarget"], folder, "idle", ["--no-announce"])
    station = None
    kinds = (
        ("newest", lambda i: "/api/units?limit=100"),
        ("before= deep", lambda i: "/api/units?limit=100&before=" + deep[i % len(deep)]),
        ("result=failed", lambda i: "/api/units?limit=100&result=failed"),
        ("result=failed, before= deep",
         lambda i: "/api/units?limit=100&result=failed&before=" + deep[i % len(deep)]),
    )
    times = {}
    try:
        wait_for("the idle vtarget", display.ready, timeout=30)
        station = Station(tools["brennix"], folder, kit, db, [display.link], 200)
        # The kinds take turns, so a load that comes or goes on the machine weighs on all alike;
        # one request of each first, which reads the pages it needs into the caches.
        for _, path_of in kinds:
            station.get(path_of(0))
        for i in range(requests):
            for name, path_of in kinds:
                path = path_of(i)
                started = time.perf_counter()
                page = station.get(path)
                times.setdefault(name, []).append((time.perf_counter() - started) * 1000)
                # Every kind has at least 99 units older than its `before` (every 50th failed).
                if len(page) < 99:
                    raise Failure("%s gave %d units" % (path, len(page)))
    finally:
        code = station.stop() if station else 0
        stop_process(display.process, 10)
    if code != 0:
        raise Failure("the paging station ended with %s" % code)
    return {"records": count, "failed": failed, "fill_seconds": fill["seconds"],
            "db_bytes": os.path.getsize(db), "times": times}


# ---------------------------------------------------------------------------------------------
# Measure 6: memory while units are recorded


def memory(tools, out, kit, marks, name="memory", seed_db=None):
    """Sixteen unpaced displays and a 1 KiB kit, the station with no pause and two watchers;
    VmRSS (and its parts) at the first sample at or past each number of new units in marks.
    With seed_db the station starts on a copy of that store (its units not counted)."""
    folder = os.path.join(out, name)
    os.makedirs(folder)
    db = os.path.join(folder, "units.db")
    if seed_db:
        shutil.copyfile(seed_db, db)
    displays, station, watchers = [], None, []
    samples = []
    try:
        displays = start_displays(tools, folder, "display",
                                  ["--flash-size=4096", "--announce-delay-ms=5"])
        station = Station(tools["brennix"], folder, kit, db, [d.link for d in displays], 0)
        watchers = start_watchers(station)
        started = time.monotonic()
        deadline = started + 600
        already = station.get("/api/stats")["units"]
        while True:
            units = station.get("/api/stats")["units"] - already
            samples.append((units, memory_kib(station.pid), time.monotonic() - started))
            if units >= marks[-1]:
                break
            if time.monotonic() > deadline:
                raise Failure("only %d units in 600 s" % units)
            time.sleep(0.25)
        drops = sum(w.drops for w in watchers)
    finally:
        for w in watchers:
            w.stop()
        code = station.stop() if station else 0
        for d in displays:
            stop_process(d.process, 10)
    if code != 0:
        raise Failure("the memory station ended with %s" % code)
    at = {}
    for mark in marks:
        first = next(s for s in samples if s[0] >= mark)
        at[mark] = {"units": first[0], "rss_kib": first[1]["VmRSS"], "parts": first[1],
                    "seconds": first[2]}
    return {"at": at, "samples": samples, "watcher_drops": drops,
            "peak_kib": max(s[1]["VmRSS"] for s in samples)}


# ---------------------------------------------------------------------------------------------
# Measure 7: a head's longest stall while a production log is imported into its records

IMPORT_HEADS = 8
IMPORT_RUNS = 40000
IMPORT_STATION = "bench-import"
# About 1.6 s a unit at 128-byte blocks, so eight heads begin or end a unit (a write to the
# records) several times a second, and some of those meet the import's transaction.
IMPORT_KIT_BYTES = 16 * 1024
LOG_PORTS = 8
LOG_HEADER = ("time,record,port,baud,description,file,mode,image_bytes,blocks,retries,seconds,"
              "bytes_per_second,result,target_line,exit_code,message")
EXIT_TRANSFER_FAILED = 6  # brennix/production/exit_codes.h


def csv_field(text):
    """A field as production_log.cpp's CsvField writes it: an apostrophe before a leading '=',
    '+', '-' or '@', control characters as blanks, quotes around a comma, a quote or an outer
    blank (quotes inside doubled)."""
    if text[:1] in ("=", "+", "-", "@"):
        text = "'" + text
    text = "".join(" " if ord(c) < 0x20 or ord(c) == 0x7F else c for c in text)
    if any(c in text for c in ',"') or text[:1] == " " or text[-1:] == " ":
        return '"' + text.replace('"', '""') + '"'
    return text


def write_production_log(path, runs, seed):
    """A production log of `runs` runs in the columns `brennix import-log` reads (the header,
    CR LF, local times with their offset): LOG_PORTS copies of the program sharing one file, so
    each round of runs writes every port's item lines, then every port's run line. A run is two
    items (boot.hex, app.hex); one in fifty fails in its second item with the display's words."""
    rng = random.Random(seed)
    zone = datetime.timezone(datetime.timedelta(hours=1))
    at = datetime.datetime(2026, 12, 1, 6, 0, 0, tzinfo=zone)
    description = "C:\\kits\\BENCH.inf"
    written = 0
    with open(path, "w", newline="") as f:
        f.write(LOG_HEADER + "\r\n")
        while written < runs:
            ports = range(1, min(LOG_PORTS, runs - written) + 1)
            runs_of_round = []
            for port in ports:
                name = "COM%d:" % port
                fails = rng.random() < 0.02
                items = [("boot.hex", 4096, 4, "success", "OK boot", 0.4 + rng.random() / 10),
                         ("app.hex", 131072, 128, "failed" if fails else "success",
                          "-ERR verify, block 3" if fails else "OK app",
                          11.5 + rng.random())]
                for file, nbytes, blocks, result, target, seconds in items:
                    f.write(",".join([
                        at.isoformat(timespec="seconds"), "item", name, "115200",
                        csv_field(description), file, "Flash", str(nbytes), str(blocks), "0",
                        "%.3f" % seconds, str(round(nbytes / seconds)), result,
                        csv_field(target), "", "Error: the target refused" if result ==
                        "failed" else ""]) + "\r\n")
                runs_of_round.append((name, items, fails))
            at += datetime.timedelta(seconds=2)
            for name, items, fails in runs_of_round:
                nbytes = sum(i[1] for i in items)
                seconds = sum(i[5] for i in items)
                f.write(",".join([
                    at.isoformat(timespec="seconds"), "run", name, "115200",
                    csv_field(description), "", "Flash", str(nbytes),
                    str(sum(i[2] for i in items)), "0", "%.3f" % seconds,
                    str(round(nbytes / seconds)), "failed" if fails else "success", "",
                    str(EXIT_TRANSFER_FAILED if fails else 0),
                    "Error: the target refused" if fails else ""]) + "\r\n")
                written += 1
            at += datetime.timedelta(seconds=12)
    return written


class LogFollower(threading.Thread):
    """Reads the displays' JSON logs every 20 ms and notes when each image's line appeared (on
    the driver's clock, as the import's start and end are), so an image can be placed before,
    during or after the import. An image's line is written when it ends."""

    def __init__(self, displays):
        super().__init__(name="log-follower", daemon=True)
        self.displays = displays
        self.images = [[] for _ in displays]  # per display: (seen at, the image's log line)
        self.offsets = [0] * len(displays)
        self.stopping = threading.Event()
        self.lock = threading.Lock()

    def poll(self):
        with self.lock:
            for n, d in enumerate(self.displays):
                try:
                    with open(d.log, "rb") as f:
                        f.seek(self.offsets[n])
                        data = f.read()
                except FileNotFoundError:
                    continue
                now = time.monotonic()
                whole = data[:data.rfind(b"\n") + 1]  # a line still being written waits
                self.offsets[n] += len(whole)
                for line in whole.splitlines():
                    if line.strip():
                        self.images[n].append((now, json.loads(line)))

    def run(self):
        while not self.stopping.wait(0.02):
            self.poll()

    def stop(self):
        self.stopping.set()
        self.join(10)
        self.poll()


def import_stall(tools, out, runs, before_s, after_s):
    """IMPORT_HEADS paced displays with 128-byte blocks, the station on them; once all flash,
    before_s seconds of flashing, then `brennix import-log` of a production log of `runs` runs
    into the station's own records file, then after_s seconds more. Every head is paused (it
    stops after its unit) before the station stops, so each image a display logged as good had
    its unit closed by then. Returns the import's time and outcome, each image's largest host
    turnaround placed before, during or after the import, and displays' images against the
    station's units."""
    folder = os.path.join(out, "import")
    os.makedirs(folder)
    kit = write_kit(os.path.join(folder, "kit"), IMPORT_KIT_BYTES, 20261218)
    log = os.path.join(folder, "production.csv")
    started = time.monotonic()
    written = write_production_log(log, runs, 20261218)
    generate_seconds = time.monotonic() - started
    db = os.path.join(folder, "units.db")
    displays, station, follower = [], None, None
    try:
        displays = start_displays(tools, folder, "display", [
            "--baud=115200", "--block=128", "--flash-size=%d" % IMAGE_BYTES], IMPORT_HEADS)
        follower = LogFollower(displays)
        follower.start()
        station = Station(tools["brennix"], folder, kit, db, [d.link for d in displays], 200)
        wait_for("all %d heads flashing" % IMPORT_HEADS,
                 lambda: all(h["state"] == "flashing" for h in station.get("/api/heads")),
                 timeout=60, every=0.2)
        time.sleep(before_s)
        load_before = load_average()
        t0 = time.monotonic()
        run = subprocess.run([tools["brennix"], "import-log", log, "--db", db, "--station",
                              IMPORT_STATION], capture_output=True, text=True, timeout=600)
        t1 = time.monotonic()
        load_after = load_average()
        time.sleep(after_s)
        for head in range(1, IMPORT_HEADS + 1):
            status, data = station.request(
                "POST", "/api/heads/%d/pause" % head,
                headers={"Authorization": "Bearer " + TOKEN})
            if status != 200:
                raise Failure("POST pause: %d %s" % (status, data[:300]))
        wait_for("every head paused after its unit",
                 lambda: all(h["state"] == "paused" for h in station.get("/api/heads")),
                 timeout=60, every=0.1)
    finally:
        if follower is not None:
            follower.stop()
        code = station.stop() if station else 0
        for d in displays:
            stop_process(d.process, 10)
    if code != 0:
        raise Failure("the import's station ended with %s on SIGTERM:\n%s"
                      % (code, station.output()))
    if run.returncode != 0:
        raise Failure("brennix import-log ended with %d:\n%s"
                      % (run.returncode, (run.stdout + run.stderr)[-2000:]))

    groups = {"before": [], "during": [], "after": []}
    boundaries = 0  # images begun or ended while the import ran: the heads' writes it could meet
    good_images = {}
    for n, seen in enumerate(follower.images):
        head = n + 1
        for at, image in seen:
            if image.get("ok"):
                good_images[head] = good_images.get(head, 0) + 1
            if "turnaround_us" not in image:
                continue
            # Seen within 20 ms of its end; it ran for its `seconds` before that.
            begin = at - image.get("seconds", 0) - 0.05
            where = "before" if at < t0 else "after" if begin > t1 else "during"
            boundaries += (t0 <= begin <= t1) + (t0 <= at <= t1)
            groups[where].append((image["turnaround_us"]["max"] / 1000.0, head,
                                  image["image"]))
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as connection:
        rows = connection.execute(
            "SELECT head, coalesce(result, 'open'), count(*) FROM units WHERE station != ?1 "
            "GROUP BY head, result", (IMPORT_STATION,)).fetchall()
        imported = connection.execute("SELECT count(*) FROM units WHERE station = ?1",
                                      (IMPORT_STATION,)).fetchone()[0]
        imported_items = connection.execute(
            "SELECT count(*) FROM unit_items JOIN units ON units.seq = unit_items.unit_seq "
            "WHERE units.station = ?1", (IMPORT_STATION,)).fetchone()[0]
    units = {}
    for head, result, count in rows:
        units.setdefault(head, {})[result] = count
    per_head = {}
    for head in range(1, IMPORT_HEADS + 1):
        images = good_images.get(head, 0)
        passed = units.get(head, {}).get("passed", 0)
        per_head[head] = {"good_images": images, "units": units.get(head, {}),
                          "missing": max(0, images - passed), "extra": max(0, passed - images)}
    # The station says each distinct failure to write its records once.
    store_errors = [line for line in station.output().splitlines()
                    if "unit records cannot be written" in line]
    return {
        "runs": written,
        "log_bytes": os.path.getsize(log),
        "generate_seconds": generate_seconds,
        "import_seconds": t1 - t0,
        "import_output": run.stdout.strip(),
        "imported_units": imported,
        "imported_items": imported_items,
        "stall_ms": {k: sorted(v, reverse=True) for k, v in groups.items()},
        "boundaries": boundaries,
        "per_head": per_head,
        "good_images": sum(good_images.values()),
        "missing": sum(h["missing"] for h in per_head.values()),
        "extra": sum(h["extra"] for h in per_head.values()),
        "open": sum(h["units"].get("open", 0) for h in per_head.values()),
        "store_error_lines": store_errors[:20],
        "load": (load_before, load_after),
    }


# ---------------------------------------------------------------------------------------------
# The report

FLAT_KIB = 512  # "a few hundred KiB" of growth after the warm-up


def verdict(ok):
    return "PASS" if ok else "MISS"


def pct(x):
    return "%.2f %%" % (100 * x)


def ms(x):
    return "none" if x is None else "%.1f ms" % x


def goal_rows(results):
    """(goal, measured, verdict) per line of the table."""
    rows = []
    by_heads = sorted(results["lines"].items())
    for heads, lines in by_heads:
        for block, goal in ((1024, 0.97), (128, 0.88)):
            if block not in lines:
                continue
            r = lines[block]
            ref = results["reference"].get(block) if heads == HEADS else None
            rows.append((
                "1. each head >= %d %% of line rate, %d heads, %d-byte blocks"
                % (goal * 100, heads, block),
                "slowest unit %s; per-head medians: min %s, median %s (displays' clock %s; "
                "brennix flash alone on the same lines after it %s); other programs used %.2f "
                "of the %d cores meanwhile, the heads waited %.3f core for one"
                % (pct(r["unit_min"]), pct(r["head_median_min"]), pct(r["head_median_median"]),
                   pct(statistics.median(r["display_rates"])),
                   pct(statistics.median(ref["rates"])) if ref else "not run",
                   r["cpu"]["others_core"], os.cpu_count(), r["cpu"]["head_wait_core"]),
                "%s (slowest unit), %s (every head's median)"
                % (verdict(r["unit_min"] >= goal), verdict(r["head_median_min"] >= goal))))
    for heads, lines in by_heads:
        samples = [s for b in lines for s in lines[b]["latency"]["samples"]]
        missing = sum(lines[b]["latency"]["missing"] for b in lines)
        p99 = quantile(samples, 0.99)
        rows.append(("2. event reaches both watchers <= 250 ms (p99), %d heads" % heads,
                     "p50 %s, p99 %s, max %s (%d samples, %d never came)"
                     % (ms(quantile(samples, 0.5)), ms(p99), ms(max(samples)), len(samples),
                        missing),
                     verdict(missing == 0 and p99 <= 250)))
    for heads, lines in by_heads:
        for block in lines:
            cpu = lines[block]["cpu"]
            rows.append((
                "3. < 1 %% of a core per head, %d heads, %d-byte blocks" % (heads, block),
                "%s per head (station %s of a core: heads %s, web %s%s)"
                % (pct(cpu["per_head_core"]), pct(cpu["process_core"]),
                   pct(cpu["kinds_core"].get("heads", 0.0)), pct(cpu["web_core"]),
                   "" if cpu["web_named"] else " = its unnamed threads"),
                verdict(cpu["per_head_core"] < 0.01)))
    for name, key in (("EndUnit", "end"), ("BeginUnit", "begin")):
        for label, run in (("together", results["store"]["together"]),
                           ("back to back", results["store"]["back_to_back"])):
            call, total = run[key + "_store"], run[key + "_total"]
            rows.append((
                "4. %s committed <= 20 ms (p99), 16 writers %s" % (name, label),
                "the call p50 %s, p99 %s, max %s; with the lock p50 %s, p99 %s, max %s"
                % (ms(call["p50"]), ms(call["p99"]), ms(call["max"]),
                   ms(total["p50"]), ms(total["p99"]), ms(total["max"])),
                "%s (call), %s (with the lock)"
                % (verdict(call["p99"] <= 20), verdict(total["p99"] <= 20))))
    paging = results["paging"]
    for name, samples in paging["times"].items():
        rows.append(("5. /api/units?limit=100 over %d records <= 50 ms (p99), %s"
                     % (paging["records"], name),
                     "p50 %s, p99 %s, max %s (%d requests)"
                     % (ms(quantile(samples, 0.5)), ms(quantile(samples, 0.99)),
                        ms(max(samples)), len(samples)),
                     verdict(quantile(samples, 0.99) <= 50)))
    for key, label in (("memory", "a new store"), ("memory_full_store",
                                                    "a store of 100,000 units")):
        if key not in results:
            continue
        at = results[key]["at"]
        growth = at[2000]["rss_kib"] - at[200]["rss_kib"]
        rows.append((
            "6. RSS flat over 2,000 units (growth from 200 to 2,000 < %d KiB), %s"
            % (FLAT_KIB, label),
            ", ".join("%d units %d KiB" % (at[m]["units"], at[m]["rss_kib"])
                      for m in (200, 1000, 2000))
            + "; growth %+d KiB" % growth
            + ("; past the goal, to tell a bound from a leak: %s"
               % ", ".join("%d units %d KiB" % (at[m]["units"], at[m]["rss_kib"])
                           for m in sorted(at) if m > 2000) if len(at) > 3 else ""),
            verdict(growth < FLAT_KIB)))
    if "import" in results:
        rows.extend(import_rows(results["import"]))
    if "unit_data" in results:
        rows.extend(unit_data_rows(results))
    return rows


UNIT_WAIT_GOAL_MS = 50  # a quarter of the station's 200 ms pause between a head's units


def unit_wait(r):
    """A unit's wait for its values in one run of measure 8, in ms, one sample a unit: the
    time its head spent `held` (the station's own event stream: a head whose claim finds no
    value is held until one comes), 0 for a unit whose head never was (its claim took an
    in-memory lock and a map's lowest key)."""
    units = sum(v["units"] for v in r["per_head"].values())
    return sorted(r["held_ms"]) + [0.0] * max(0, units - len(r["held_ms"]))


def unit_data_rows(results):
    runs = results["unit_data"]
    base = runs["without"]
    # Run-to-run noise, measured in this run: two runs of the line without unit data (measure
    # 1's and measure 8's own, the same kit, heads and block size), and the spread of the
    # heads' medians within the one this compares with; the larger of the two.
    first = results["lines"][HEADS][1024]
    noise = max(abs(first["head_median_median"] - base["head_median_median"]),
                max(v["median"] for v in base["per_head"].values())
                - min(v["median"] for v in base["per_head"].values()))
    rows = []
    for key, label in (("local", "local draws"), ("factory", "leases from the factory")):
        r = runs[key]
        diff = r["head_median_median"] - base["head_median_median"]
        rows.append((
            "8. line rate per head unchanged by a 32-byte unit data block within the noise "
            "(|with - without| <= the run-to-run noise), %s" % label,
            "with: per-head medians median %s, min %s, slowest unit %s; without: %s, %s, %s; "
            "difference %+.2f points; noise %.2f points (measure 1's run %s against this "
            "one's without)"
            % (pct(r["head_median_median"]), pct(r["head_median_min"]), pct(r["unit_min"]),
               pct(base["head_median_median"]), pct(base["head_median_min"]),
               pct(base["unit_min"]), 100 * diff, 100 * noise,
               pct(first["head_median_median"])),
            verdict(abs(diff) <= noise)))
        wait = unit_wait(r)
        rows.append((
            "8. a unit waits <= %d ms (p99) for its values, %s" % (UNIT_WAIT_GOAL_MS, label),
            "p50 %s, p99 %s over %d units (%d held, longest %s); from outside, a head's gap "
            "from a unit's end to its next unit's start p50 / p99 %s / %s against %s / %s "
            "without; a head's first unit's start after the station's launch median %.2f s, "
            "last %.2f s (without %.2f s, %.2f s); values given twice %d"
            % (ms(quantile(wait, 0.5)), ms(quantile(wait, 0.99)), len(wait),
               len(r["held_ms"]), ms(max(r["held_ms"], default=0)),
               ms(quantile(r["gaps_ms"], 0.5)), ms(quantile(r["gaps_ms"], 0.99)),
               ms(quantile(base["gaps_ms"], 0.5)), ms(quantile(base["gaps_ms"], 0.99)),
               statistics.median(r["first_start_s"]), max(r["first_start_s"]),
               statistics.median(base["first_start_s"]), max(base["first_start_s"]),
               r["values_twice"]),
            verdict(quantile(wait, 0.99) <= UNIT_WAIT_GOAL_MS and r["values_twice"] == 0)))
    return rows


def stall_text(stalls):
    if not stalls:
        return "no image"
    worst, head, image = stalls[0]
    return "%s (head %d, its image %d; %d images)" % (ms(worst), head, image, len(stalls))


def import_rows(r):
    """The rows of measure 7; the stall and the import's time have no goal of their own."""
    stalls = r["stall_ms"]
    closed = r["missing"] == 0 and r["open"] == 0 and r["extra"] == 0
    return [
        ("7. a head's longest stall in a transfer while %d runs are imported into its file "
         "(%d heads, 128-byte blocks)" % (r["runs"], IMPORT_HEADS),
         "during the import %s, %d unit starts and ends fell in it; before it %s; after it %s"
         % (stall_text(stalls["during"]), r["boundaries"], stall_text(stalls["before"]),
            stall_text(stalls["after"])),
         "no goal (a block takes 11.6 ms on the line)"),
        ("7. every flashed display ended as a closed unit",
         "%d good images on the displays; the station's units: %s; %d good images without a "
         "passed unit, %d units left open, %d units passed that no display logged%s"
         % (r["good_images"],
            ", ".join("%s %d" % kv for kv in sorted(_results_of(r).items())),
            r["missing"], r["open"], r["extra"],
            "; the station said: " + " / ".join(r["store_error_lines"])
            if r["store_error_lines"] else ""),
         verdict(closed)),
        ("7. the import's own time",
         "%.2f s for %d runs (%.1f MiB of log, %d units and %d items in the records): %s"
         % (r["import_seconds"], r["runs"], r["log_bytes"] / 1048576, r["imported_units"],
            r["imported_items"], r["import_output"]),
         "no goal" if r["imported_units"] == r["runs"]
         else "MISS (%d of %d runs in the records)" % (r["imported_units"], r["runs"])),
    ]


def _results_of(r):
    """The station's own units by result, over every head."""
    total = {}
    for h in r["per_head"].values():
        for result, count in h["units"].items():
            total[result] = total.get(result, 0) + count
    return total


def report(results, quick):
    rows = goal_rows(results)
    print()
    print("== bench/station%s, %s ==" % (" --quick" if quick else "",
                                         time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
    print("| goal | measured | verdict |")
    print("|---|---|---|")
    for goal, measured, v in rows:
        print("| %s | %s | %s |" % (goal, measured, v))
    print()
    for block, r in ((b, r) for _, lines in sorted(results["lines"].items())
                     for b, r in lines.items()):
        heads = r["heads"]
        print("%d heads, %d-byte blocks, per head (units, slowest, median):" % (heads, block))
        print("  " + "; ".join("%d: %d, %s, %s" % (h, v["units"], pct(v["min"]), pct(v["median"]))
                               for h, v in r["per_head"].items()))
        print("  the heads' n-th units (they run at the same time), slowest / median: "
              + "; ".join("%d: %s / %s" % (n + 1, pct(lo), pct(mid))
                          for n, (lo, mid) in enumerate(r["rounds"])))
        ref = results["reference"].get(block) if heads == HEADS else None
        print("  unit results %s; load %s -> %s%s"
              % (r["results"], r["load"][0], r["load"][1],
                 "; reference run's load %s -> %s, its slowest display %s"
                 % (ref["load"][0], ref["load"][1], pct(min(ref["rates"]))) if ref else ""))
        cpu = r["cpu"]
        print("  CPU over %.0f s, in cores: station %.4f (%s); its heads waited %.4f for a CPU; "
              "%d vtargets %.4f; this driver %.4f; the rest of the machine %.3f; machine in all "
              "%.3f of %d"
              % (cpu["wall"], cpu["process_core"],
                 ", ".join("%s %.4f" % (k, v) for k, v in cpu["kinds_core"].items()),
                 cpu["head_wait_core"], heads, cpu["displays_core"], cpu["driver_core"],
                 cpu["others_core"], cpu["machine_core"], os.cpu_count()))
        print("  station threads %s; RSS at the end %d KiB; %s"
              % (", ".join("%s x%d" % kv for kv in sorted(cpu["thread_names"].items())),
                 r["rss_kib"],
                 "; ".join("%s %d events, %d KiB, %d drops" % (
                     w["name"], w["events"], w["bytes"] // 1024, w["drops"])
                     for w in r["watchers"])))
    for key, r in results.get("unit_data", {}).items():
        print("unit data, %s: per head (units, slowest, median): %s" % (key, "; ".join(
            "%d: %d, %s, %s" % (h, v["units"], pct(v["min"]), pct(v["median"]))
            for h, v in r["per_head"].items())))
        print("  unit results %s; values taken %s%s; load %s -> %s; other programs %.2f "
              "cores, the heads waited %.3f core for one; station %.4f core"
              % (r["results"], r["values_taken"],
                 "; spent in the factory at the stop %s" % r["factory_spent"]
                 if "factory_spent" in r else "", r["load"][0], r["load"][1],
                 r["cpu"]["others_core"], r["cpu"]["head_wait_core"],
                 r["cpu"]["process_core"]))
        print("  held intervals, ms: %s; gaps, ms: %s"
              % (", ".join("%.1f" % h for h in sorted(r["held_ms"])) or "none",
                 ", ".join("%.0f" % g for g in sorted(r["gaps_ms"]))))
    for label, run in (("together", results["store"]["together"]),
                       ("back to back", results["store"]["back_to_back"])):
        print("store, %s: %d units in %.1f s" % (label, run["units"], run["seconds"]))
    paging = results["paging"]
    print("paging: %d records (%d failed), filled in %.1f s, %.1f MiB"
          % (paging["records"], paging["failed"], paging["fill_seconds"],
             paging["db_bytes"] / 1048576))
    for key in ("memory", "memory_full_store"):
        if key in results:
            print_memory(key, results[key])
    if "import" in results:
        r = results["import"]
        print("import: the log of %d runs written in %.1f s; load %s -> %s during the import"
              % (r["runs"], r["generate_seconds"], r["load"][0], r["load"][1]))
        for where in ("before", "during", "after"):
            print("  %s: the images' largest turnarounds, ms: %s" % (
                where, ", ".join("%.1f (head %d)" % (w, h) for w, h, _ in r["stall_ms"][where])
                or "none"))
        print("  per head: " + "; ".join(
            "%d: %d good images, units %s" % (h, v["good_images"], v["units"])
            for h, v in r["per_head"].items()))
    return rows


def print_memory(key, mem):
    print(key + ": " + ", ".join(
        "%d units: VmRSS %d KiB (anon %d, file %d) at %.1f s"
        % (v["units"], v["rss_kib"], v["parts"].get("RssAnon", 0), v["parts"].get("RssFile", 0),
           v["seconds"]) for v in mem["at"].values())
        + "; peak %d KiB; watcher drops %d" % (mem["peak_kib"], mem["watcher_drops"]))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv[1:]
    if len(args) != 4 or any(a not in ("--quick",) for a in sys.argv[1:] if a.startswith("--")):
        sys.exit(__doc__)
    # A SIGTERM unwinds like an exception, so every `finally` stops what its measure started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    tools = {"brennix": args[0], "vtarget": args[1], "store": args[2]}
    out = args[3]
    os.makedirs(out, exist_ok=True)
    kit = write_kit(os.path.join(out, "kit"), IMAGE_BYTES, 20261217)
    tiny_kit = write_kit(os.path.join(out, "tiny-kit"), 1024, 17)
    units_per_head = 1 if quick else 3
    latency_samples = 100 if quick else 300
    results = {"lines": {HEADS: {}}, "reference": {}}
    try:
        for block in (1024, 128):
            print("== 1-3: 16 heads, paced 115200 lines, %d-byte blocks, 256 KiB kit, two event "
                  "streams: %d unit(s) a head, %d serial numbers (load %s) =="
                  % (block, units_per_head, latency_samples, load_average()), flush=True)
            results["lines"][HEADS][block] = run_line(tools, out, kit, block, units_per_head,
                                                      latency_samples)
            if not quick:
                print("== reference: brennix flash alone on 16 such lines ==", flush=True)
                results["reference"][block] = reference_line(tools, out, kit, block)
        # 64 heads: one unit fewer a head and no reference run, to keep the whole run within
        # about 8 minutes; --quick takes the 128-byte blocks only (the heads' busier case).
        results["lines"][WIDE_HEADS] = {}
        for block in (128,) if quick else (1024, 128):
            units = 1 if quick else 2
            print("== 1-3: %d heads, paced 115200 lines, %d-byte blocks, 256 KiB kit, two event "
                  "streams: %d unit(s) a head, %d serial numbers (load %s) =="
                  % (WIDE_HEADS, block, units, latency_samples, load_average()), flush=True)
            results["lines"][WIDE_HEADS][block] = run_line(
                tools, out, kit, block, units, latency_samples, WIDE_HEADS)
        print("== 4: 16 writers through one store ==", flush=True)
        results["store"] = {
            "together": store_latency(tools, out, 50 if quick else 200, True),
            "back_to_back": store_latency(tools, out, 50 if quick else 200, False),
        }
        print("== 5: /api/units over 100,000 records ==", flush=True)
        results["paging"] = api_paging(tools, out, kit, 100000, 100 if quick else 300)
        marks = (200, 1000, 2000) if quick else (200, 1000, 2000, 4000, 8000, 12000)
        print("== 6: RSS while %d units are recorded (16 unpaced displays, 1 KiB kit) =="
              % marks[-1], flush=True)
        results["memory"] = memory(tools, out, tiny_kit, marks)
        if not quick:
            print("== 6, again on the store of 100,000 units: 8000 more ==", flush=True)
            results["memory_full_store"] = memory(
                tools, out, tiny_kit, (200, 1000, 2000, 4000, 8000), "memory-full-store",
                os.path.join(out, "paging", "units.db"))
        print("== 7: %d heads flashing (128-byte blocks, %d KiB kit) while brennix import-log "
              "takes %d runs into their records (load %s) =="
              % (IMPORT_HEADS, IMPORT_KIT_BYTES // 1024, IMPORT_RUNS, load_average()),
              flush=True)
        results["import"] = import_stall(tools, out, IMPORT_RUNS, 4 if quick else 8,
                                         4 if quick else 8)
        # Last: an older program (BRENNIX=) without --unit-data has measures 1 to 7 first.
        print("== 8: 16 heads, paced 115200 lines, 1024-byte blocks, without and with a "
              "32-byte unit data block (local draws, then factory leases): %d unit(s) a head "
              "(load %s) ==" % (units_per_head if quick else 2, load_average()), flush=True)
        results["unit_data"] = unit_data_lines(tools, out, kit, 1 if quick else 2,
                                               latency_samples)
    except (Failure, OSError, subprocess.SubprocessError, http.client.HTTPException) as e:
        print("station_bench: could not measure: %s" % e, file=sys.stderr)
        with open(os.path.join(out, "results.json"), "w") as f:
            json.dump(results, f, default=str)
        return 1
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, default=str)
    report(results, quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
