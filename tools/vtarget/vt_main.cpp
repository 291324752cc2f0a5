// vtarget: a boot loader on a pseudo-terminal, for the flash utility's tests, benchmarks and
// demos. One thread: a poll loop over the pty master, the control pty, an inotify watch on the
// pty slave (which tells when the host opens and closes the port) and a signalfd.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/vtarget/vt_engine.h"
#include "tools/vtarget/vt_flash.h"

namespace {

const char kUsage[] =
    "Usage: vtarget [options] [-- command [args...]]\n"
    "\n"
    "A virtual boot loader of the display on a pseudo-terminal. It announces 'C' (128-byte\n"
    "blocks) or 'D' (1024-byte blocks) once when the host opens the port and once after every\n"
    "image, checks each block's number, complement and CRC-16/MODBUS and answers ACK or NAK;\n"
    "after EOT it answers ACK, decodes the download image, applies it to its flash memory\n"
    "(erase 20h, else verify 10h, else write 01h/02h/04h; load address segment*16+offset, or\n"
    "segment<<16+offset when the header's flags carry 40h) and sends a result line ending in\n"
    "CR LF that contains \"success\" or says what failed. Each image is logged as one JSON line.\n"
    "\n"
    "Where the port appears (at least one):\n"
    "  --link=PATH             make PATH a symlink to the pty (for native programs)\n"
    "  --com=N                 map the pty to COM<N> of the Wine prefix\n"
    "  --prefix=DIR            Wine prefix for --com and --control-com [$WINEPREFIX]\n"
    "Control port (optional; text lines, one reply line each):\n"
    "  --control-link=PATH, --control-com=N\n"
    "      config NAME=VALUE ...   start-up options plus these; forgets any transfer\n"
    "      last                    the JSON line of the last image, or \"none\"\n"
    "      status                  \"ok images=<n> open=<0|1>\", then with a fault plan\n"
    "                              \" session=<n> fault=<name>\" (current or last session),\n"
    "                              and with hang-ups \" hangups=<n> line=<up|down>\",\n"
    "                              and during an image \" blocks=<k>\" (blocks taken)\n"
    "Flash memory and log:\n"
    "  --flash=FILE            keep the flash in FILE (created, erased to FFh) [in memory]\n"
    "  --flash-size=BYTES      [16777216]\n"
    "  --log=FILE              append the JSON lines to FILE [standard output]\n"
    "With a command: run it while the port exists (--env NAME=VALUE adds to its environment),\n"
    "then remove the mappings and exit with its status. Without one: run until SIGINT/SIGTERM.\n"
    "The mappings are removed on every exit.\n"
    "\n";

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A pty whose slave we keep open and raw, so the host's opens and closes never reset it.
// A hang-up closes both ends and a new pty takes over the mappings (Repoint).
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slaveName;
  std::string link;  // symlink we made, removed at exit if it still points at our slave

  bool Make(std::string* error) {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      *error = std::string("openpty: ") + std::strerror(errno);
      return false;
    }
    slaveName = name;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    return true;
  }
  bool Map(const std::string& path, std::string* error) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        *error = path + " exists and is not a symlink; not replacing it";
        return false;
      }
      unlink(path.c_str());
    }
    if (symlink(slaveName.c_str(), path.c_str()) != 0) {
      *error = "symlink " + path + ": " + std::strerror(errno);
      return false;
    }
    link = path;
    return true;
  }
  // Points our mapping at newSlave: a symlink under a temporary name renamed over the old one,
  // so the name never disappears while a host may be looking it up. A name someone else has
  // taken over since is left to them.
  bool Repoint(const std::string& newSlave, std::string* error) {
    if (!link.empty()) {
      char target[256];
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      struct stat st {};
      bool ours = n > 0 && std::string(target, size_t(n)) == slaveName;
      if (!ours && lstat(link.c_str(), &st) == 0) {
        std::fprintf(stderr, "vtarget: %s no longer points at %s; leaving it\n", link.c_str(),
                     slaveName.c_str());
        link.clear();
      } else {
        std::string tmp = link + ".vtarget-" + std::to_string(getpid());
        unlink(tmp.c_str());
        if (symlink(newSlave.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
          *error = "re-pointing " + link + ": " + std::strerror(errno);
          unlink(tmp.c_str());
          return false;
        }
      }
    }
    slaveName = newSlave;
    return true;
  }
  void Close() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
    slave = master = -1;
  }
  // Removes our mapping while the pty is gone, keeping the name for Repoint: the kernel hands a
  // freed pty number to the next program that asks, and a mapping left pointing at it would
  // lead a host to another program's port.
  void Withdraw() {
    if (link.empty()) return;
    char target[256];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == slaveName) unlink(link.c_str());
  }
  void Unmap() {
    if (link.empty()) return;
    char target[256];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      if (slaveName == target) unlink(link.c_str());
    }
    link.clear();
  }
};

