// `brennix` as a user runs it: the real program started with posix_spawn against virtual targets
// (tools/vtarget) on ptys, its output read as a person or a script reads it, the targets' flash
// files compared with the kit byte for byte, their image logs read once they have ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "brennix/download/tests/hex_record.h"
#include "brennix/production/flight_plan.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Longest a program may take to reach a state the test waits for; only a guard against a hang,
// never a measure: every wait ends as soon as its state is reached.
constexpr int kGuardMs = 30000;
constexpr size_t kFlashSize = 1 << 20;

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A started program with its standard output (a pipe, or a terminal when asked) and error read
// by the test.
class CProcess {
 public:
  CProcess(const std::vector<std::string>& argv, bool terminal) {
    int out[2], err[2];
    if (terminal) {
      out[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      grantpt(out[0]);
      unlockpt(out[0]);
      out[1] = open(ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
      EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    }
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int r = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(r, 0) << argv[0];
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
  }
  ~CProcess() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
    if (m_err >= 0) close(m_err);
  }
  CProcess(const CProcess&) = delete;
  CProcess& operator=(const CProcess&) = delete;

  pid_t Pid() const { return m_pid; }

  // Reads what is there or comes within ms; false once both outputs have ended.
  bool Pump(int ms) {
    pollfd p[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (m_out < 0 && m_err < 0) return false;
    if (poll(p, 2, ms) <= 0) return true;
    ReadFrom(m_out, p[0].revents, m_stdout);
    ReadFrom(m_err, p[1].revents, m_stderr);
    return true;
  }

  // Waits until standard output matches `pattern`; false when the program ended or the guard
  // passed first.
  bool WaitForOutput(const std::string& pattern) {
    const std::regex wanted(pattern);
    const int64_t end = NowMs() + kGuardMs;
    while (!std::regex_search(m_stdout, wanted)) {
      if (NowMs() > end || !Pump(200)) return false;
    }
    return true;
  }

  // Reads both outputs to their end and returns the exit status (the code, or 128 + signal);
  // -1 when the guard passed (the program is then killed).
  int Wait() {
    const int64_t end = NowMs() + kGuardMs;
    while (Pump(200)) {
      if (NowMs() > end) {
        kill(m_pid, SIGKILL);
        break;
      }
    }
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_reaped = true;
    if (NowMs() > end) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& Out() const { return m_stdout; }
  const std::string& Err() const { return m_stderr; }

 private:
  static void ReadFrom(int& fd, short revents, std::string& into) {
    if (fd < 0 || revents == 0) return;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else {
      // End of a pipe, or EIO from a terminal whose last user closed it.
      close(fd);
      fd = -1;
    }
  }

  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_out = -1;
  int m_err = -1;
  std::string m_stdout;
  std::string m_stderr;
};

// A virtual display on a pty of its own, at `link`, with its flash in a file and its image log.
class CTarget {
 public:
  CTarget(const std::string& dir, const std::string& name, const std::vector<std::string>& extra)
      : link(dir + "/" + name), flash(dir + "/" + name + ".flash"), log(dir + "/" + name + ".jsonl") {
    std::vector<std::string> argv = {BRX_VTARGET_BIN, "--link=" + link, "--flash=" + flash,
                                     "--flash-size=" + std::to_string(kFlashSize),
                                     "--log=" + log};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_process = std::make_unique<CProcess>(argv, false);
  }
  ~CTarget() { Stop(); }

  // It says "ready on" once it watches the pty for the host's open; an open before that would
  // go unseen and get no announcement.
  bool Ready() {
    const int64_t end = NowMs() + kGuardMs;
    while (m_process->Err().find("ready on") == std::string::npos) {
      if (NowMs() > end || !m_process->Pump(200)) return false;
    }
    return true;
  }

  // Ends the target, so that its log is complete.
  void Stop() {
    if (m_stopped) return;
    m_stopped = true;
    kill(m_process->Pid(), SIGTERM);
    m_process->Wait();
  }

  // The results of the images it logged, in order.
  std::vector<std::string> Results() {
    Stop();
    std::vector<std::string> results;
    const std::regex result("\"result\":\"([^\"]*)\"");
    for (const std::string& line : Lines(ReadFile(log))) {
      if (line.rfind("{\"session\":", 0) == 0) continue;
      std::smatch m;
      if (std::regex_search(line, m, result)) results.push_back(m[1]);
    }
    return results;
  }

  std::string Flash() const { return ReadFile(flash); }

  const std::string link;
  const std::string flash;
  const std::string log;

 private:
  std::unique_ptr<CProcess> m_process;
  bool m_stopped = false;
};

// A firmware file: `bytes` placed at `address`, with an extended linear address record (or a
// segment one, for the other addressing) and 32-byte data records.
struct CFirmware {
  std::string name;
  uint32_t address;
  std::string bytes;
  bool linear;

  std::string Hex() const {
    std::string text = linear ? HexRecord(0x04, 0, {static_cast<uint8_t>(address >> 24),
                                                    static_cast<uint8_t>(address >> 16)})
                              : HexRecord(0x02, 0, {static_cast<uint8_t>(address >> 12),
                                                    static_cast<uint8_t>(address >> 4)});
    const uint16_t offset = static_cast<uint16_t>(linear ? address & 0xFFFF : address & 0xF);
    for (size_t at = 0; at < bytes.size(); at += 32) {
      const std::string piece = bytes.substr(at, 32);
      text += HexRecord(0x00, static_cast<uint16_t>(offset + at),
                        std::vector<uint8_t>(piece.begin(), piece.end()));
    }
    return text + ":00000001FF\r\n";
  }
};

std::string Pattern(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = (fs::temp_directory_path() /
             ("brx-cli-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    m_targets.clear();
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  // The kit: firmware files and the description naming them, in order.
  std::string WriteKit(const std::vector<CFirmware>& files, const std::string& extraLines = "") {
    m_files = files;
    std::string inf = "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\n";
    for (const CFirmware& f : files) {
      WriteFile(m_dir + "/" + f.name, f.Hex());
      inf += "File=" + f.name + "\r\n";
    }
    inf += extraLines;
    WriteFile(m_dir + "/KVT.inf", inf);
    return m_dir + "/KVT.inf";
  }

  // The usual kit: three files, segment and linear addressing, one image above 64 KiB.
  std::string ThreeFileKit() {
    return WriteKit({{"boot.hex", 0x01000, Pattern(3000, 1), false},
                     {"main.hex", 0x20100, Pattern(9000, 2), true},
                     {"data.hex", 0x30000, Pattern(2500, 3), true}});
  }

  CTarget& Target(const std::string& name, const std::vector<std::string>& extra = {}) {
    m_targets.push_back(std::make_unique<CTarget>(m_dir, name, extra));
    EXPECT_TRUE(m_targets.back()->Ready()) << name << " did not start";
    return *m_targets.back();
  }

  std::unique_ptr<CProcess> Start(const std::vector<std::string>& args, bool terminal = false) {
    std::vector<std::string> argv = {BRX_BRENNIX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<CProcess>(argv, terminal);
  }

  // Runs brennix to its end: exit status, output in `out` and `err`.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr,
          std::string* err = nullptr) {
    std::unique_ptr<CProcess> p = Start(args);
    const int code = p->Wait();
    if (out) *out = p->Out();
    if (err) *err = p->Err();
    return code;
  }

  // The flash holds exactly the kit's files (written: true) and the extra blocks (address ->
  // bytes), or is erased everywhere.
  void ExpectFlash(CTarget& target, bool written,
                   const std::map<uint32_t, std::string>& extra = {}) {
    std::string expected(kFlashSize, '\xFF');
    if (written) {
      for (const CFirmware& f : m_files) expected.replace(f.address, f.bytes.size(), f.bytes);
      for (const auto& [address, bytes] : extra) expected.replace(address, bytes.size(), bytes);
    }
    const std::string flash = target.Flash();
    ASSERT_EQ(flash.size(), expected.size()) << target.flash;
    if (flash == expected) return;
    size_t at = 0;
    while (flash[at] == expected[at]) ++at;
    ADD_FAILURE() << target.link << ": flash differs first at " << std::hex << at;
  }

  std::string m_dir;
  std::vector<CFirmware> m_files;
  std::vector<std::unique_ptr<CTarget>> m_targets;
};

TEST_F(CliTest, FlashVerifyEraseAKitOfSeveralFiles) {
  const std::string kit = ThreeFileKit();
  CTarget& target = Target("port");
  const struct {
    const char* command;
    const char* targetLine;
  } modes[] = {{"flash", "Flash success"}, {"verify", "Verify success"}, {"erase", "Erase success"}};
  for (const auto& mode : modes) {
    std::string out, err;
    EXPECT_EQ(Run({mode.command, "-q", "-p", target.link, kit}, &out, &err), 0)
        << out << err;
    const std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    const char* names[] = {"boot.hex", "main.hex", "data.hex"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(target.link + ": " + names[i] +
                                                        ": success, [0-9]+ bytes in [0-9.]+ s \\(" +
                                                        mode.targetLine + "\\)")))
          << lines[i];
    }
    EXPECT_EQ(lines[3], target.link + ": success (1 run, 0 failed)");
    EXPECT_EQ(err, "");
    ExpectFlash(target, std::string(mode.command) != "erase");
  }
  EXPECT_EQ(target.Results(),
            (std::vector<std::string>{"Flash success", "Flash success", "Flash success",
                                      "Verify success", "Verify success", "Verify success",
                                      "Erase success", "Erase success", "Erase success"}));
}

TEST_F(CliTest, GangGoesOnBesideAFailingPortAndExitsWithItsCode) {
  const std::string kit = ThreeFileKit();
  std::vector<CTarget*> targets;
  for (int i = 0; i < 4; ++i) {
    // The third display refuses every image at its second block, with a reason.
    targets.push_back(&Target("port" + std::to_string(i),
                              i == 2 ? std::vector<std::string>{"--cancel-at=2",
                                                                "--cancel-text=Flash\\sis\\slocked"}
                                     : std::vector<std::string>{}));
  }
  std::string out, err;
  const int code = Run({"flash", "-p", targets[0]->link, "-p", targets[1]->link, "-p",
                        targets[2]->link, "-p", targets[3]->link, kit},
                       &out, &err);
  EXPECT_EQ(code, 6) << out << err;
  for (int i : {0, 1, 3}) {
    ExpectFlash(*targets[i], true);
    EXPECT_EQ(Count(out, targets[i]->link + ": "), 4u) << out;
    EXPECT_NE(out.find(targets[i]->link + ": success (1 run, 0 failed)\n"), std::string::npos) << out;
  }
  // A failed item does not stop the run: each of the three is tried and says why.
  for (const char* name : {"boot.hex", "main.hex", "data.hex"}) {
    EXPECT_NE(out.find(targets[2]->link + ": " + name +
                       ": failed: the target cancelled the download: \"Flash is locked\" "
                       "(exit code 6)\n"),
              std::string::npos)
        << out;
  }
  const std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 4u);
  // The summary: one line per port, in the order given, at the end.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[lines.size() - 4 + static_cast<size_t>(i)].rfind(targets[i]->link + ": ", 0), 0u)
        << out;
  }
  EXPECT_EQ(lines.back().find(": failed"), std::string::npos);
  EXPECT_NE(lines[lines.size() - 2].find(": failed, exit code 6: the target cancelled the "
                                         "download: \"Flash is locked\" (1 run, 1 failed)"),
            std::string::npos)
      << out;
  EXPECT_EQ(targets[2]->Results(),
            (std::vector<std::string>(3, "cancelled by the target: Flash is locked")));
}

TEST_F(CliTest, LostPortEndsItsRunWithExitCode9AndNamesThePort) {
  const std::string kit = ThreeFileKit();
  // The cable is pulled at main.hex's fifth block (boot.hex has three); the other port goes on.
  CTarget& lost = Target("lost", {"--hangup-at=5", "--hangup-ms=60000"});
  CTarget& fine = Target("fine");
  std::string out, err;
  EXPECT_EQ(Run({"flash", "-p", lost.link, "-p", fine.link, kit}, &out, &err), 9) << out << err;
  EXPECT_NE(out.find(lost.link + ": main.hex: failed: " + lost.link +
                     ": the port stopped working; check the cable or the USB adapter, then "
                     "start again ("),
            std::string::npos)
      << out;
  // The run's last item is not tried on a port that is gone.
  EXPECT_EQ(out.find(lost.link + ": data.hex"), std::string::npos) << out;
  EXPECT_NE(out.find(lost.link + ": failed, exit code 9: "), std::string::npos) << out;
  EXPECT_NE(out.find(fine.link + ": success (1 run, 0 failed)"), std::string::npos) << out;
  ExpectFlash(fine, true);
  EXPECT_EQ(lost.Results(), (std::vector<std::string>{"Flash success", "hung up"}));
}

TEST_F(CliTest, SilentTargetGivesExitCode8WithinTheTimeout) {
  const std::string kit = ThreeFileKit();
  CTarget& target = Target("port", {"--no-announce"});
  std::string out, err;
  EXPECT_EQ(Run({"flash", "-o", "1", "-p", target.link, kit}, &out, &err), 8) << out << err;
  EXPECT_NE(out.find(target.link + ": boot.hex: failed: The target did not answer within 1 s; "),
            std::string::npos)
      << out;
  // No answer: the run's other items are not tried.
  EXPECT_EQ(out.find("main.hex"), std::string::npos) << out;
  EXPECT_TRUE(target.Results().empty());
}

TEST_F(CliTest, CtrlCMidImageSendsCanAndExits7) {
  WriteKit({{"big.hex", 0x10000, Pattern(60000, 4), true}});
  // Each block's answer 20 ms late: the image takes over a second, time enough to interrupt it.
  CTarget& target = Target("port", {"--reply-delay-us=20000"});
  std::unique_ptr<CProcess> brennix = Start({"flash", "-p", target.link, m_dir + "/KVT.inf"},
                                            /*terminal=*/true);
  // On a terminal the progress line shows blocks acknowledged: then the image is under way.
  ASSERT_TRUE(brennix->WaitForOutput("big\\.hex  [1-9][0-9]*/[0-9]+ bytes")) << brennix->Out();
  ASSERT_EQ(kill(brennix->Pid(), SIGINT), 0);
  EXPECT_EQ(brennix->Wait(), 7) << brennix->Out() << brennix->Err();
  EXPECT_TRUE(std::regex_search(brennix->Out(),
                                std::regex(target.link + ": big\\.hex: cancelled after [0-9]+ "
                                                         "bytes \\(exit code 7\\)")))
      << brennix->Out();
  EXPECT_NE(brennix->Out().find(target.link + ": failed, exit code 7: cancelled by Ctrl-C"),
            std::string::npos)
      << brennix->Out();
  EXPECT_EQ(target.Results(), (std::vector<std::string>{"cancelled by the host"}));
}

// Continuous runs without a count end only by Ctrl-C: between two displays it is their normal
// end (0). With a count the runs asked for were not all made (7).
TEST_F(CliTest, CtrlCBetweenContinuousRunsEndsCleanlyOnlyWithoutACount) {
  const std::string kit = ThreeFileKit();
  const struct {
    std::vector<std::string> count;
    int code;
    std::string summary;
  } cases[] = {{{}, 0, ": success (1 run, 0 failed)"},
               {{"-n", "2"}, 7, ": failed, exit code 7: cancelled by Ctrl-C (SIGINT) between runs"}};
  for (const auto& c : cases) {
    CTarget& target = Target("port" + std::to_string(c.code));
    std::vector<std::string> args = {"flash", "-c600000", "-p", target.link, kit};
    args.insert(args.begin() + 1, c.count.begin(), c.count.end());
    std::unique_ptr<CProcess> brennix = Start(args);
    // The run's last result line: the port is now in its pause before the next display.
    ASSERT_TRUE(brennix->WaitForOutput("data\\.hex: success")) << brennix->Out();
    ASSERT_EQ(kill(brennix->Pid(), SIGINT), 0);
    EXPECT_EQ(brennix->Wait(), c.code) << brennix->Out() << brennix->Err();
    EXPECT_NE(brennix->Out().find(target.link + c.summary), std::string::npos) << brennix->Out();
    ExpectFlash(target, true);
  }
}

// Splits one CSV line into fields (quoted fields with doubled quotes).
std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

TEST_F(CliTest, ContinuousGangRunsTwicePerPortIntoOneLog) {
  const std::string kit = ThreeFileKit();
  CTarget& a = Target("a");
  CTarget& b = Target("b");
  const std::string logPath = m_dir + "/line.csv";
  std::string out, err;
  EXPECT_EQ(Run({"flash", "-c50", "--runs", "2", "-l", logPath, "-p", a.link, "-p", b.link, kit},
                &out, &err),
            0)
      << out << err;
  for (CTarget* t : {&a, &b}) {
    EXPECT_NE(out.find(t->link + ": success (2 runs, 0 failed)"), std::string::npos) << out;
    EXPECT_EQ(Count(out, t->link + ": main.hex: success"), 2u) << out;
    ExpectFlash(*t, true);
    EXPECT_EQ(t->Results(), std::vector<std::string>(6, "Flash success"));
  }

  const std::vector<std::string> lines = Lines(ReadFile(logPath));
  ASSERT_FALSE(lines.empty());
  const std::vector<std::string> header = CsvFields(lines[0]);
  ASSERT_EQ(header.size(), 16u) << lines[0];
  EXPECT_EQ(header[0], "time");
  const auto column = [&header](const std::string& name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  std::map<std::string, int> items, runs;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = CsvFields(lines[i]);
    ASSERT_EQ(f.size(), header.size()) << lines[i];
    EXPECT_NE(f[column("time")], "time") << "a second header";
    EXPECT_TRUE(f[column("port")] == a.link || f[column("port")] == b.link) << lines[i];
    EXPECT_EQ(f[column("description")], kit);
    EXPECT_EQ(f[column("mode")], "Flash");
    EXPECT_EQ(f[column("baud")], "115200");
    EXPECT_EQ(f[column("result")], "success") << lines[i];
    if (f[column("record")] == "item") {
      ++items[f[column("port")]];
      EXPECT_EQ(f[column("target_line")], "Flash success");
      EXPECT_EQ(f[column("exit_code")], "");
    } else {
      EXPECT_EQ(f[column("record")], "run") << lines[i];
      ++runs[f[column("port")]];
      EXPECT_EQ(f[column("image_bytes")],
                std::to_string((5 + 8 + 3000 + 8) + (5 + 8 + 9000 + 8) + (5 + 8 + 2500 + 8)));
      EXPECT_EQ(f[column("exit_code")], "0");
    }
  }
  EXPECT_EQ(items, (std::map<std::string, int>{{a.link, 6}, {b.link, 6}}));
  EXPECT_EQ(runs, (std::map<std::string, int>{{a.link, 2}, {b.link, 2}}));
}

TEST_F(CliTest, PlanPrintsTheFlightPlanAndItsExitCode) {
  const struct {
    bool missingFile;
    int code;
  } cases[] = {{false, 0}, {true, 3}};
  for (const auto& c : cases) {
    ThreeFileKit();
    if (c.missingFile) fs::remove(m_dir + "/main.hex");
    std::string out, err;
    EXPECT_EQ(Run({"plan", "-p", "/dev/ttyUSB7", "-b", "57600", "-r", m_dir + "/KVT.inf"}, &out,
                  &err),
              c.code)
        << out << err;
    CPlanRequest request;
    request.folder = m_dir + "/";
    request.name = "KVT.inf";
    request.port = "/dev/ttyUSB7";
    request.baudRate = 57600;
    request.resetAfterDownload = true;
    const CPlanResult plan = BuildFlightPlan(request);
    EXPECT_EQ(out, plan.text);
    EXPECT_EQ(plan.exitCode, c.code) << plan.text;
    // -r puts the reset bit (08h) on the last item only.
    EXPECT_NE(out.find("item 3: flags 0x0C"), std::string::npos) << out;
    EXPECT_EQ(err, "");
  }
}

// Kits made on Windows, copied as they are: names in any case, folders written with
// backslashes. The plan takes each file as the window would, and says which file on disk it took
// where the disk spells the name otherwise.
TEST_F(CliTest, PlanTakesAWindowsKitAsTheWindowDoes) {
  const struct {
    const char* what;
    std::vector<std::string> disk;  // firmware files below the case's folder; the kit is in kit/
    std::vector<std::string> lines; // the names the description's File lines give
    int code;
    std::vector<std::string> says;  // lines the plan holds
  } cases[] = {
      {"mixed case", {"kit/Main.hex"}, {"Main.hex"}, 0, {"file Main.hex  ranges"}},
      {"lower case in the kit", {"kit/Main.hex"}, {"main.hex"}, 0,
       {"file main.hex (on disk Main.hex)  ranges"}},
      {"upper case on disk",
       {"kit/FLASHER.HEX", "kit/APP.HEX"},
       {"flasher.hex", "App.hex"},
       0,
       {"file flasher.hex (on disk FLASHER.HEX)  ranges", "file App.hex (on disk APP.HEX)  ranges"}},
      {"backslash subfolder in another case", {"kit/sub/app.hex"}, {"SUB\\App.Hex"}, 0,
       {"file SUB\\App.Hex (on disk sub/app.hex)  ranges"}},
      {"folder beside the kit", {"common/Boot.hex"}, {"..\\common\\boot.hex"}, 0,
       {"file ..\\common\\boot.hex (on disk ../common/Boot.hex)  ranges"}},
      {"Windows-1252 name", {"kit/Caf\xC3\xA9.hex"}, {"caf\xE9.hex"}, 0,
       {"file caf\\xE9.hex (on disk Caf\\xC3\\xA9.hex)  ranges"}},
      {"ambiguous", {"kit/twice/app.hex", "kit/twice/App.hex"}, {"twice\\APP.hex"}, 3,
       {"missing: twice\\app.hex: The folder ", "twice/ holds App.hex and app.hex, which differ "
        "only in case and are one name on Windows; rename or remove all but one of them.",
        "Not ready: the run would show \"Unable to open twice\\APP.hex. The folder "}},
      {"truly missing", {"kit/main.hex"}, {"Gone.hex"}, 3,
       {"missing: gone.hex: This file is missing or can't be opened.",
        "Not ready: the run would show \"Unable to open Gone.hex.\" and then \"INF File Invalid\""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string base = m_dir + "/case" + std::to_string(++n) + "/";
    fs::create_directories(base + "kit");
    // Each file in a 64 KiB page of its own, which the list's range scan tells apart.
    uint32_t address = 0x10000;
    for (const std::string& file : c.disk) {
      fs::create_directories(fs::path(base + file).parent_path());
      WriteFile(base + file, CFirmware{file, address, Pattern(100, n), true}.Hex());
      address += 0x10000;
    }
    std::string inf = "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\n";
    for (const std::string& name : c.lines) inf += "File=" + name + "\r\n";
    WriteFile(base + "kit/KVT.inf", inf);
    std::string out, err;
    EXPECT_EQ(Run({"plan", base + "kit/KVT.inf"}, &out, &err), c.code) << c.what << "\n" << out;
    for (const std::string& line : c.says) {
      EXPECT_NE(out.find(line), std::string::npos) << c.what << ": " << line << "\n" << out;
    }
    EXPECT_EQ(err, "") << c.what;
  }
}

// A mixed-case kit with a subfolder written with a backslash flashes byte for byte.
TEST_F(CliTest, FlashesAWindowsKitFromASubfolder) {
  m_files = {{"Boot.HEX", 0x01000, Pattern(3000, 7), false},
             {"Firmware/Main.Hex", 0x20100, Pattern(9000, 8), true}};
  fs::create_directories(m_dir + "/Firmware");
  for (const CFirmware& f : m_files) WriteFile(m_dir + "/" + f.name, f.Hex());
  WriteFile(m_dir + "/KVT.inf",
            "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\nFile=boot.hex\r\n"
            "File=FIRMWARE\\main.hex\r\n");
  CTarget& target = Target("port");
  std::string out, err;
  EXPECT_EQ(Run({"flash", "-q", "-p", target.link, m_dir + "/KVT.inf"}, &out, &err), 0)
      << out << err;
  EXPECT_NE(out.find(target.link + ": FIRMWARE\\main.hex: success, 9"), std::string::npos) << out;
  EXPECT_EQ(err, "");
  ExpectFlash(target, true);
  EXPECT_EQ(target.Results(), std::vector<std::string>(2, "Flash success"));
}

TEST_F(CliTest, KitProblemsEndTheRunBeforeAnyPortOpens) {
  CTarget& target = Target("port");
  const std::string logPath = m_dir + "/line.csv";
  const struct {
    const char* what;
    std::string inf;
    int code;
    std::string says;
  } cases[] = {
      {"missing file", "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\nFile=gone.hex\r\n", 3,
       "Unable to open gone.hex. INF File Invalid"},
      {"not firmware", "[Version]\r\nClass=Display\r\n[DownloadFiles]\r\nFile=a.hex\r\n", 3,
       "INF File Invalid: [Version] Class is \"Display\", not \"Firmware\""},
      {"conflict", "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\nFile=a.hex\r\nFile=b.hex\r\n",
       3, "the file list has conflicts; a.hex "},
      {"broken image", "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\nFile=bad.hex\r\n", 5,
       "bad.hex: Error occured while parsing the file (error 4)"},
  };
  WriteFile(m_dir + "/a.hex", CFirmware{"a.hex", 0x1000, Pattern(64, 5), true}.Hex());
  WriteFile(m_dir + "/b.hex", CFirmware{"b.hex", 0x1010, Pattern(64, 6), true}.Hex());
  WriteFile(m_dir + "/bad.hex", ":10000000ZZ\r\n");
  for (const auto& c : cases) {
    WriteFile(m_dir + "/KVT.inf", c.inf);
    std::string out, err;
    EXPECT_EQ(Run({"flash", "-l", logPath, "-p", target.link, m_dir + "/KVT.inf"}, &out, &err),
              c.code)
        << c.what << "\n" << out << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(out.rfind(target.link + ": failed, exit code " + std::to_string(c.code) + ": ", 0), 0u)
        << c.what << ": " << out;
  }
  // Each such run is in the log with its code; the target never saw an image.
  const std::vector<std::string> lines = Lines(ReadFile(logPath));
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = CsvFields(lines[i]);
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f[1], "run");
    EXPECT_EQ(f[12], "failed");
    EXPECT_EQ(f[14], std::to_string(cases[i - 1].code));
  }
  EXPECT_TRUE(target.Results().empty());
}

TEST_F(CliTest, SecondBrennixOnABusyPortExits4AndLeavesTheFirstAlone) {
  const std::string kit = ThreeFileKit();
  CTarget& target = Target("port", {"--reply-delay-us=20000"});
  std::unique_ptr<CProcess> first = Start({"flash", "-p", target.link, kit}, /*terminal=*/true);
  ASSERT_TRUE(first->WaitForOutput("boot\\.hex  [1-9][0-9]*/[0-9]+ bytes")) << first->Out();
  std::string out, err;
  EXPECT_EQ(Run({"flash", "-p", target.link, kit}, &out, &err), 4) << out << err;
  EXPECT_NE(out.find(target.link +
                     ": failed: busy: another program has the port open; close it and try again"),
            std::string::npos)
      << out;
  EXPECT_EQ(first->Wait(), 0) << first->Out() << first->Err();
  EXPECT_NE(first->Out().find(target.link + ": success (1 run, 0 failed)"), std::string::npos);
  ExpectFlash(target, true);
  EXPECT_EQ(target.Results(), std::vector<std::string>(3, "Flash success"));
}

TEST_F(CliTest, UsageErrorsAndVersion) {
  std::string out, err;
  EXPECT_EQ(Run({"flash", "-b", "9600", "-p", "/dev/null", "kit.inf"}, &out, &err), 64);
  EXPECT_EQ(err, "brennix: baud rate \"9600\" is not supported; use 57600 or 115200\n"
                 "Try 'brennix --help' for the options.\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(Run({"--version"}, &out, &err), 0);
  EXPECT_EQ(out, std::string("brennix ") + BRX_FILE_VERSION + "\n");
  EXPECT_EQ(Run({"--help"}, &out, &err), 0);
  EXPECT_EQ(out.rfind("Usage: brennix flash|verify|erase", 0), 0u) << out;
}

// A serial number per display from a pool in a records file: the layout's block at 3F000h, the
// serial's text NUL-padded to 12 bytes, then the head (the port's place), the rest fill.
constexpr uint32_t kUnitDataAddress = 0x3F000;
constexpr char kUnitDataLayout[] =
    R"({"address": "0x3F000", "size": 32, "fill": "0xFF", "fields": [
         {"name": "serial", "at": 0, "type": "text", "size": 12, "pool": "sn",
          "format": "KVT{value:06d}"},
         {"name": "head", "at": 12, "type": "u8", "format": "{head}"}]})";

