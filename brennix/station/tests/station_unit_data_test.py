#!/usr/bin/env python3
"""brennix station with per-unit data (--unit-data): the real program on three virtual displays,
one of which refuses every image, its serial numbers and MAC addresses drawn from the records'
own pools. Every passed display received its own block with its own values, a failed unit's
values went to a later unit, nothing is spent twice or by a unit that did not pass, a pool run
dry holds the heads with the reason on /api/heads, and a range added while the station runs lets
them go on.

    station_unit_data_test.py BRENNIX VTARGET REPO
"""

import json
import os
import subprocess
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import station_test  # noqa: E402  (its Display, Station and wait_for; it takes sys.argv's three)

BRENNIX = station_test.BRENNIX
wait_for = station_test.wait_for

BLOCK_ADDRESS = 0x2F000  # inside the virtual display's flash, away from the demo kit's files
MAC_FIRST = 0x0050C2100000
LAYOUT = {
    "address": "0x%08X" % BLOCK_ADDRESS, "size": 32, "fill": "0xFF",
    "fields": [
        {"name": "serial", "at": 0, "type": "text", "size": 12, "pool": "sn",
         "format": "KVT{value:06d}"},
        {"name": "mac", "at": 12, "type": "mac48", "pool": "mac"},
        {"name": "head", "at": 18, "type": "u8", "format": "{head}"},
        {"name": "crc", "at": 30, "type": "crc16", "over": [0, 30]},
    ],
}
HELD_LOCAL = "no values left in pool sn; add a range with brennix pool add"