struct Chunk {
  int64_t dueUs;
  std::vector<uint8_t> bytes;
};

struct Program {
  vt::TargetOptions startOptions;
  vt::FlashMemory flash;
  std::unique_ptr<vt::TargetEngine> engine;
  Pty port, control;
  Pty portCom;  // the port's second name (--com), a symlink only
  int inotifyFd = -1;
  int hostOpens = 0;
  int hangups = 0;
  int64_t reconnectAtUs = -1;  // after a hang-up: when the new pty comes; -1: the line is up
  FILE* log = stdout;
  std::string lastLog = "none";
  std::mt19937_64 rng;
  std::deque<Chunk> rx, tx;
  // Due bytes the pty did not take yet (a host that reads slowly, or none at all), from
  // pendingAt on; they go out before anything later, once the pty has room.
  std::vector<uint8_t> pendingOut;
  size_t pendingAt = 0;
  // When the paced line delivers its last byte in each direction, in ns: a byte at 115200 baud
  // takes 86805.6 ns, and whole microseconds would run the line 0.9 % fast.
  int64_t rxClockNs = 0, txClockNs = 0;
  // When the last ACK went onto the pty (us), until the host's next bytes arrive; -1: none.
  int64_t ackWrittenUs = -1;
  std::string controlLine;

  // Time of one byte on the paced line (10 bits), in ns; 0 when unpaced.
  int64_t ByteNs() const {
    long baud = engine->Options().baud;
    return baud > 0 ? 10 * 1000000000LL / baud : 0;
  }
  static int64_t NsToUs(int64_t ns) { return (ns + 999) / 1000; }

  void Reseed() { rng.seed(engine->Options().seed); }

