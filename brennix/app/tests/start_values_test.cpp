// Start values: the wait, the working folder, COM port, baud rate and options, the start
// description, the Choose... start and the SDK folders of the file dialog.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "brennix/app/start_values.h"

namespace {

// The cases expect -g alone to give a 2000 ms wait, and -y to give its number whether the number
// is attached or follows a blank, with or without -g beside it. A bare -y, or -y followed by
// another option, falls back to 2000. A value that is not a plain non-negative number gives 0, as
// do options that ask for no wait. Option-like text inside a -f path, such as "-g" or "-y9", is
// not read as an option.
TEST(StartValues, Wait) {
  const struct {
    const char* commandLine;
    int ms;
  } cases[] = {
      {"", 0},
      {"-x -v", 0},
      {"-g", 2000},
      {"-y500 -g", 500},
      {"-y500", 500},
      {"-y 750", 750},
      {"-y", 2000},
      {"-y -g", 2000},
      {"-yabc", 0},
      {"-y-1 -g", 0},
      {"-f C:\\fw-g\\-y9\\a.inf", 0},
  };
  // The command line is streamed into each failure so the message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(StartWaitMs(c.commandLine), c.ms) << c.commandLine;
}

// WithOneTrailingBackslash collapses any run of trailing backslashes to exactly one, and adds one
// when there is none. Only the backslash counts as a separator: "C:/work/" keeps its slash and
// still gains a backslash, and the empty text becomes a single backslash.
TEST(StartValues, WorkingFolder) {
  const struct {
    const char* in;
    const char* out;
  } trailing[] = {
      {"C:\\work", "C:\\work\\"}, {"C:\\work\\\\\\", "C:\\work\\"}, {"C:\\", "C:\\"},
      {"", "\\"},                 {"C:/work/", "C:/work/\\"},
  };
  for (const auto& c : trailing) EXPECT_EQ(WithOneTrailingBackslash(c.in), c.out) << c.in;
  // WithoutTrailingBackslashes drops every trailing backslash, not just one.
  EXPECT_EQ(WithoutTrailingBackslashes("C:\\sdk\\\\"), "C:\\sdk");

  // RequestedWorkDir keeps the start folder, brought to one trailing backslash, unless -W names a
  // folder. A bare -W, or a -W followed directly by another option, keeps the start folder. Quotes
  // let a blank stay inside the folder, and a "-W" inside a -f path is not an option.
  const struct {
    const char* startFolder;
    const char* commandLine;
    const char* dir;
  } requested[] = {
      {"C:\\start", "", "C:\\start\\"},
      {"C:\\start\\", "-W D:\\work\\\\ -g", "D:\\work\\"},
      {"C:\\start", "-W", "C:\\start\\"},
      {"C:\\start", "-W -g", "C:\\start\\"},
      {"C:\\start", "-W \"D:\\my work\"", "D:\\my work\\"},
      {"C:\\start", "-f C:\\a-W\\x.inf", "C:\\start\\"},
  };
  // Each requested folder comes back with exactly one trailing backslash, so "D:\work\\" yields
  // "D:\work\".
  for (const auto& c : requested) {
    EXPECT_EQ(RequestedWorkDir(c.startFolder, c.commandLine), c.dir) << c.commandLine;
  }
}

// The port cases expect the stored COMn: text, or COM1: when nothing is stored, while an instance
// count of 0 or 1 leaves it alone. Larger counts move it up: COM3: with 2 instances gives COM4:,
// and an empty registry with 3 gives COM3:. A stored text that is not of the COMn: form gives
// COM1: whatever the count, and COM2147483647: stays put rather than growing. -p overrides both,
// and a bare -p leaves "COM:".
TEST(StartValues, ComPortAndBaud) {
  const struct {
    const char* registry;
    int instances;
    const char* commandLine;
    const char* comPort;
  } ports[] = {
      {"", 0, "", "COM1:"},
      {"COM3:", 0, "", "COM3:"},
      {"COM3:", 2, "", "COM4:"},
      {"", 3, "", "COM3:"},
      {"COM3:", 1, "", "COM3:"},
      {"", 0, "-p12", "COM12:"},
      {"", 0, "-p30", "COM30:"},
      {"COM3:", 2, "-p 7", "COM7:"},
      {"", 0, "-p", "COM:"},
      {"USB", 2, "", "COM1:"},
      {"COM2147483647:", 3, "", "COM2147483647:"},
      {"COM5:", 0, "-f C:\\fw-p9\\a.inf", "COM5:"},
  };
  // Each port case is checked twice, once directly and once through ResolveStartSettings, so both
  // paths must keep one rule.
  for (const auto& c : ports) {
    EXPECT_EQ(StartComPort(c.registry, c.instances, c.commandLine), c.comPort)
        << c.registry << " / " << c.instances << " / " << c.commandLine;
    // The dialog gets its port from the resolved start settings: the same rule.
    CStoredSettings stored;
    // Only the port is stored here, and every other stored field keeps its default.
    stored.comPort = c.registry;
    EXPECT_EQ(ResolveStartSettings(stored, c.commandLine, "C:\\work\\").ComPortText(c.instances),
              c.comPort)
        << c.registry << " / " << c.instances << " / " << c.commandLine;
  }

  // A stored rate is used unless -b gives one, attached or after a blank, and an empty store means
  // 115200.
  const struct {
    const char* registry;
    const char* commandLine;
    const char* baud;
  } bauds[] = {
      {"", "", "115200"},
      {"57600", "", "57600"},
      {"57600", "-b 115200", "115200"},
      {"", "-b9600 -g", "9600"},
  };
  for (const auto& c : bauds) {
    EXPECT_EQ(StartBaudText(c.registry, c.commandLine), c.baud) << c.registry << " / " << c.commandLine;
  }
}

// ComPortNumber reads the number between "COM" and ":". Missing digits, a missing colon or letters
// give 0, and a minus sign is kept, so COM-5: is -5.
TEST(StartValues, PortNumberAndBaudRateOfTheirTexts) {
  const struct {
    const char* text;
    int number;
  } ports[] = {{"COM1:", 1}, {"COM25:", 25}, {"COM30:", 30}, {"", 0}, {"COM:", 0},
               {"COM", 0},   {"COM-5:", -5}, {"COMx:", 0}};
  for (const auto& c : ports) EXPECT_EQ(ComPortNumber(c.text), c.number) << c.text;
  // An empty rate text falls back to 115200, while text that is not a number gives 0 rather than
  // the default.
  EXPECT_EQ(BaudRateValue(""), 115200);
  EXPECT_EQ(BaudRateValue("57600"), 57600);
  EXPECT_EQ(BaudRateValue("fast"), 0);
}

// With an empty command line every value comes from the store: texts such as "TRUE" and "1500"
// become typed options, the stored log path is kept, and a handshake of -1 stands for no limit.
TEST(StartValues, StartSettingsResolveTheCommandLineOverTheStoredValues) {
  CStoredSettings stored;
  stored.comPort = "COM4:";
  stored.baudRate = "57600";
  stored.lastFlashFile = "KVT.inf";
  stored.options.verifyOnly = "TRUE";
  stored.options.resetTime = "1500";
  stored.productionLog = "D:\\logs\\line.csv";

  const CStartSettings plain = ResolveStartSettings(stored, "", "C:\\work\\");
  EXPECT_EQ(plain.workDir, "C:\\work\\");
  EXPECT_EQ(plain.ComPortText(0), "COM4:");
  EXPECT_EQ(plain.baudText, "57600");
  EXPECT_EQ(plain.baudRate, 57600);
  EXPECT_TRUE(plain.options.verifyOnly);
  EXPECT_EQ(plain.options.resetTime, 1500);
  EXPECT_FALSE(plain.unattended);
  EXPECT_FALSE(plain.titleStatus);
  EXPECT_EQ(plain.waitLimits.handshakeSeconds, -1);
  EXPECT_EQ(plain.logPath, "D:\\logs\\line.csv");

  // Every command-line option wins over the store. -p7 beats both COM4: and an instance count of
  // 3, and -r without a number sets continuous mode with a 3000 ms reset time in place of the
  // stored 1500. -u sets the unattended handshake bound.
  const CStartSettings line =
      ResolveStartSettings(stored, "-p7 -b 115200 -u -t -g -x -r -l", "C:\\work\\");
  EXPECT_EQ(line.ComPortText(3), "COM7:");
  EXPECT_EQ(line.baudRate, 115200);
  EXPECT_TRUE(line.unattended);
  EXPECT_TRUE(line.titleStatus);
  EXPECT_TRUE(line.options.autoStart);
  EXPECT_TRUE(line.options.exitWhenDone);
  EXPECT_TRUE(line.options.continuous);
  EXPECT_EQ(line.options.resetTime, 3000);
  EXPECT_EQ(line.waitLimits.handshakeSeconds, kUnattendedHandshakeSeconds);
  EXPECT_EQ(line.logPath, "");  // an empty -l turns the stored log off

  // A relative -l name is joined to the working folder given as the third argument, and -o30
  // bounds the handshake at 30 s.
  const CStartSettings relative = ResolveStartSettings(stored, "-lline.csv -o30", "C:\\work\\");
  EXPECT_EQ(relative.logPath, "C:\\work\\line.csv");
  EXPECT_EQ(relative.waitLimits.handshakeSeconds, 30);
  // A time-out with trailing letters makes the wait limits invalid as a whole.
  EXPECT_FALSE(ResolveStartSettings(stored, "-o3x", "C:\\").waitLimits.valid);
}

// -r turns continuous mode on and takes an optional reset time: none gives 3000, "1500" gives
// 1500, and "-20" gives 0. A stored reset time that is empty gives 3000, while one that is not a
// plain non-negative number gives 0. -v sets verifyOnly, -g autoStart and -x exitWhenDone. Option
// text inside a -f path, quoted or not, is ignored, but options after the path still count.
TEST(StartValues, Options) {
  const struct {
    CStoredOptions stored;
    const char* commandLine;
    CStartOptions expected;
  } cases[] = {
      {{}, "", {false, false, 3000, false, false, false}},
      {{"TRUE", "True", "", "TRUE"}, "", {true, true, 3000, false, false, false}},
      {{"false", "false", "250", "true"}, "", {false, false, 250, true, false, false}},
      {{"yes", "1", "", "True"}, "", {false, false, 3000, false, false, false}},
      {{"", "", "500", ""}, "-r", {false, true, 3000, false, false, false}},
      {{"", "", "500", ""}, "-r -g", {false, true, 3000, false, true, false}},
      {{"", "", "500", ""}, "-r 1500 -x", {false, true, 1500, false, false, true}},
      {{"", "", "abc", ""}, "", {false, false, 0, false, false, false}},
      {{"", "", "-5", ""}, "", {false, false, 0, false, false, false}},
      {{"", "", "", ""}, "-r-20", {false, true, 0, false, false, false}},
      {{"", "", "", ""}, "-v -g", {true, false, 3000, false, true, false}},
      {{"", "", "", ""}, "-f C:\\fw-r\\-v-x\\a.inf", {false, false, 3000, false, false, false}},
      {{"", "", "", ""}, "-f \"C:\\a -r b\\-g.inf\" -x", {false, false, 3000, false, false, true}},
  };
  for (const auto& c : cases) {
    const CStartOptions o = StartOptions(c.stored, c.commandLine);
    // The stored texts join the command line in the failure message, because several cases share
    // one command line.
    const std::string where = std::string(c.commandLine) + " / " + c.stored.verifyOnly + "," +
                              c.stored.continuousMode + "," + c.stored.resetTime + "," +
                              c.stored.notifyOnComplete;
    EXPECT_EQ(o.verifyOnly, c.expected.verifyOnly) << where;
    EXPECT_EQ(o.continuous, c.expected.continuous) << where;
    EXPECT_EQ(o.resetTime, c.expected.resetTime) << where;
    EXPECT_EQ(o.notify, c.expected.notify) << where;
    EXPECT_EQ(o.autoStart, c.expected.autoStart) << where;
    EXPECT_EQ(o.exitWhenDone, c.expected.exitWhenDone) << where;
  }
}

// The waits a run grants the target: -o sets both, -u alone bounds the handshake only, and a
// value that is no plain number of seconds is refused rather than taken as "no limit".
TEST(StartValues, WaitLimits) {
  // handshake and resultLine use -1 for no limit. The texts show that an unset result line still
  // prints as 3000 s. -o accepts only digits from 1 to 86400 and sets both waits, while -u alone
  // bounds only the handshake at 120 s.
  const struct {
    const char* commandLine;
    bool unattended;
    bool valid;
    int handshake;
    int resultLine;
    const char* text;
  } cases[] = {
      {"", false, true, -1, -1, "handshake no limit, result line 3000 s"},
      {"-u -g -x", true, true, 120, -1, "handshake 120 s, result line 3000 s (unattended default)"},
      {"-o5", false, true, 5, 5, "handshake 5 s, result line 5 s (-o)"},
      {"-u -o 30 -g", true, true, 30, 30, "handshake 30 s, result line 30 s (-o)"},
      {"-o86400", true, true, 86400, 86400, "handshake 86400 s, result line 86400 s (-o)"},
      {"-o0", true, false, -1, -1, nullptr},
      {"-o86401", true, false, -1, -1, nullptr},
      {"-o", true, false, -1, -1, nullptr},
      {"-o -g", true, false, -1, -1, nullptr},  // -g is an option, not the value
      {"-o5s", true, false, -1, -1, nullptr},
      {"-o-5", true, false, -1, -1, nullptr},
      {"-f \"C:\\a -o5\\k.inf\"", false, true, -1, -1, nullptr},  // inside quotes: no option
  };
  for (const auto& c : cases) {
    const CWaitLimits w = RunWaitLimits(c.commandLine, c.unattended);
    EXPECT_EQ(w.valid, c.valid) << c.commandLine;
    // Invalid limits carry no values worth comparing, so the rest of the case is skipped.
    if (!c.valid) continue;
    EXPECT_EQ(w.handshakeSeconds, c.handshake) << c.commandLine;
    EXPECT_EQ(w.resultLineSeconds, c.resultLine) << c.commandLine;
    // A null text marks cases whose wording is not checked.
    if (c.text) {
      EXPECT_EQ(WaitLimitsText(w), c.text) << c.commandLine;
    }
  }
}

// With names from the working folder and no -f, the cases expect KVTAll.inf or kvt.INF to be
// picked over the others, and the first name otherwise. Without names, the last description is
// looked for, and with no last one qvSDK.inf. -f overrides all of it: when the file is missing,
// found is false and message is kMissing plus the path, while folder and name still split that
// path.
TEST(StartValues, StartDescription) {
  using Names = std::vector<std::string>;
  using Files = std::set<std::string>;
  // The file path is appended to this text, so a bare -f leaves the message ending after "File: ".
  const char* const kMissing =
      "The file specified on the command line could\nnot be found:\n\nFile: ";
  const std::string w = "C:\\w\\";
  const struct {
    Names infNames;
    const char* last;
    const char* commandLine;
    Files existing;
    const char* folder;
    const char* name;
    bool found;
    std::string message;
  } cases[] = {
      {{"a.inf", "KVTAll.inf"}, "", "", {}, "C:\\w\\", "KVTAll.inf", true, ""},
      {{"a.inf", "b.inf"}, "", "", {}, "C:\\w\\", "a.inf", true, ""},
      {{"a.inf", "kvt.INF", "qvSDK.inf"}, "", "", {}, "C:\\w\\", "kvt.INF", true, ""},
      {{"KVTAll.inf", "qvSDK.inf"}, "", "", {}, "C:\\w\\", "KVTAll.inf", true, ""},
      {{"QVSDK.INF"}, "b.inf", "", {"b.inf"}, "C:\\w\\", "QVSDK.INF", true, ""},
      // No description in the working folder: the last one, in three places.
      {{}, "b.inf", "", {"C:\\w\\..\\embedded\\bin\\b.inf", "b.inf"},
       "C:\\w\\..\\embedded\\bin\\", "b.inf", true, ""},
      {{}, "", "", {"qvSDK.inf"}, "", "qvSDK.inf", true, ""},
      {{}, "D:\\fw\\c.inf", "", {"D:\\fw\\c.inf"}, "D:\\fw\\", "c.inf", true, ""},
      {{}, "D:\\fw\\c.inf", "", {"D:\\fw\\c.inf", "c.inf"}, "", "c.inf", true, ""},
      {{}, "b.inf", "", {"qvSDK.inf"}, "", "", false, ""},
      // -f overrides everything.
      {{"a.inf"}, "", "-f \"D:\\x y\\z.inf\" -g", {}, "D:\\x y\\", "z.inf", false,
       std::string(kMissing) + "D:\\x y\\z.inf"},
      {{"a.inf"}, "", "-fD:\\fw-x\\z.inf", {"D:\\fw-x\\z.inf"}, "D:\\fw-x\\", "z.inf", true, ""},
      {{}, "", "-f z.inf", {"z.inf"}, "", "z.inf", true, ""},
      {{}, "", "-f", {"qvSDK.inf"}, "", "", false, kMissing},
  };
  // The lambda stands in for the file system: it records each path asked and answers from the
  // case's set of existing files.
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const CStartDescription d =
        FindStartDescription(w, c.infNames, c.last, c.commandLine, [&](const std::string& path) {
          asked.push_back(path);
          return c.existing.count(path) != 0;
        });
    const std::string where = std::string(c.commandLine) + " / last " + c.last;
    EXPECT_EQ(d.folder, c.folder) << where;
    EXPECT_EQ(d.name, c.name) << where;
    EXPECT_EQ(d.found, c.found) << where;
    EXPECT_EQ(d.message, c.message) << where;
    // A pick from the listed names must come without a single existence check.
    if (!c.infNames.empty() && std::string(c.commandLine).empty()) {
      EXPECT_TRUE(asked.empty()) << where << ": names found need no file check";
    }
  }
}