def crc16_modbus(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def expected_block(sn, mac, head):
    """The block a unit with these values gets, as LAYOUT says, built here independently."""
    block = bytearray([0xFF]) * 32
    serial = ("KVT%06d" % sn).encode()
    block[0:12] = serial + bytes(12 - len(serial))
    block[12:18] = mac.to_bytes(6, "big")
    block[18] = head
    crc = crc16_modbus(bytes(block[0:30]))
    block[30:32] = bytes([crc & 0xFF, crc >> 8])
    return bytes(block)


def mac_text(mac):
    return ":".join("%02X" % b for b in mac.to_bytes(6, "big"))


def brennix(*args):
    done = subprocess.run([BRENNIX] + list(args), capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("brennix %s: %d\n%s" % (" ".join(args), done.returncode,
                                                     done.stderr.decode(errors="replace")))
    return done.stdout.decode()


def block_images(display):
    """The blocks of unit data the display took with success, in order: each image it logged at
    the block's address, read from the image it saved."""
    blocks = []
    for image in display.images():
        segments = image.get("segments") or []
        if image.get("ok") and any(int(s["address"], 16) == BLOCK_ADDRESS for s in segments):
            with open(image["file"], "rb") as f:
                blocks.append(f.read())
    return blocks


def check_units_and_reserve(case, db, displays_by_head):
    """What every unit data run must leave, whatever else happened: passed units hold distinct
    values, each display took exactly the blocks of its head's units whose block item passed (a
    failed unit's display may hold one: its values went back all the same), every spent value is
    a passed unit's, and the reserve's spent count is the passed count. displays_by_head None:
    no look at the displays. Returns the units."""
    with sqlite3.connect(db) as records:
        units = [{"seq": r[0], "head": r[1], "result": r[2], "data": json.loads(r[3]),
                  "values": json.loads(r[4])}
                 for r in records.execute("SELECT seq, head, result, data, unit_values FROM units "
                                          "ORDER BY seq")]
        reserve = records.execute(
            "SELECT pool, value, state, unit_seq FROM pool_reserve").fetchall()
        block_taken = {seq for (seq,) in records.execute(
            "SELECT unit_seq FROM unit_items WHERE file = 'unit data' AND exit_code = 0")}
    for u in units:
        u["block_taken"] = u["seq"] in block_taken
    passed = [u for u in units if u["result"] == "passed"]
    for pool in ("sn", "mac"):
        taken = [u["values"][pool] for u in passed]
        case.assertEqual(len(taken), len(set(taken)), "a %s value in two passed units" % pool)
    by_seq = {u["seq"]: u for u in units}
    spent = [(pool, value, seq) for pool, value, state, seq in reserve if state == "spent"]
    for pool, value, seq in spent:
        case.assertIn(seq, by_seq, "spent by no unit")
        case.assertEqual(by_seq[seq]["result"], "passed", "spent by a unit that did not pass")
        case.assertEqual(by_seq[seq]["values"][pool], value)
    for pool in ("sn", "mac"):
        case.assertEqual(len([s for s in spent if s[0] == pool]), len(passed), pool)
    for u in passed:
        sn, mac = u["values"]["sn"], u["values"]["mac"]
        case.assertEqual(u["data"]["serial"], "KVT%06d" % sn)
        case.assertEqual(u["data"]["mac"], mac_text(mac))
    for head, display in (displays_by_head or {}).items():
        wanted = [expected_block(u["values"]["sn"], u["values"]["mac"], head)
                  for u in units if u["head"] == head and u["seq"] in block_taken]
        case.assertTrue(all(u["seq"] in block_taken for u in passed if u["head"] == head))
        got = block_images(display)
        case.assertEqual(len(got), len(wanted), "head %d: blocks taken vs block items passed"
                         % head)
        for n, (image, block) in enumerate(zip(got, wanted)):
            case.assertIn(block, image, "head %d: unit %d's block is not what the display took"
                          % (head, n + 1))
    return units


class StationUnitDataTest(station_test.StationCase):
    def write_layout(self):
        path = os.path.join(self.folder, "unit-data.json")
        with open(path, "w") as f:
            json.dump(LAYOUT, f)
        return path

    def display_saving(self, *options):
        folder = os.path.join(self.folder, "images%d" % (len(self.displays) + 1))
        os.makedirs(folder)
        return self.display("--save-dir=" + folder, *options)

    def test_three_heads_draw_spend_and_give_back_values_and_wait_for_a_range(self):
        layout = self.write_layout()
        brennix("pool", "add", "sn", "--first", "1", "--last", "6", "--db", self.db)
        brennix("pool", "add", "mac", "--first", str(MAC_FIRST), "--last", str(MAC_FIRST + 255),
                "--db", self.db)
        good = [self.display_saving(), self.display_saving()]
        refusing = self.display_saving("--cancel-at=2", "--cancel-text=Panel\\sID\\smismatch")
        station = self.station("--unit-data", layout, "--lease", "4")
        by_head = {1: good[0], 2: good[1], 3: refusing}

        def all_held():
            heads = station.heads()
            return all(h["state"] == "held" for h in heads) and heads

        # Six serial numbers: the two good heads spend them all (the refusing one takes some and
        # gives them back), then every head is held, saying why.
        heads = wait_for("every head held with sn spent", all_held,
                         state=lambda: json.dumps(station.heads()))
        for h in heads:
            self.assertEqual(h["reason"], HELD_LOCAL)
        # A flash drawing from the same file's pools would take values the heads hold in memory
        # (or free theirs): it is refused before it opens a port.
        other = subprocess.run([BRENNIX, "flash", "--unit-data", layout, "--db", self.db,
                                "-p", "/dev/null", self.kit], capture_output=True, timeout=60)
        self.assertEqual(other.returncode, 3, other.stderr)
        self.assertIn(b"is in use by another brennix", other.stdout + other.stderr)
        closed = [u for u in station.units() if u["result"]]
        passed = [u for u in closed if u["result"] == "passed"]
        self.assertEqual(sorted(u["values"]["sn"] for u in passed), [1, 2, 3, 4, 5, 6])
        self.assertTrue(all(u["head"] in (1, 2) for u in passed), passed)
        failed = [u for u in closed if u["head"] == 3]
        self.assertTrue(failed and all(u["result"] == "failed" for u in failed), failed)
        # A refused unit took values and gave them back: a later unit passed with them.
        for u in failed:
            later = [p for p in passed if p["values"]["sn"] == u["values"]["sn"]]
            self.assertTrue(later and later[0]["started"] >= u["started"], u)
        # The tile shows the last unit's data.
        for h in heads[:2]:
            last = next(u for u in closed if u["head"] == h["head"])
            self.assertEqual(h["last_data"], last["data"])

        # A range added while the station runs: the held heads draw it and go on until it too is
        # spent.
        brennix("pool", "add", "sn", "--first", "7", "--last", "12", "--db", self.db)
        wait_for("a head taking a display again",
                 lambda: any(h["state"] != "held" for h in station.heads()),
                 state=lambda: json.dumps(station.heads()))
        wait_for("the new range spent and every head held again",
                 lambda: len([u for u in station.units() if u["result"] == "passed"]) == 12
                 and all_held(), state=lambda: json.dumps(station.heads()))
        self.assertEqual(station.stop(), 0)
        for display in self.displays:
            display.stop()  # its log is complete once it has ended

        units = check_units_and_reserve(self, self.db, by_head)
        self.assertEqual(sorted(u["values"]["sn"] for u in units if u["result"] == "passed"),
                         list(range(1, 13)))
        pools = {p["name"]: p for p in json.loads(brennix("pool", "list", "--db", self.db,
                                                          "--format", "json"))}
        self.assertEqual(pools["sn"]["spent"], 12)
        self.assertEqual(pools["sn"]["free"], 0)
        self.assertEqual(pools["mac"]["spent"], 12)
        # Each display's flash holds the block of its head's last unit that wrote one (the
        # refusing display's: a failed unit's, whose values went on to a passed one).
        for head, display in by_head.items():
            last = [u for u in units if u["head"] == head and u["block_taken"]][-1]
            with open(display.flash, "rb") as f:
                f.seek(BLOCK_ADDRESS)
                self.assertEqual(f.read(32), expected_block(last["values"]["sn"],
                                                            last["values"]["mac"], head))


if __name__ == "__main__":
    unittest.main(verbosity=2)