  // Host to target: corrupt as asked, then hold until the paced line would have delivered it.
  void OnPortReadable(int64_t now) {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = read(port.master, buf, sizeof buf);
      if (n <= 0) return;
      if (ackWrittenUs >= 0) {
        engine->NoteTurnaround(now - ackWrittenUs);
        ackWrittenUs = -1;
      }
      double p = engine->Options().corrupt;
      if (p > 0) {
        std::bernoulli_distribution hit(p);
        std::uniform_int_distribution<int> mask(1, 255);
        for (ssize_t i = 0; i < n; ++i)
          if (hit(rng)) buf[i] ^= uint8_t(mask(rng));
      }
      // A loader that takes its bytes piece by piece (--rx-piece) sees each piece when its last
      // byte has arrived, and wakes for every one.
      ssize_t piece = engine->Options().rxPiece > 0 ? engine->Options().rxPiece : n;
      for (ssize_t at = 0; at < n; at += piece) {
        ssize_t len = std::min(piece, n - at);
        rxClockNs = std::max(rxClockNs, now * 1000) + len * ByteNs();
        rx.push_back({NsToUs(rxClockNs), std::vector<uint8_t>(buf + at, buf + at + len)});
      }
    }
  }

  // `answer`: the output is the answer to bytes that just arrived, which --reply-delay-us holds
  // back (the announcements on their own timers are not).
  void QueueOutput(int64_t now, bool answer = false) {
    std::vector<uint8_t> out = engine->TakeOutput();
    if (out.empty()) return;
    if (answer) now += engine->Options().replyDelayUs;
    int64_t bt = ByteNs();
    if (bt == 0) {
      tx.push_back({now, std::move(out)});
      return;
    }
    if (engine->Options().replyWhole) {
      // One write when the reply's last byte would have reached the host.
      txClockNs = std::max(txClockNs, now * 1000) + bt * int64_t(out.size());
      tx.push_back({NsToUs(txClockNs), std::move(out)});
      return;
    }
    // One chunk per byte: each leaves when its last bit would have reached the host.
    for (uint8_t b : out) {
      txClockNs = std::max(txClockNs, now * 1000) + bt;
      tx.push_back({NsToUs(txClockNs), {b}});
    }
  }

  // Writes the due bytes as far as the pty takes them now, and never waits for room: the rest
  // stays in pendingOut and the main loop waits for POLLOUT. A host that reads slowly, or has
  // closed the port (then only our own slave holds the queue, and nobody reads it), must not
  // hold up the opens and closes, the control port or the signals: --result-noise sends far
  // more than a pty holds.
  void WriteDue(int64_t now) {
    if (port.master < 0) {
      tx.clear();  // the line is down: nothing reaches the host
      pendingOut.clear();
      return;
    }
    for (;;) {
      if (pendingOut.empty()) {
        while (!tx.empty() && tx.front().dueUs <= now) {
          pendingOut.insert(pendingOut.end(), tx.front().bytes.begin(), tx.front().bytes.end());
          tx.pop_front();
        }
        pendingAt = 0;
        if (pendingOut.empty()) return;
      }
      while (pendingAt < pendingOut.size()) {
        ssize_t n =
            write(port.master, pendingOut.data() + pendingAt, pendingOut.size() - pendingAt);
        if (n > 0) {
          pendingAt += size_t(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && errno == EAGAIN) {
          return;
        } else {
          break;  // the line is gone: the rest reaches nobody
        }
      }
      // An ACK written last means the host's next block is what we wait for.
      ackWrittenUs = pendingOut.back() == 0x06 ? now : -1;
      pendingOut.clear();
    }
  }

  void FlushLog() {
    for (const std::string& line : engine->TakeLog()) {
      std::fprintf(log, "%s\n", line.c_str());
      std::fflush(log);
      // "last" answers with images; a fault plan's session lines are only in the log.
      if (line.compare(0, 9, "{\"image\":") == 0) lastLog = line;
    }
  }

  // The host's opens and closes of the slave, on a fresh descriptor each time: events still
  // queued for a slave we closed must not count for the next one.
  bool Watch(std::string* error) {
    if (inotifyFd >= 0) close(inotifyFd);
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0 ||
        inotify_add_watch(inotifyFd, port.slaveName.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      *error = std::string("inotify on ") + port.slaveName + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  // The engine pulled the cable. Closing our slave and the master hangs up the host's open
  // descriptor (POLLHUP, reads end, writes fail with EIO; Wine reports a broken pipe), and the
  // kernel removes the slave's name, so opening the mapping fails until Reconnect. The native
  // mapping goes with it, as a USB adapter's by-path name goes when it is pulled.
  void HangUp(int64_t now, int ms) {
    ++hangups;
    port.Withdraw();
    std::fprintf(stderr, "vtarget: hung up %s; a new pty in %d ms\n", port.slaveName.c_str(), ms);
    close(inotifyFd);
    inotifyFd = -1;
    port.Close();
    hostOpens = 0;
    rx.clear();
    tx.clear();
    pendingOut.clear();
    ackWrittenUs = -1;
    reconnectAtUs = now + int64_t(ms) * 1000;
  }

  // A new pty, raw like the first, takes over the mappings; the engine already behaves as if
  // the host had closed the port, so the next open is a new session.
  bool Reconnect(std::string* error) {
    reconnectAtUs = -1;
    std::string old = port.slaveName;
    if (!port.Make(error)) return false;
    std::string fresh = port.slaveName;
    port.slaveName = old;
    if (!port.Repoint(fresh, error) || !portCom.Repoint(fresh, error)) return false;
    if (!Watch(error)) return false;
    std::fprintf(stderr, "vtarget: back on %s\n", fresh.c_str());
    return true;
  }

  void HostOpenChanged(bool open, int64_t now) {
    // Bytes meant for an earlier session must not reach the next one.
    tcflush(port.slave, TCIFLUSH);
    tx.clear();
    pendingOut.clear();
    rx.clear();
    if (open) engine->HostOpened(now);
    else engine->HostClosed();
  }

  void OnInotify(int64_t now) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(inotifyFd, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        int before = hostOpens;
        if (e->mask & IN_OPEN) ++hostOpens;
        if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) hostOpens = std::max(0, hostOpens - 1);
        if (before == 0 && hostOpens > 0) HostOpenChanged(true, now);
        if (before > 0 && hostOpens == 0) HostOpenChanged(false, now);
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

  std::string RunControl(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      if (end > at) words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (words.empty()) return "error: empty command";
    // A reply then says the log file holds every line from before it (a session line logged by
    // the close the host just did, say), so a test can read the file right after.
    FlushLog();
    if (words[0] == "last") return lastLog;
    if (words[0] == "status") {
      std::string r = "ok images=" + std::to_string(engine->ImagesReceived()) +
                      " open=" + (hostOpens > 0 ? "1" : "0");
      const vt::TargetOptions& o = engine->Options();
      if (o.faultPlan != 0)
        r += " session=" + std::to_string(engine->Sessions()) + " fault=" + engine->SessionFault();
      if (o.faultPlan != 0 || o.hangupAt > 0 || hangups > 0)
        r += " hangups=" + std::to_string(hangups) + " line=" + (reconnectAtUs >= 0 ? "down" : "up");
      if (engine->BlocksOfImage() > 0) r += " blocks=" + std::to_string(engine->BlocksOfImage());
      return r;
    }
    if (words[0] == "config") {
      vt::TargetOptions o = startOptions;
      for (size_t i = 1; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        std::string name = words[i].substr(0, eq);
        std::string value = eq == std::string::npos ? "" : words[i].substr(eq + 1);
        std::string error;
        if (!vt::SetOption(&o, name, value, &error)) return "error: " + error;
      }
      engine->Configure(o);
      Reseed();
      rx.clear();
      tx.clear();
      pendingOut.clear();
      return "ok";
    }
    return "error: unknown command '" + words[0] + "'";
  }

  void OnControlReadable() {
    char buf[1024];
    for (;;) {
      ssize_t n = read(control.master, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\r' || buf[i] == '\n') {
          if (!controlLine.empty()) {
            std::string reply = RunControl(controlLine) + "\r\n";
            controlLine.clear();
            if (write(control.master, reply.data(), reply.size()) < 0) { /* host gone: nothing to tell */ }
          }
        } else if (controlLine.size() < 4096) {
          controlLine += buf[i];
        }
      }
    }
  }
};

bool TakeValue(const std::string& arg, const char* name, std::string* value) {
  std::string prefix = std::string("--") + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  *value = arg.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Program prog;
  std::string link, controlLink, flashPath, logPath;
  int com = 0, controlCom = 0;
  const char* envPrefix = std::getenv("WINEPREFIX");
  std::string prefix = envPrefix ? envPrefix : "";
  uint64_t flashSize = 16u << 20;
  std::vector<std::string> childEnv;
  std::vector<char*> command;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    if (a == "--") {
      command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(vt::OptionHelp(), stdout);
      return 0;
    }
    if (TakeValue(a, "link", &link) || TakeValue(a, "control-link", &controlLink) ||
        TakeValue(a, "flash", &flashPath) || TakeValue(a, "log", &logPath) ||
        TakeValue(a, "prefix", &prefix))
      continue;
    if (TakeValue(a, "com", &v)) { com = std::atoi(v.c_str()); if (com > 0) continue; }
    else if (TakeValue(a, "control-com", &v)) { controlCom = std::atoi(v.c_str()); if (controlCom > 0) continue; }
    else if (TakeValue(a, "flash-size", &v)) { flashSize = std::strtoull(v.c_str(), nullptr, 0); if (flashSize > 0) continue; }
    else if (a == "--env" && i + 1 < argc) { childEnv.push_back(argv[++i]); continue; }
    else if (a.compare(0, 2, "--") == 0) {
      size_t eq = a.find('=');
      std::string error;
      if (vt::SetOption(&prog.startOptions, a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2),
                        eq == std::string::npos ? "" : a.substr(eq + 1), &error))
        continue;
      std::fprintf(stderr, "vtarget: %s (see --help)\n", error.c_str());
      return 2;
    }
    std::fprintf(stderr, "vtarget: invalid argument '%s' (see --help)\n", a.c_str());
    return 2;
  }
  if (link.empty() && com == 0) {
    std::fprintf(stderr, "vtarget: give --link=PATH or --com=N (see --help)\n");
    return 2;
  }
  if ((com || controlCom) && prefix.empty()) {
    std::fprintf(stderr, "vtarget: --com needs a Wine prefix (--prefix or WINEPREFIX)\n");
    return 2;
  }

  std::string error;
  if (!prog.flash.Open(flashPath, flashSize, &error)) {
    std::fprintf(stderr, "vtarget: flash: %s\n", error.c_str());
    return 1;
  }
  if (!logPath.empty()) {
    prog.log = std::fopen(logPath.c_str(), "a");
    if (!prog.log) {
      std::fprintf(stderr, "vtarget: log %s: %s\n", logPath.c_str(), std::strerror(errno));
      return 1;
    }
  }
  prog.engine = std::make_unique<vt::TargetEngine>(prog.startOptions, &prog.flash);
  prog.Reseed();

  // Signals arrive through a descriptor, so the loop (and the cleanup) always runs.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&sigs, s);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  int sigFd = signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC);

  bool withControl = !controlLink.empty() || controlCom > 0;
  auto comPath = [&](int n) { return prefix + "/dosdevices/com" + std::to_string(n); };
  bool ok = prog.port.Make(&error) && (!withControl || prog.control.Make(&error));
  if (ok && !link.empty()) ok = prog.port.Map(link, &error);
  // A second name for the same port needs a second symlink; keep it on its own holder.
  if (ok && com > 0) {
    prog.portCom.slaveName = prog.port.slaveName;
    ok = prog.portCom.Map(comPath(com), &error);
  }
  Pty controlCom2;
  if (ok && !controlLink.empty()) ok = prog.control.Map(controlLink, &error);
  if (ok && controlCom > 0) {
    controlCom2.slaveName = prog.control.slaveName;
    ok = controlCom2.Map(comPath(controlCom), &error);
  }
  if (ok) ok = prog.Watch(&error);
  auto cleanup = [&] {
    prog.port.Unmap();
    prog.portCom.Unmap();
    prog.control.Unmap();
    controlCom2.Unmap();
  };
  if (!ok) {
    std::fprintf(stderr, "vtarget: %s\n", error.c_str());
    cleanup();
    return 1;
  }
  std::fprintf(stderr, "vtarget: ready on %s%s%s%s, %s\n", prog.port.slaveName.c_str(),
               link.empty() ? "" : (" = " + link).c_str(),
               com ? (" = COM" + std::to_string(com)).c_str() : "",
               withControl ? (", control on " + prog.control.slaveName).c_str() : "",
               prog.startOptions.xmodem ? "XMODEM-1K" : prog.startOptions.blockSize == 128 ? "'C' (128-byte blocks)" : "'D' (1024-byte blocks)");

  pid_t child = -1;
  if (!command.empty()) {
    command.push_back(nullptr);
    child = fork();
    if (child == 0) {
      sigprocmask(SIG_UNBLOCK, &sigs, nullptr);
      for (std::string& kv : childEnv) putenv(kv.data());
      execvp(command[0], command.data());
      std::fprintf(stderr, "vtarget: cannot start %s: %s\n", command[0], std::strerror(errno));
      _exit(127);
    }
    if (child < 0) {
      std::fprintf(stderr, "vtarget: fork: %s\n", std::strerror(errno));
      cleanup();
      return 1;
    }
  }

  int exitCode = 0;
  bool running = true;
  while (running) {
    int64_t now = NowUs();
    int64_t due = prog.engine->NextDeadline();
    if (!prog.rx.empty() && (due < 0 || prog.rx.front().dueUs < due)) due = prog.rx.front().dueUs;
    // Bytes the pty did not take wait for room (POLLOUT), and everything due after them too.
    const bool waitingForRoom = !prog.pendingOut.empty();
    if (!waitingForRoom && !prog.tx.empty() && (due < 0 || prog.tx.front().dueUs < due))
      due = prog.tx.front().dueUs;
    if (prog.reconnectAtUs >= 0 && (due < 0 || prog.reconnectAtUs < due)) due = prog.reconnectAtUs;
    // Microsecond waits: a paced line's replies must not be late by a rounded-up millisecond.
    timespec wait{};
    if (due >= 0) {
      int64_t us = std::max<int64_t>(0, due - now);
      wait.tv_sec = us / 1000000;
      wait.tv_nsec = (us % 1000000) * 1000;
    }
    pollfd fds[4] = {{prog.port.master, short(POLLIN | (waitingForRoom ? POLLOUT : 0)), 0},
                     {prog.inotifyFd, POLLIN, 0},
                     {sigFd, POLLIN, 0},
                     {withControl ? prog.control.master : -1, POLLIN, 0}};
    if (ppoll(fds, 4, due < 0 ? nullptr : &wait, nullptr) < 0 && errno != EINTR) {
      std::fprintf(stderr, "vtarget: ppoll: %s\n", std::strerror(errno));
      exitCode = 1;
      break;
    }
    now = NowUs();
    if (fds[2].revents & POLLIN) {
      signalfd_siginfo si;
      while (read(sigFd, &si, sizeof si) == ssize_t(sizeof si)) {
        if (si.ssi_signo == SIGCHLD) {
          int status = 0;
          if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            running = false;
          }
        } else {
          if (child > 0) kill(child, SIGTERM);
          else running = false;
        }
      }
    }
    // Opens and closes first: bytes read after an open belong to the new session.
    if (fds[1].revents & POLLIN) prog.OnInotify(now);
    if (fds[0].revents & POLLIN) prog.OnPortReadable(now);
    if (fds[3].revents & POLLIN) prog.OnControlReadable();
    while (!prog.rx.empty() && prog.rx.front().dueUs <= now) {
      Chunk c = std::move(prog.rx.front());
      prog.rx.pop_front();
      prog.engine->Receive(c.bytes.data(), c.bytes.size(), c.dueUs);
      prog.QueueOutput(c.dueUs, true);
      int hangupMs = prog.engine->TakeHangup();
      if (hangupMs >= 0) prog.HangUp(now, hangupMs);
    }
    if (prog.reconnectAtUs >= 0 && now >= prog.reconnectAtUs && !prog.Reconnect(&error)) {
      std::fprintf(stderr, "vtarget: %s\n", error.c_str());
      if (child > 0) kill(child, SIGTERM);  // it would wait for a port that never comes back
      exitCode = 1;
      break;
    }
    prog.engine->Tick(now);
    prog.QueueOutput(now);
    prog.WriteDue(now);
    prog.FlushLog();
  }
  cleanup();
  if (prog.log != stdout) std::fclose(prog.log);
  return exitCode;
}
