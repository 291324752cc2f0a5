#!/usr/bin/env python3
"""A real PostgreSQL server for one test: its own data folder in a temporary folder, listening
only on a Unix socket in that folder (no TCP at all), stopped and removed at the end whatever
happened. The same server can be stopped and started again on the same data, for tests of an
outage.

As a module (Python tests):

    with PgServer.create() as pg:      # initdb, start, database "brx"
        uri = pg.uri()                 # postgresql:///brx?host=/tmp/brx-pg-...&port=...&user=brx
        pg.create_database("other")
        pg.stop(); pg.start()

From the command line (a C++ test binary, through ctest):

    pgtest.py run -- <command> [args...]
        creates a server, runs the command with BRX_PG_URI (the "brx" database), BRX_PG_DIR
        (the server's folder), BRX_PGTEST_PYTHON and BRX_PGTEST_SCRIPT (how to call this script
        back) in its environment, then stops and removes the server; exits with the command's
        status, and shows the end of the server's log when the command failed.
    pgtest.py stop DIR [--immediate]     stops the server of that folder
    pgtest.py start DIR                  starts it again on the same data
    pgtest.py createdb DIR NAME          creates a database (UTF8)

PostgreSQL refuses to run as root. Under root (as CI runs), the folder belongs to "nobody" and
initdb, pg_ctl and the server run as nobody through setpriv; otherwise they run as the caller.
The server's superuser is "brx" with trust authentication: the socket sits in a folder only its
owner (and root) can enter, so nobody else reaches it.

The server binaries: $BRX_PG_BIN, else the newest /usr/lib/postgresql/*/bin (Debian keeps them
off PATH), else initdb on PATH.
"""
import ctypes
import glob
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The socket's name is .s.PGSQL.<port> in the server's own folder; the number names a file, not
# a TCP port (listen_addresses is empty). It is kept clear of 5432 all the same, so nothing here
# can be mistaken for, or reach, a server installed on the machine.
SOCKET_PORT = 55432
SUPERUSER = "brx"
DATABASE = "brx"
STATE_FILE = "pgtest.json"
# How long a start or stop may take (seconds), generous for a loaded machine.
PG_CTL_TIMEOUT = 60


def _bin_dir():
    env = os.environ.get("BRX_PG_BIN")
    if env:
        return env

    def version(path):
        name = os.path.basename(os.path.dirname(path))
        return [int(p) if p.isdigit() else 0 for p in name.split(".")]

    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=version)
    if found:
        return os.path.dirname(found[-1])
    initdb = shutil.which("initdb")
    if initdb:
        return os.path.dirname(initdb)
    raise RuntimeError("pgtest: no PostgreSQL server binaries (install Debian's postgresql, "
                       "or set BRX_PG_BIN to the folder that holds initdb and pg_ctl)")


def _as_server_user(argv):
    """argv run as the server's user: nobody when we are root, else ourselves."""
    if os.geteuid() != 0:
        return argv
    nobody = pwd.getpwnam("nobody")
    return ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
            "--clear-groups", "--"] + argv


