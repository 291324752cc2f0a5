#!/usr/bin/env python3
"""Runs a GoogleTest binary, or a command that ends by running one, and passes only when the
command exits 0 AND GoogleTest's closing summary came out with no failure:

    [==========] N tests from M test suites ran. (...)
    [  PASSED  ] N tests.

and no "[  FAILED  ]" line. ctest alone trusts the exit code, and with PASS_REGULAR_EXPRESSION
only the output: a binary that ends early with 0 (an exit() deep in a test, a crash that some
layer turns into 0, output cut short) must never count as a pass.

    test_verdict.py -- <command> [args...]

The command's output passes through unchanged, line by line. Exit status: the command's when it
failed, 1 when it exited 0 without a clean summary.
"""
import re
import signal
import subprocess
import sys
import threading

RAN = re.compile(rb"^\[=+\] (\d+) tests? from \d+ test suites? ran\.")
PASSED = re.compile(rb"^\[  PASSED  \] (\d+) tests?\.")
FAILED = re.compile(rb"^\[  FAILED  \] ")
# After the command ended: how long its last output may still take to come through the pipe.
LAST_OUTPUT_SECONDS = 10


def main(argv):
    if argv and argv[0] == "--":
        argv = argv[1:]
    if not argv:
        sys.stderr.write("test_verdict: no command\n")
        return 2
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    # ctest ends a test that runs too long; the command's own clean-up (Wine, the virtual
    # target) must hear of it.
    def forward(signum, _frame):
        child.send_signal(signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, forward)

    ran = passed = None
    failed = False
    out = sys.stdout.buffer

    # The output is read beside the wait for the command: a process the command started (a Wine
    # service, say) may keep the pipe open long after the command itself has ended, and the
    # verdict must not wait for it.
    def read():
        nonlocal ran, passed, failed
        for line in iter(child.stdout.readline, b""):
            out.write(line)
            out.flush()
            text = line.rstrip(b"\r\n")
            m = RAN.match(text)
            if m:
                ran = int(m.group(1))
            m = PASSED.match(text)
            if m:
                passed = int(m.group(1))
            if FAILED.match(text):
                failed = True

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    code = child.wait()
    reader.join(LAST_OUTPUT_SECONDS)
    if code != 0:
        return code if 0 < code < 256 else 1
    if ran is None or passed is None:
        sys.stderr.write("test_verdict: the command exited 0 but GoogleTest's summary never came "
                         "(the run was cut short)\n")
        return 1
    if failed or passed != ran:
        sys.stderr.write("test_verdict: the command exited 0 but GoogleTest reported failures\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
