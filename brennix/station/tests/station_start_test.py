#!/usr/bin/env python3
"""Requests that arrive while brennix station starts: web clients on several threads ask for the
heads, the station, the totals, the event stream's snapshot and the health in a tight loop, from
before the station's listening socket accepts until every head runs a unit and every path has
answered a few times. Every answer must be whole: 200 with its JSON, or 503 with the one error
shape (the health's own {"ok": false} too), a head list either empty or all of the heads, never
some of them; the station must neither crash nor (in the tsan preset) meet a race, and must end
with 0 after.

    station_start_test.py BRENNIX VTARGET REPO

The displays, the kit and the station come from station_test.py (StationCase).
"""

import http.client
import json
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import station_test  # noqa: E402  (takes BRENNIX VTARGET REPO off the command line)

HEADS = 3
CLIENTS = 5
PATHS = ["/api/heads", "/api/station", "/api/stats", "/api/events", "/healthz"]
ANSWERS = 10  # whole answers each path must have had before the clients stop


def free_port():
    """A port of 127.0.0.1 nobody listens on now: the clients need it before the station says
    which it took."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Hammer:
    """The web clients: each thread walks PATHS from its own place, one connection a request,
    until told to stop; what is wrong with an answer goes to `faults`."""

    def __init__(self, port, links):
        self.port = port
        self.links = links
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.faults = []
        self.refused = 0
        self.answers = {path: 0 for path in PATHS}
        self.running = set()  # heads seen running a unit (flashing, or with a unit behind them)
        self.threads = [threading.Thread(target=self._client, args=(n,), name="client%d" % n)
                        for n in range(CLIENTS)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def join(self):
        self.stop.set()
        for thread in self.threads:
            thread.join()

    def fault(self, text):
        with self.lock:
            if len(self.faults) < 20:
                self.faults.append(text)

    def _client(self, n):
        i = n
        while not self.stop.is_set():
            path = PATHS[i % len(PATHS)]
            i += 1
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            try:
                connection.request("GET", path)
                answer = connection.getresponse()
                if path == "/api/events" and answer.status == 200:
                    body = self._snapshot(answer)
                else:
                    body = answer.read()
                self._check(path, answer.status, answer.getheader("Content-Type", ""), body)
            except ConnectionRefusedError:
                with self.lock:
                    self.refused += 1
            except Exception as e:  # a reset, a cut answer, a broken JSON: all are faults
                self.fault("%s: %s: %s" % (path, type(e).__name__, e))
            finally:
                connection.close()

    @staticmethod
    def _snapshot(answer):
        """The stream's first event, which must be its snapshot; its JSON text."""
        event = None
        while True:
            line = answer.fp.readline()
            if not line:
                raise AssertionError("the event stream ended before its snapshot")
            line = line.decode().rstrip("\r\n")
            if line.startswith("event: "):
                event = line[len("event: "):]
            elif line.startswith("data: "):
                if event != "snapshot":
                    raise AssertionError("the stream's first event is %r" % event)
                return line[len("data: "):].encode()

    def _check(self, path, status, content_type, body):
        what = "%s answered %d %r" % (path, status, body[:300])
        try:
            value = json.loads(body)
        except ValueError:
            return self.fault(what + ": not JSON")
        if status == 503:
            if path == "/healthz" and value == {"ok": False}:
                return self._count(path)
            error = value.get("error") if isinstance(value, dict) else None
            if not (isinstance(error, dict) and error.get("status") == 503 and
                    isinstance(error.get("code"), str) and error["code"] and
                    isinstance(error.get("detail"), str) and error["detail"]):
                return self.fault(what + ": not the error shape")
            return self._count(path)
        if status != 200:
            return self.fault(what)
        if path != "/api/events" and not content_type.startswith("application/json"):
            return self.fault(what + " as " + content_type)
        if path == "/api/heads":
            problem = self._heads(value)
        elif path == "/api/events":
            problem = self._heads(value.get("heads")) if isinstance(value, dict) else "no object"
            if not problem and not all(k in value for k in ("stats", "kit", "station")):
                problem = "a snapshot without stats, kit or station"
        elif path == "/api/station":
            problem = None if isinstance(value, dict) and "station" in value else "no station"
        elif path == "/api/stats":
            problem = (None if isinstance(value, dict) and isinstance(value.get("units"), int)
                       else "no units")
        else:
            problem = None if value == {"ok": True} else "a 200 that is not {\"ok\": true}"
        if problem:
            return self.fault(what + ": " + problem)
        self._count(path)

    def _heads(self, heads):
        """What is wrong with a head list, or None; notes the heads that run."""
        if not isinstance(heads, list):
            return "no head list"
        if not heads:
            return None  # before the heads are made
        if [h.get("head") for h in heads] != list(range(1, HEADS + 1)):
            return "a half-made head list"
        if [h.get("port") for h in heads] != self.links:
            return "heads on other ports than given"
        with self.lock:
            for h in heads:
                if h.get("state") == "flashing" or h.get("units", 0) > 0:
                    self.running.add(h["head"])
        return None

    def _count(self, path):
        with self.lock:
            self.answers[path] += 1

    def done(self):
        """Every head seen running and every path answered ANSWERS times."""
        with self.lock:
            return (len(self.running) == HEADS and
                    all(n >= ANSWERS for n in self.answers.values()))


class StationStartTest(station_test.StationCase):
    def test_requests_while_the_station_starts_get_whole_answers(self):
        for _ in range(HEADS):
            self.display()
        links = [d.link for d in self.displays]
        port = free_port()
        hammer = Hammer(port, links)
        hammer.start()
        try:
            station = self.station(listen="127.0.0.1:%d" % port)
            station_test.wait_for(
                "every head to run a unit and every path to answer while the clients ask",
                lambda: hammer.done() or hammer.faults or station.process.poll() is not None,
                state=lambda: "running %s, answers %s" % (sorted(hammer.running), hammer.answers))
        finally:
            hammer.join()
        print("refused before the station listened: %d; answers: %s"
              % (hammer.refused, hammer.answers), file=sys.stderr)
        self.assertEqual(hammer.faults, [], station.output())
        self.assertIsNone(station.process.poll(), "the station ended:\n" + station.output())
        self.assertEqual(sorted(hammer.running), list(range(1, HEADS + 1)))
        self.assertTrue(all(n >= ANSWERS for n in hammer.answers.values()), hammer.answers)
        self.assertEqual([h["head"] for h in station.heads()], list(range(1, HEADS + 1)))
        self.assertEqual(station.stop(), 0, station.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
