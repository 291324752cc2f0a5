// The web side's pieces without a socket: the CSV cells and lines, UTF-8 repair, the JSON nulls,
// the bearer token rules and the token file.
#include "brennix/station/web/web_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brennix/station/web/station_server.h"
#include "brennix/station/web/web_auth.h"

namespace {

namespace fs = std::filesystem;

// Only the first character triggers the ' guard, so "a=1" stays as it is. A leading CR gets both
// the ' and quoting, because CR also forces quotes. The HYPERLINK case shows both guards together:
// the ' sits inside the quotes and each inner " is doubled. The 0xFF byte comes back as the
// three-byte U+FFFD before any quoting is decided.
TEST(WebFormatTest, CsvCellsAreQuotedAndNeverReachASpreadsheetAsFormulas) {
  const struct {
    std::string text;
    std::string cell;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"=1+1", "'=1+1"},
      {"+41 79", "'+41 79"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tindented", "'\tindented"},
      {"\rreturn", "\"'\rreturn\""},
      {"a=1", "a=1"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvCell(c.text), c.cell) << c.text;
}

// Each rejected sequence comes back as one U+FFFD, not one per byte. Only the lone 0xFF between a
// and b shows that the valid bytes around a bad one are kept.
TEST(WebFormatTest, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::string valid;
  } cases[] = {
      {"ascii", "ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC0\x80", r},                      // overlong NUL
      {"\xE0\x80\xAF", r},                  // overlong /
      {"\xED\xA0\x80", r},                  // a surrogate
      {"\xF4\x90\x80\x80", r},              // above U+10FFFF
      {"\xE2\x82", r},                      // cut short
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80", r},
  };
  // PrintToString prints the input with its bytes escaped, so a failing case can be identified.
  for (const auto& c : cases)
    EXPECT_EQ(ValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// Numbers are written bare: 1.25 seconds becomes 1.250 and the exit code -1 gets no guard. Text
// cells are guarded: "=bad" gains a ', and the kit path with a comma is quoted. The unset serial
// and end time leave empty cells.
TEST(WebFormatTest, ACsvLineKeepsNumbersAndGuardsText) {
  CUnitRecord unit;
  unit.id = "u-1";
  unit.station = "line-3";
  unit.head = 2;
  unit.port = "/dev/ttyUSB1";
  unit.kit = "kits\\KVT, 3.inf";
  unit.kitSha256 = "ab";
  unit.mode = "Flash";
  unit.started = "2026-12-17T11:00:00.000Z";
  unit.seconds = 1.25;
  unit.bytes = 300;
  unit.exitCode = -1;
  unit.result = "failed";
  unit.message = "=bad";
  // Each item is written as file:bytes:retries:exit_code in the CSV. The last text of each item
  // does not appear.
  unit.items = {{"a.hex", 100, 0, 0, "x"}, {"b.hex", 200, 3, -1, "y"}};
  // Without data or values, the last two cells are empty, hence the ",," before the CRLF.
  EXPECT_EQ(CsvUnitLine(unit),
            "u-1,line-3,2,/dev/ttyUSB1,\"kits\\KVT, 3.inf\",ab,Flash,,2026-12-17T11:00:00.000Z,,"
            "1.250,300,-1,failed,'=bad,a.hex:100:0:0; b.hex:200:3:-1,,\r\n");
  // The header's column order must match the cells CsvUnitLine writes.
  EXPECT_EQ(CsvHeaderLine(),
            "id,station,head,port,kit,kit_sha256,mode,serial,started,ended,seconds,bytes,"
            "exit_code,result,message,items,data,values\r\n");
  // Unit data, at the end so readers of the columns before keep theirs.
  unit.data = {{"serial", "KVT000042"}, {"mac", "00:50:C2:10:00:2A"}};
  // Both cells come out in key order, mac before serial and mac before sn, not in the order they
  // were given.
  unit.values = {{"sn", 42}, {"mac", 345052807210}};
  EXPECT_EQ(CsvUnitLine(unit),
            "u-1,line-3,2,/dev/ttyUSB1,\"kits\\KVT, 3.inf\",ab,Flash,,2026-12-17T11:00:00.000Z,,"
            "1.250,300,-1,failed,'=bad,a.hex:100:0:0; b.hex:200:3:-1,"
            "mac=00:50:C2:10:00:2A;serial=KVT000042,mac=345052807210;sn=42\r\n");

}

TEST(WebFormatTest, AbsentValuesAreNullAndTextStaysValidJson) {
  CHeadView head;
  head.head = 2;
  head.state = "waiting";
  const nlohmann::json h = HeadJson(head);
  // A null here means a default CHeadView has an empty file and a negative secondsLeft, the marks
  // HeadJson reads as absent.
  EXPECT_TRUE(h["file"].is_null());
  EXPECT_TRUE(h["seconds_left"].is_null());
  EXPECT_TRUE(h["last_result"].is_null());
  EXPECT_TRUE(h["next_serial"].is_null());
  EXPECT_EQ(h["last_data"], nlohmann::json::object()) << "no unit data: an empty object";
  head.lastData = {{"serial", "KVT000042"}, {"mac", "00:50:C2:10:00:2A"}};
  EXPECT_EQ(HeadJson(head)["last_data"]["mac"], "00:50:C2:10:00:2A");
  // Zero is not negative, so HeadJson keeps it as a value.
  head.secondsLeft = 0;
  EXPECT_EQ(HeadJson(head)["seconds_left"], 0.0) << "zero seconds left is a value, not unknown";

  CUnitRecord open;
  open.id = "u";
  // 0xC3 starts a two-byte sequence, but '(' is no continuation byte. So only the 0xC3 becomes
  // U+FFFD, and the '(' survives, as the expected message shows.
  open.message = "bad \xC3\x28";
  const std::string text = DumpJson(UnitJson(open));
  // The parse succeeding shows that DumpJson repaired the bytes.
  const nlohmann::json u = nlohmann::json::parse(text);  // throws on invalid UTF-8
  EXPECT_TRUE(u["result"].is_null());
  EXPECT_TRUE(u["ended"].is_null());
  EXPECT_TRUE(u["exit_code"].is_null());
  EXPECT_TRUE(u["serial"].is_null());
  EXPECT_EQ(u["message"], "bad \xEF\xBF\xBD(");
  // A newline in the text would break it across an event's data lines.
  EXPECT_EQ(text.find('\n'), std::string::npos);

  CStationTotals none;
  // With zero units, the yield is null instead of the result of 0 divided by 0.
  EXPECT_TRUE(StatsJson("s", none)["yield"].is_null());
  CStationTotals some;
  some.units = 4;
  some.passed = 3;
  // 3 passed out of 4 units gives 0.75.
  EXPECT_DOUBLE_EQ(StatsJson("s", some)["yield"].get<double>(), 0.75);
}

TEST(WebAuthTest, BearerHeadersAndTokens) {
  const struct {
    const char* header;
    bool bearer;
    const char* token;
  } headers[] = {
      {"Bearer abc", true, "abc"},     {"bearer abc", true, "abc"},
      {"BEARER   abc  ", true, "abc"}, {"Bearer", false, ""},
      {"Bearer   ", false, ""},        {"Basic YWJjOmRlZg==", false, ""},
      {"Bearerabc", false, ""},        {"", false, ""},
      {"Token abc", false, ""},
  };
  for (const auto& c : headers) {
    std::string token;
    // The token is checked only when a bearer token is expected. For a refused header, its
    // contents are not part of the contract.
    EXPECT_EQ(BearerToken(c.header, token), c.bearer) << c.header;
    if (c.bearer) {
      EXPECT_EQ(token, c.token) << c.header;
    }
  }

  // The near misses differ by one character in length, by case, or in the first byte only, so each
  // comparison must cover the full length.
  const std::vector<std::string> tokens = {"first-token-0123456789", "second"};
  const struct {
    std::string given;
    bool matches;
  } guesses[] = {
      {"first-token-0123456789", true},
      {"second", true},
      {"first-token-012345678", false},
      {"first-token-01234567890", false},
      {"secon", false},
      {"", false},
      {"SECOND", false},
      {"xirst-token-0123456789", false},
  };
  for (const auto& c : guesses) EXPECT_EQ(TokenMatches(c.given, tokens), c.matches) << c.given;
  // Seven bytes, "second" plus a NUL, must not match "second". This shows the comparison uses the
  // string's length, not its C-string end.
  EXPECT_FALSE(TokenMatches(std::string("second\0", 7), tokens));
  // With no tokens loaded, nothing matches.
  EXPECT_FALSE(TokenMatches("second", {}));
}

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id, so test processes running at the same time do not
    // share a folder.
    m_dir = fs::temp_directory_path() / ("brx-tokens-" + std::to_string(getpid()));
    fs::create_directories(m_dir);
    m_path = (m_dir / "tokens").string();
  }
  void TearDown() override { fs::remove_all(m_dir); }

  void Write(const std::string& text, mode_t mode) {
    // trunc makes each Write replace the file. The chmod follows because ofstream creates the file
    // with the default mode.
    std::ofstream(m_path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(chmod(m_path.c_str(), mode), 0);
  }

  fs::path m_dir;
  std::string m_path;
};

// The file mixes a comment, blank lines, surrounding spaces, a CRLF line end, an indented comment
// and a last line without a newline. Only the three tokens should come out.
TEST_F(TokenFileTest, ReadsOneTokenALineSkippingCommentsAndBlankLines) {
  Write("# the line's tokens\n\n  alpha-token-0123456  \r\n\t# indented comment\n"
        "beta-token-01234567\n   \ngamma-token-0123456",
        0600);
  std::vector<std::string> tokens;
  std::string why;
  ASSERT_TRUE(LoadTokenFile(m_path, tokens, why)) << why;
  EXPECT_EQ(tokens, (std::vector<std::string>{"alpha-token-0123456", "beta-token-01234567",
                                               "gamma-token-0123456"}));
}

// Group read (0640) is accepted. Any read or write access for others is refused: 0644 and 0604
// allow reading, 0602 allows writing.
TEST_F(TokenFileTest, RefusesFilesOthersMayReadOrWrite) {
  const struct {
    mode_t mode;
    bool accepted;
  } cases[] = {{0600, true},  {0400, true},  {0640, true}, {0644, false},
               {0604, false}, {0602, false}, {0666, false}};
  for (const auto& c : cases) {
    Write("token-one-0123456789\n", c.mode);
    std::vector<std::string> tokens;
    std::string why;
    EXPECT_EQ(LoadTokenFile(m_path, tokens, why), c.accepted) << std::oct << c.mode << " " << why;
    if (c.accepted) {
      EXPECT_EQ(tokens, std::vector<std::string>{"token-one-0123456789"});
    } else {
      EXPECT_TRUE(tokens.empty());
      // A refusal must name the command that fixes it, with the file's path.
      EXPECT_NE(why.find("chmod 600 " + m_path), std::string::npos) << why;
    }
  }
}

TEST_F(TokenFileTest, RefusesMissingEmptyAndMalformedFiles) {
  std::vector<std::string> tokens;
  std::string why;
  // The file does not exist yet, so the message must name the path and say how to create it.
  EXPECT_FALSE(LoadTokenFile(m_path, tokens, why));
  EXPECT_NE(why.find(m_path), std::string::npos) << why;
  EXPECT_NE(why.find("create it"), std::string::npos) << why;

  Write("# nothing but comments\n\n", 0600);
  EXPECT_FALSE(LoadTokenFile(m_path, tokens, why));
  EXPECT_NE(why.find("no token"), std::string::npos) << why;

  Write("good-token-0123456789\ntwo words\n", 0600);
  EXPECT_FALSE(LoadTokenFile(m_path, tokens, why));
  EXPECT_NE(why.find("line 2"), std::string::npos) << why;
  EXPECT_TRUE(tokens.empty());

  // A folder at the path is refused like a missing file.
  EXPECT_FALSE(LoadTokenFile(m_dir.string(), tokens, why)) << "a folder is no token file";
}

// A token a guess can find is refused with its line and what to write instead; 16 characters
// is the shortest taken.
TEST_F(TokenFileTest, RefusesTokensShorterThanSixteenCharacters) {
  const struct {
    std::string text;
    bool accepted;
    const char* line;
  } cases[] = {
      {"x\n", false, "line 1"},
      {"# tokens\nlong-enough-token-01\n\n  0123456789abcde  \n", false, "line 4"},
      {"0123456789abcdef\n", true, ""},
  };
  for (const auto& c : cases) {
    Write(c.text, 0600);
    // tokens starts non-empty to show that LoadTokenFile clears it, whether it fails or succeeds.
    std::vector<std::string> tokens{"left-over"};
    std::string why;
    EXPECT_EQ(LoadTokenFile(m_path, tokens, why), c.accepted) << c.text << why;
    if (c.accepted) {
      EXPECT_EQ(tokens.size(), 1u);
      continue;
    }
    EXPECT_TRUE(tokens.empty()) << c.text;
    EXPECT_NE(why.find(c.line), std::string::npos) << why;
    EXPECT_NE(why.find("at least 16"), std::string::npos) << why;
  }
}

}  // namespace
