/*
 * Checks the settings layer that the window reads its connect sequence and service-mode frame
 * through. FindIniValue finds a key inside one section of text and reports separately whether the
 * section exists. ParseHexBytes turns a value into exactly the requested number of bytes or gives
 * a problem text. ReadByteSetting joins both over the file's text, where nullopt means the file
 * could not be read, and sets a status. DescribeSettingProblem turns that result into a message
 * naming the path, section and key but never the value, and gives "" when the status is Ok.
 */
#include "remote/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

TEST(RemoteConfig, FindIniValue) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
    bool sectionFound;
  };
  const Case cases[] = {
      {"[Remote]\nConnectSequence=01 02\n", "01 02", true},
      {"[remote]\r\n  connectsequence  =  01 02  \r\n", "01 02", true},
      {"\xEF\xBB\xBF[Remote]\nConnectSequence=AA\n", "AA", true},
      {"[Other]\nConnectSequence=01\n[Remote]\nX=1\n", std::nullopt, true},
      {"[Other]\nConnectSequence=01\n", std::nullopt, false},
      {"[Remote]\n;ConnectSequence=01\n#ConnectSequence=02\nConnectSequence=03\n", "03", true},
      {"[Remote]\nConnectSequence=01\nConnectSequence=02\n", "01", true},
      {"[Remote]\nConnectSequence\nConnectSequence=\n", "", true},
      {"[ Remote ]\nConnectSequence=0A", "0A", true},
      {"[Remote\nConnectSequence=0A\n", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as the opposite of the expected answer, so the check proves that FindIniValue wrote
    // it.
    bool found = !c.sectionFound;
    // Section and key match regardless of case and spaces around them, a leading UTF-8 BOM is
    // skipped, lines starting with ";" or "#" are skipped, the first match wins, a line without
    // "=" is not a match, and a section header without "]" does not open a section.
    EXPECT_EQ(FindIniValue(c.text, "Remote", "ConnectSequence", &found), c.value);
    EXPECT_EQ(found, c.sectionFound);
  }
}

TEST(RemoteConfig, ParseHexBytes) {
  struct Case {
    const char* value;
    size_t count;
    std::vector<uint8_t> bytes;  // empty: invalid
    const char* problem;
  };
  const Case cases[] = {
      {"00 11 22 33 44 55 66 77 88 99 aA", 11,
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}, ""},
      {"  C0\t53   16 01  00 ", 5, {0xC0, 0x53, 0x16, 0x01, 0x00}, ""},
      {"C0 53 16 01", 5, {}, "it holds 4 bytes"},
      {"C0 53 16 01 00 00", 5, {}, "it holds 6 bytes"},
      {"", 5, {}, "it is empty"},
      {"C0 0x53 16 01 00", 5, {}, "item 2 is not a two-digit hexadecimal number"},
      {"C0 53 1 01 00", 5, {}, "item 3 is not a two-digit hexadecimal number"},
      {"C0 53 16 01 G0", 5, {}, "item 5 is not a two-digit hexadecimal number"},
      {"$C0 53 16 01 00", 5, {}, "item 1 is not a two-digit hexadecimal number"},
      {"C0,53,16,01,00", 5, {}, "item 1 is not a two-digit hexadecimal number"},
      {"C053160100", 5, {}, "item 1 is not a two-digit hexadecimal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TByteSetting s = ParseHexBytes(c.value, c.count);
    if (c.bytes.empty()) {
      EXPECT_EQ(s.status, TSettingStatus::Invalid);
      EXPECT_TRUE(s.bytes.empty());
      EXPECT_EQ(s.problem, c.problem);
    } else {
      EXPECT_EQ(s.status, TSettingStatus::Ok);
      EXPECT_EQ(s.bytes, c.bytes);
    }
  }
}

TEST(RemoteConfig, MessagesNameFileSectionKeyAndNeverTheValue) {
  const std::string path = "C:\\kit\\Selvane_Trevolt.ini";
  struct Case {
    std::optional<std::string> file;
    TSettingStatus status;
    const char* says;
  };
  const Case cases[] = {
      {std::nullopt, TSettingStatus::FileUnreadable, "could not be read"},
      {"[Other]\nConnectSequence=5E C2 11 7A 00 00 00 00 00 00 00\n", TSettingStatus::NoSection,
       "has no section [Remote]"},
      {"[Remote]\nServiceModeFrame=C0 53 16 01 00\n", TSettingStatus::NoKey,
       "has no key ConnectSequence"},
      {"[Remote]\nConnectSequence=5E C2 11 7A 00 00 00 00 00 00\n", TSettingStatus::Invalid,
       "is not valid: it holds 10 bytes"},
      {"[Remote]\nConnectSequence=5E C2 11 7A Q0 00 00 00 00 00 00\n", TSettingStatus::Invalid,
       "is not valid: item 5 is not a two-digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    TByteSetting s = ReadByteSetting(c.file, ConnectSequenceKey, 11);
    ASSERT_EQ(s.status, c.status);
    // "eleven" is worked into the message as "eleven two-digit hexadecimal bytes"; the last
    // argument is the reason the setting is needed.
    std::string msg = DescribeSettingProblem(s, path, ConnectSequenceKey, "eleven",
                                             "Connect needs the display's connect sequence");
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_NE(msg.find(path), std::string::npos) << msg;
    EXPECT_NE(msg.find("[Remote]"), std::string::npos) << msg;
    EXPECT_NE(msg.find("ConnectSequence"), std::string::npos) << msg;
    EXPECT_NE(msg.find("eleven two-digit hexadecimal bytes"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("5E"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("7A"), std::string::npos) << msg;
  }
  TByteSetting ok = ReadByteSetting(std::string("[Remote]\nServiceModeFrame=C0 53 44 01 00\n"),
                                    ServiceModeFrameKey, 5);
  EXPECT_EQ(ok.status, TSettingStatus::Ok);
  EXPECT_EQ(ok.bytes, (std::vector<uint8_t>{0xC0, 0x53, 0x44, 0x01, 0x00}));
  // An Ok setting gives an empty message, whatever the other arguments are.
  EXPECT_EQ(DescribeSettingProblem(ok, path, ServiceModeFrameKey, "five", "x"), "");
}

TEST(RemoteConfig, ReadTextFile) {
  const std::string path = testing::TempDir() + "remote_config_test.ini";
  {
    std::ofstream out(path, std::ios::binary);
    out << "[Remote]\r\nConnectSequence=01\r\n";
  }
  // The file is read in binary, so CR LF endings come back unchanged; once the file is removed the
  // result is nullopt.
  EXPECT_EQ(ReadTextFile(path), "[Remote]\r\nConnectSequence=01\r\n");
  std::remove(path.c_str());
  EXPECT_EQ(ReadTextFile(path), std::nullopt);
}

}  // namespace