// When nothing exists, the last description is asked for in three places: the embedded bin folder
// beside the working folder, then its bare name, then the path as stored. That order is why a bare
// c.inf that exists wins over D:\fw\c.inf.
TEST(StartValues, StartDescriptionTriesFoldersInOrder) {
  std::vector<std::string> asked;
  const CStartDescription d =
      FindStartDescription("C:\\w\\", {}, "D:\\fw\\c.inf", "", [&](const std::string& path) {
        asked.push_back(path);
        return false;
      });
  EXPECT_FALSE(d.found);
  EXPECT_EQ(asked, (std::vector<std::string>{"C:\\w\\..\\embedded\\bin\\c.inf", "c.inf",
                                             "D:\\fw\\c.inf"}));
}

// An empty file starts the dialog on qvSDK.inf in the embedded bin folder beside the working
// folder. A bare name keeps an empty folder, and a path ending in a backslash keeps that folder
// with qvSDK.inf as the name, while flashFile stays as given.
TEST(StartValues, ChooseDialogStart) {
  const struct {
    const char* flashFile;
    const char* flashFileOut;
    const char* folder;
    const char* name;
  } cases[] = {
      {"", "C:\\w\\..\\embedded\\bin\\qvSDK.inf", "C:\\w\\..\\embedded\\bin\\", "qvSDK.inf"},
      {"a.inf", "a.inf", "", "a.inf"},
      {"D:\\fw\\", "D:\\fw\\", "D:\\fw\\", "qvSDK.inf"},
      {"D:\\fw\\b.inf", "D:\\fw\\b.inf", "D:\\fw\\", "b.inf"},
  };
  for (const auto& c : cases) {
    const CChooseStart s = ChooseDialogStart(c.flashFile, "C:\\w\\");
    EXPECT_EQ(s.flashFile, c.flashFileOut) << c.flashFile;
    EXPECT_EQ(s.folder, c.folder) << c.flashFile;
    EXPECT_EQ(s.name, c.name) << c.flashFile;
  }
}