std::string UnitBlock(int serial, int head) {
  char text[16];
  std::snprintf(text, sizeof text, "KVT%06d", serial);
  std::string block(text);
  block.resize(12, '\0');
  block += static_cast<char>(head);
  block.resize(32, '\xFF');
  return block;
}

TEST_F(CliTest, PoolsInARecordsFileAreAddedAndListed) {
  const std::string db = m_dir + "/units.db";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string says;  // in standard output (0) or error
  } steps[] = {
      {{"pool", "add", "sn", "--first", "1", "--last", "100", "--db", db}, 0,
       "brennix pool add: sn 1..100 added\n"},
      {{"pool", "add", "sn", "--first", "100", "--last", "200", "--db", db}, 3, "overlaps"},
      {{"pool", "add", "sn", "--first", "0x65", "--last", "0x6E", "--db", db}, 0, "101..110"},
      {{"pool", "add", "mac", "--first", "0x0050C2100000", "--last", "0x0050C21FFFFF", "--db",
        db},
       0, "added"},
      {{"pool", "list", "--db", m_dir + "/none/units.db"}, 3, "brennix pool list: "},
  };
  for (const auto& step : steps) {
    std::string out, err;
    EXPECT_EQ(Run(step.args, &out, &err), step.code) << step.args[2] << " " << out << err;
    EXPECT_NE((step.code == 0 ? out : err).find(step.says), std::string::npos) << out << err;
  }
  std::string out, err;
  ASSERT_EQ(Run({"pool", "list", "--db", db, "--format", "json"}, &out, &err), 0) << err;
  const nlohmann::json expected = nlohmann::json::parse(R"([
      {"name": "mac", "ranges": [[346853212160, 346854260735]], "free": 1048576, "leased": {},
       "in_use": 0, "spent": 0},
      {"name": "sn", "ranges": [[1, 100], [101, 110]], "free": 110, "leased": {}, "in_use": 0,
       "spent": 0}])");
  EXPECT_EQ(nlohmann::json::parse(out, nullptr, false), expected) << out;
  ASSERT_EQ(Run({"pool", "list", "--db", db}, &out, &err), 0) << err;
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("POOL +RANGES +FREE +LEASED +IN USE +SPENT")))
      << out;
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("sn +1\\.\\.100,101\\.\\.110 +110 +- +0 +0")))
      << out;
}