def _become_subreaper():
    """A server that pg_ctl leaves behind is reparented to this process instead of init, so it
    stays inside the test's process tree: ctest, when a test runs out of time, kills that tree
    and the server with it. Linux only; elsewhere a no-op."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_CHILD_SUBREAPER = 36
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


class PgServer:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.data = os.path.join(self.folder, "data")
        self.log = os.path.join(self.folder, "server.log")
        state_path = os.path.join(self.folder, STATE_FILE)
        self.bin = _bin_dir()
        if os.path.exists(state_path):
            with open(state_path) as f:
                self.bin = json.load(f)["bin"]

    # --- making and removing --------------------------------------------------------------

    @classmethod
    def create(cls, database=DATABASE):
        """A new server in a new temporary folder, started, with `database` created. On any
        failure everything made so far is removed before the error is raised."""
        # Under root the folder must be reachable by nobody: /tmp, not a root-only TMPDIR.
        base = "/tmp" if os.geteuid() == 0 else None
        folder = tempfile.mkdtemp(prefix="brx-pg-", dir=base)
        server = None
        try:
            if os.geteuid() == 0:
                nobody = pwd.getpwnam("nobody")
                os.chown(folder, nobody.pw_uid, nobody.pw_gid)
            server = cls(folder)
            with open(os.path.join(folder, STATE_FILE), "w") as f:
                json.dump({"bin": server.bin}, f)
            server._initdb()
            server.start()
            if database:
                server.create_database(database)
            return server
        except BaseException:
            if server:
                server.destroy()
            else:
                shutil.rmtree(folder, ignore_errors=True)
            raise

    def _initdb(self):
        self._run(_as_server_user([
            os.path.join(self.bin, "initdb"), "-D", self.data, "-U", SUPERUSER,
            "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync"]), "initdb")
        # The settings live in the data folder, so every later start (an outage test's restart)
        # gets the same ones without repeating them.
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            conf.write("\n# pgtest: a Unix socket in the server's own folder, never TCP\n")
            conf.write("listen_addresses = ''\n")
            conf.write("unix_socket_directories = '%s'\n" % self.folder)
            conf.write("port = %d\n" % SOCKET_PORT)
            # A test's data need not survive a power cut of the machine, but must survive the
            # server's own crash (an immediate stop): so no fsync, while commits still wait for
            # their WAL to reach the operating system (synchronous_commit stays on).
            conf.write("fsync = off\n")

    def destroy(self):
        """Stops the server if it runs and removes its folder. Never raises."""
        try:
            if self.running():
                self.stop(immediate=True)
        except Exception as e:  # the folder goes in any case
            sys.stderr.write("pgtest: %s\n" % e)
            self._kill()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.destroy()
        return False

    # --- running --------------------------------------------------------------------------

    def start(self):
        """Starts the server on its data and returns once it accepts connections."""
        self._run(_as_server_user([
            os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l", self.log, "-w",
            "-t", str(PG_CTL_TIMEOUT), "start"]), "pg_ctl start")

    def stop(self, immediate=False):
        """Stops the server and returns once it is gone: "fast" (sessions ended, a clean
        checkpoint) or "immediate" (as a crash, recovered at the next start)."""
        pid = self.pid()
        self._run(_as_server_user([
            os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m",
            "immediate" if immediate else "fast", "-w", "-t", str(PG_CTL_TIMEOUT), "stop"]),
            "pg_ctl stop")
        if pid:
            _reap(pid)

    def running(self):
        return self.pid() is not None

    def pid(self):
        """The postmaster's process id from its pid file, None when it does not run."""
        try:
            with open(os.path.join(self.data, "postmaster.pid")) as f:
                pid = int(f.readline().strip())
        except (OSError, ValueError):
            return None
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return None
        except PermissionError:
            pass
        return pid

    def _kill(self):
        """The last resort when pg_ctl could not stop the server: SIGKILL to its own pid."""
        pid = self.pid()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
            _reap(pid)

    def create_database(self, name):
        self._run([os.path.join(self.bin, "createdb"), "-h", self.folder, "-p",
                   str(SOCKET_PORT), "-U", SUPERUSER, "-E", "UTF8", "--", name], "createdb")

    def uri(self, database=DATABASE):
        """A libpq URI for a database of this server (the folder is the socket's host)."""
        return "postgresql:///%s?host=%s&port=%d&user=%s" % (database, self.folder,
                                                            SOCKET_PORT, SUPERUSER)

    def log_tail(self, lines=40):
        try:
            with open(self.log, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def _run(self, argv, what):
        # The server's user may not be able to enter the caller's working folder.
        done = subprocess.run(argv, cwd=self.folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise RuntimeError("pgtest: %s failed (exit %d):\n%s%s" % (
                what, done.returncode, done.stdout.decode(errors="replace"),
                ("server log:\n" + self.log_tail()) if os.path.exists(self.log) else ""))


def _reap(pid):
    """Collects a stopped server that was reparented to us (see _become_subreaper)."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return  # not our child: its own parent or init collects it
        if done:
            return
        time.sleep(0.05)


def _reap_all():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def _run_command(argv):
    _become_subreaper()
    server = None
    child = None

    # ctest ends a test that runs too long with a signal (through test_verdict): the command
    # hears of it, and the server is removed all the same.
    def on_signal(signum, _frame):
        if child is None:
            raise SystemExit(128 + signum)  # still making the server: create() cleans up
        if child.poll() is None:
            child.send_signal(signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)
    try:
        server = PgServer.create()
        env = dict(os.environ)
        env.update({
            "BRX_PG_URI": server.uri(),
            "BRX_PG_DIR": server.folder,
            "BRX_PGTEST_PYTHON": sys.executable,
            "BRX_PGTEST_SCRIPT": os.path.abspath(__file__),
        })
        child = subprocess.Popen(argv, env=env)
        status = child.wait()
        if status != 0:
            sys.stdout.write("pgtest: the command failed (%d); the server's log ends with:\n%s"
                             % (status, server.log_tail()))
            sys.stdout.flush()
        return status if status >= 0 else 128 - status
    finally:
        if child and child.poll() is None:
            child.kill()
            child.wait()
        if server:
            server.destroy()
        # Servers the command stopped itself (an outage test) were reparented to us; now that
        # the command has been collected, nothing else of ours is left to wait for.
        _reap_all()


def main(argv):
    if not argv:
        sys.stderr.write(__doc__)
        return 2
    verb, rest = argv[0], argv[1:]
    try:
        if verb == "run":
            if rest and rest[0] == "--":
                rest = rest[1:]
            if not rest:
                sys.stderr.write("pgtest: run needs a command\n")
                return 2
            return _run_command(rest)
        if verb in ("start", "stop", "createdb") and rest:
            server = PgServer(rest[0])
            if verb == "start":
                server.start()
            elif verb == "stop":
                server.stop(immediate="--immediate" in rest[1:])
            elif len(rest) == 2:
                server.create_database(rest[1])
            else:
                sys.stderr.write("pgtest: createdb DIR NAME\n")
                return 2
            return 0
    except RuntimeError as e:
        sys.stderr.write("%s\n" % e)
        return 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
