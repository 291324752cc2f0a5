#!/usr/bin/env python3
"""Virtual COM ports for Wine: linked pairs of pseudo-terminals.

Each --pair A:B makes two pseudo-terminals and relays every byte written on one to the
other, in both directions, unchanged and in order. An endpoint is either a COM port number
(the pty is mapped to COM<n> of the Wine prefix: $WINEPREFIX/dosdevices/com<n>) or a path
(a symlink to the pty is made there, for a native program to open).

    vcom.py --pair 3:/tmp/com3-peer             # until Ctrl-C: COM3 <-> /tmp/com3-peer
    vcom.py --pair 20:21 -- wine test.exe       # run a command with COM20 <-> COM21, then clean up
    vcom.py --pair 20:21 --env BRX_TEST_COMS=20,21 -- wine test.exe

The ptys are put in raw mode (no echo, no line editing, no CR/LF translation) and the relay
keeps each pty's own end open, so a program may open and close its COM port many times
without the link breaking or stale settings coming back. The baud rate does not pace a pty.
With a command, the exit status is the command's; the mappings are removed on every exit.
"""

import argparse
import errno
import fcntl
import os
import select
import signal
import subprocess
import sys
import termios
import tty


class Endpoint:
    def __init__(self, spec, prefix):
        self.spec = spec
        self.master, self.slave = os.openpty()
        self.slave_name = os.ttyname(self.slave)
        tty.setraw(self.slave)
        attrs = termios.tcgetattr(self.slave)
        attrs[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG)
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        flags = fcntl.fcntl(self.master, fcntl.F_GETFL)
        fcntl.fcntl(self.master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        if spec.isdigit():
            if not prefix:
                sys.exit("vcom.py: COM%s needs a Wine prefix (--prefix or WINEPREFIX)" % spec)
            dosdevices = os.path.join(prefix, "dosdevices")
            if not os.path.isdir(dosdevices):
                sys.exit("vcom.py: %s is not a Wine prefix (no dosdevices folder)" % prefix)
            self.link = os.path.join(dosdevices, "com%d" % int(spec))
            self.label = "COM%d" % int(spec)
        else:
            self.link = os.path.abspath(spec)
            self.label = self.link
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(self.slave_name, self.link)
        self.pending = bytearray()  # bytes read from the other end, not yet written here

    def remove(self):
        try:
            if os.path.islink(self.link) and os.readlink(self.link) == self.slave_name:
                os.unlink(self.link)
        except OSError:
            pass


def relay(pairs, stop_fd):
    """Moves bytes between the two masters of every pair until stop_fd becomes readable."""
    peer = {}
    for a, b in pairs:
        peer[a.master] = b
        peer[b.master] = a
    ends = {e.master: e for ab in pairs for e in ab}
    while True:
        readers = [stop_fd] + [fd for fd, e in ends.items() if len(peer[fd].pending) < (1 << 20)]
        writers = [fd for fd, e in ends.items() if e.pending]
        r, w, _ = select.select(readers, writers, [])
        if stop_fd in r:
            return
        for fd in w:
            e = ends[fd]
            try:
                n = os.write(fd, e.pending)
                del e.pending[:n]
            except OSError as ex:
                if ex.errno not in (errno.EAGAIN, errno.EIO):
                    raise
        for fd in r:
            try:
                data = os.read(fd, 65536)
            except OSError as ex:
                # EIO: nobody has the other side open right now; we hold the slave, so this
                # is only transient.
                if ex.errno in (errno.EAGAIN, errno.EIO):
                    continue
                raise
            peer[fd].pending += data


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pair", action="append", required=True, metavar="A:B",
                    help="link two endpoints: COM numbers or paths")
    ap.add_argument("--prefix", default=os.environ.get("WINEPREFIX", ""),
                    help="Wine prefix for COM endpoints (default: $WINEPREFIX)")
    ap.add_argument("--env", action="append", default=[], metavar="K=V",
                    help="set in the command's environment")
    ap.add_argument("command", nargs=argparse.REMAINDER,
                    help="-- command to run while the ports exist")
    args = ap.parse_args()
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command

    pairs = []
    try:
        for p in args.pair:
            a, sep, b = p.partition(":")
            if not sep or not a or not b:
                sys.exit("vcom.py: --pair wants A:B, got %r" % p)
            pairs.append((Endpoint(a, args.prefix), Endpoint(b, args.prefix)))

        stop_r, stop_w = os.pipe()

        child = None

        def on_signal(signum, frame):
            # A test runner's time-out must not leave the command running without its ports.
            if child is not None and child.poll() is None:
                child.terminate()
            else:
                os.write(stop_w, b"x")
        signal.signal(signal.SIGINT, on_signal)
        signal.signal(signal.SIGTERM, on_signal)

        if not cmd:
            for a, b in pairs:
                print("%s <-> %s   (%s <-> %s)" % (a.label, b.label, a.slave_name, b.slave_name),
                      flush=True)
            print("vcom.py: relaying; Ctrl-C ends and removes the mappings", flush=True)
            relay(pairs, stop_r)
            return 0

        import threading
        env = dict(os.environ)
        for kv in args.env:
            k, _, v = kv.partition("=")
            env[k] = v
        t = threading.Thread(target=relay, args=(pairs, stop_r), daemon=True)
        t.start()
        try:
            child = subprocess.Popen(cmd, env=env)
        except OSError as ex:
            sys.exit("vcom.py: cannot start %s: %s" % (cmd[0], ex))
        while True:
            try:
                rc = child.wait()
                break
            except KeyboardInterrupt:
                child.terminate()
        os.write(stop_w, b"x")
        t.join(timeout=5)
        return rc if rc >= 0 else 128 - rc
    finally:
        for a, b in pairs:
            a.remove()
            b.remove()


if __name__ == "__main__":
    sys.exit(main())