// Two ports, one pool: each display gets its own serial; a failed run's value goes to the next
// run; only passed runs spend.
TEST_F(CliTest, FlashWritesEachDisplayItsOwnSerialAndFailedRunsGiveThemBack) {
  const std::string kit = ThreeFileKit();
  const std::string db = m_dir + "/units.db";
  const std::string layout = m_dir + "/unit.json";
  WriteFile(layout, kUnitDataLayout);
  ASSERT_EQ(Run({"pool", "add", "sn", "--first", "1", "--last", "1000", "--db", db}), 0);
  CTarget& a = Target("a");
  CTarget& b = Target("b");
  std::string out, err;
  ASSERT_EQ(Run({"flash", "-q", "--unit-data", layout, "--db", db, "-p", a.link, "-p", b.link,
                 kit},
                &out, &err),
            0)
      << out << err;
  // Which port claimed first is the threads' race; each took one of 1 and 2.
  const std::regex line(": unit data: success, [0-9]+ bytes in [0-9.]+ s \\(Flash success\\) "
                        "serial=KVT00000([12])");
  std::map<std::string, int> serials;
  for (const std::string& l : Lines(out)) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    serials[l.substr(0, l.find(": "))] = std::stoi(m[1]);
  }
  ASSERT_EQ(serials.size(), 2u) << out;
  EXPECT_NE(serials[a.link], serials[b.link]) << out;
  ExpectFlash(a, true, {{kUnitDataAddress, UnitBlock(serials[a.link], 1)}});
  ExpectFlash(b, true, {{kUnitDataAddress, UnitBlock(serials[b.link], 2)}});

  // A display that refuses every image: its run takes 3 and gives it back.
  CTarget& refusing = Target("refusing", {"--cancel-at=1", "--cancel-text=Locked"});
  EXPECT_EQ(Run({"flash", "-q", "--unit-data", layout, "--db", db, "-p", refusing.link, kit},
                &out, &err),
            6)
      << out << err;
  EXPECT_NE(out.find(refusing.link + ": unit data: failed: the target cancelled the download: "
                     "\"Locked\" (exit code 6) serial=KVT000003"),
            std::string::npos)
      << out;
  ASSERT_EQ(Run({"flash", "-q", "--unit-data", layout, "--db", db, "-p", a.link, kit}, &out,
                &err),
            0)
      << out << err;
  EXPECT_NE(out.find(a.link + ": unit data: success"), std::string::npos) << out;
  EXPECT_NE(out.find("serial=KVT000003"), std::string::npos) << out;
  ExpectFlash(a, true, {{kUnitDataAddress, UnitBlock(3, 1)}});

  ASSERT_EQ(Run({"pool", "list", "--db", db, "--format", "json"}, &out, &err), 0) << err;
  const nlohmann::json pools = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(pools.is_array() && pools.size() == 1) << out;
  EXPECT_EQ(pools[0]["free"], 997) << out;
  EXPECT_EQ(pools[0]["in_use"], 0) << out;
  EXPECT_EQ(pools[0]["spent"], 3) << out;
  EXPECT_EQ(pools[0]["leased"], nlohmann::json::object()) << out;
}

