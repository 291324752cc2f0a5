#!/usr/bin/env python3
"""Checks test_verdict.py against verdict_probe: a clean pass passes; an exit 0 in the middle of
a test, a failure hidden behind exit code 0, and a failing exit code all fail.

    check_verdict.py <test_verdict.py> <verdict_probe> [runner...]
"""
import os
import subprocess
import sys

verdict, probe, runner = sys.argv[1], sys.argv[2], sys.argv[3:]
cases = [("pass", True), ("exit-mid", False), ("fail", False)]
status = 0
for mode, should_pass in cases:
    env = dict(os.environ, VERDICT_PROBE=mode)
    bare = subprocess.run(runner + [probe], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode
    judged = subprocess.run([sys.executable, verdict, "--"] + runner + [probe], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    ok = (judged == 0) == should_pass
    print("%-8s probe exits %d, verdict %d: %s" % (mode, bare, judged,
                                                    "right" if ok else "WRONG"))
    if mode != "pass" and bare != 0:
        print("  the probe was meant to exit 0 here: the case proves nothing")
        ok = False
    if not ok:
        status = 1
sys.exit(status)