TEST(StartValues, SdkFolders) {
  const struct {
    const char* base;
    int index;
    bool probe;
    bool matches;
    const char* pattern;  // what the probe must ask, "" when it must not ask
    const char* result;
  } cases[] = {
      {"C:\\sdk\\bin\\\\", 2, true, false, "C:\\sdk\\bin\\*.inf", "C:\\sdk\\bin\\..\\Embedded\\bin\\"},
      {"C:\\sdk\\bin", 2, true, true, "C:\\sdk\\bin\\*.inf", "C:\\sdk\\bin"},
      {"C:\\sdk\\", 3, true, false, "C:\\sdk\\*.inf", "C:\\sdk\\..\\Embedded\\bin\\"},
      {"C:\\sdk", 0, false, true, "", "C:\\sdk\\Config\\qvc\\"},
      {"C:\\sdk\\", 1, false, false, "", "C:\\sdk\\RegisterMaps\\"},
      {"C:\\sdk\\", 7, true, false, "", "C:\\sdk"},
      {"C:\\sdk\\", -1, false, false, "", "C:\\sdk"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const std::string result =
        NextSdkBaseDir(c.base, c.index, c.probe, "inf", [&](const std::string& pattern) {
          asked.push_back(pattern);
          return c.matches;
        });
    EXPECT_EQ(result, c.result) << c.base << " / " << c.index;
    // The pattern column is compared against every probe call, so it also checks that exactly one
    // probe is made, or none.
    EXPECT_EQ(asked, std::string(c.pattern).empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.pattern})
        << c.base << " / " << c.index;
  }

  // The base is kept between dialogs: a second dialog probes the folder the first one chose.
  const auto none = [](const std::string&) { return false; };
  const std::string first = NextSdkBaseDir("C:\\sdk\\tools", 2, true, "inf", none);
  EXPECT_EQ(NextSdkBaseDir(first, 2, true, "inf", none),
            "C:\\sdk\\tools\\..\\Embedded\\bin\\..\\Embedded\\bin\\");
}

}  // namespace