// What stops a flash with unit data before any port opens, and the plan's view of it.
TEST_F(CliTest, UnitDataMistakesStopTheRunAndThePlanShowsThePools) {
  const std::string kit = ThreeFileKit();
  const std::string db = m_dir + "/units.db";
  const std::string layout = m_dir + "/unit.json";
  WriteFile(layout, kUnitDataLayout);
  const std::string overlapping = m_dir + "/overlapping.json";
  WriteFile(overlapping, R"({"address": "0x1000", "size": 16, "fill": "0xFF", "fields": []})");
  const std::string broken = m_dir + "/broken.json";
  WriteFile(broken, R"({"address": "0x3F000", "size": 16, "fill": "0xFF", "fields": [{"name": "x"}]})");
  const struct {
    std::vector<std::string> args;
    int code;
    std::string says;  // in standard error
  } cases[] = {
      {{"flash", "--unit-data", layout, "-p", "/dev/null", kit}, 64, "--db FILE"},
      {{"flash", "--unit-data", layout, "--db", "postgresql://f/u", "-p", "/dev/null", kit}, 64,
       "not a PostgreSQL database"},
      {{"flash", "--unit-data", layout, "--db", db, "-p", "/dev/null", kit}, 3,
       "fields[0] (serial): the records have no pool sn"},
      {{"flash", "--unit-data", overlapping, "-p", "/dev/null", kit}, 3, "boot.hex"},
      {{"flash", "--unit-data", broken, "-p", "/dev/null", kit}, 3,
       "unit data file " + broken + ": fields[0]"},
      {{"plan", "--unit-data", layout, "--db", db, kit}, 3,
       "fields[0] (serial): the records have no pool sn"},
      {{"plan", "--unit-data", broken, kit}, 3, "unit data file " + broken + ": fields[0]"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(Run(c.args, &out, &err), c.code) << c.args[2] << " " << out << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.args[2] << " " << err;
  }
  ASSERT_EQ(Run({"pool", "add", "sn", "--first", "7", "--last", "9", "--db", db}), 0);
  std::string out, err;
  EXPECT_EQ(Run({"plan", "--unit-data", layout, "--db", db, kit}, &out, &err), 0) << out << err;
  EXPECT_NE(out.find("Unit data:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Pools in " + db + ":\n  sn: ranges 7..9, free 3, leased -, in use 0, "
                     "spent 0\n"),
            std::string::npos)
      << out;
}

}  // namespace
