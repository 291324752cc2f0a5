// The production log's text: one whole line per record, whatever a target or a file name
// holds, and the columns a spreadsheet or a script reads.
#include "brennix/production/production_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The number of CSV fields of one line (quotes respected), or -1 when quoting is broken.
int FieldCount(const std::string& line) {
  // Counting starts at 1, so an empty line is one field. A doubled quote flips the state twice, so
  // escaped quotes cancel out, and an odd number of quotes leaves it open and gives -1.
  int fields = 1;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      ++fields;
    }
  }
  return quoted ? -1 : fields;
}

// In the log style, a comma, a quote or an outer space makes the field quoted, with its quotes
// doubled. CR, LF and tab each become one space, so "\r\n" leaves two. A leading =, -, @ or + gets
// an apostrophe so a spreadsheet takes no formula, and "+x,y" is prefixed first, then quoted.
// Backslashes pass unchanged.
TEST(ProductionLog, FieldsAreQuotedCleanedAndDefused) {
  struct Case {
    const char* text;
    const char* field;
  } const cases[] = {
      {"Flash success", "Flash success"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "two  lines"},
      {"tab\there", "tab here"},
      {" padded ", "\" padded \""},
      {"=1+2", "'=1+2"},
      {"-boot.hex", "'-boot.hex"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"+x,y", "\"'+x,y\""},
      {"C:\\kit\\KVT.inf", "C:\\kit\\KVT.inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvText(c.text, CsvStyle::kLog), c.field) << c.text;
}

TEST(ProductionLog, EveryRecordIsOneLineWithTheHeadersColumns) {
  const std::string header = ProductionLogHeader();
  // The header ends in CRLF, like every line, and its body gives the column count each record must
  // match.
  ASSERT_EQ(header.substr(header.size() - 2), "\r\n");
  const int columns = FieldCount(header.substr(0, header.size() - 2));
  EXPECT_EQ(columns, 16);

  CLogRecord item;
  item.time = "2026-12-16T21:05:09+01:00";
  item.kind = "item";
  item.port = "COM3:";
  item.baudRate = 115200;
  item.description = "C:\\kit, line 2\\KVT.inf";
  item.file = "APP.HEX";
  item.mode = "Flash";
  item.imageBytes = 70000;
  item.blocks = 69;
  item.retries = 2;
  item.seconds = 7.25;
  item.result = "failed";
  // The quotes are doubled, the comma forces quoting, CRLF becomes two spaces, and the final LF
  // becomes a trailing space that keeps the field quoted.
  item.targetLine = "FAIL: \"write\" at 0x1000,\r\nbad\n";
  item.message = "Error: The following error occured:\n\nFAIL";
  const std::string line = ProductionLogLine(item);
  ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
  const std::string body = line.substr(0, line.size() - 2);
  EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos) << body;
  EXPECT_EQ(FieldCount(body), columns) << body;
  // The 12th field is 70000 bytes over 7.25 s, which is 9655.17 and is written as 9655. The
  // seconds keep three decimals. The exit code field stays empty because hasExitCode is false.
  EXPECT_EQ(body,
            "2026-12-16T21:05:09+01:00,item,COM3:,115200,\"C:\\kit, line 2\\KVT.inf\",APP.HEX,"
            "Flash,70000,69,2,7.250,9655,failed,\"FAIL: \"\"write\"\" at 0x1000,  bad \",,"
            "Error: The following error occured:  FAIL");

  CLogRecord run;
  run.kind = "run";
  run.result = "success";
  // Only with hasExitCode set is the exit code written, so -1 appears where the item's line had
  // nothing.
  run.hasExitCode = true;
  run.exitCode = -1;
  const std::string runLine = ProductionLogLine(run);
  EXPECT_EQ(FieldCount(runLine.substr(0, runLine.size() - 2)), columns);
  // No time passed: the rate is 0, not a division by zero.
  EXPECT_EQ(runLine, ",run,,0,,,,0,0,0,0.000,0,success,,-1,\r\n");
}

TEST(ProductionLog, LocalTimeCarriesItsOffset) {
  EXPECT_EQ(LocalTimeText(2026, 12, 16, 21, 5, 9, 60), "2026-12-16T21:05:09+01:00");
  EXPECT_EQ(LocalTimeText(2026, 7, 1, 0, 0, 0, 0), "2026-07-01T00:00:00+00:00");
  EXPECT_EQ(LocalTimeText(2026, 1, 2, 3, 4, 5, -330), "2026-01-02T03:04:05-05:30");
  EXPECT_EQ(LocalTimeText(2026, 1, 2, 3, 4, 5, 345), "2026-01-02T03:04:05+05:45");
}

TEST(ProductionLog, RelativeLogPathsStayInTheWorkingFolder) {
  // A relative name is joined to the working folder. A drive path, a UNC path or a slash-rooted
  // path is kept as given, and an empty name stays empty rather than becoming the folder.
  EXPECT_EQ(LogPathFrom("C:\\line\\", "log.csv"), "C:\\line\\log.csv");
  EXPECT_EQ(LogPathFrom("C:\\line\\", "logs\\a.csv"), "C:\\line\\logs\\a.csv");
  EXPECT_EQ(LogPathFrom("C:\\line\\", "D:\\logs\\a.csv"), "D:\\logs\\a.csv");
  EXPECT_EQ(LogPathFrom("C:\\line\\", "\\\\server\\share\\a.csv"), "\\\\server\\share\\a.csv");
  EXPECT_EQ(LogPathFrom("C:\\line\\", "/tmp/a.csv"), "/tmp/a.csv");
  EXPECT_EQ(LogPathFrom("C:\\line\\", ""), "");
}

TEST(ProductionLog, BoxBecomesOneLine) {
  // The title and ": " come first. Any run of line breaks and the spaces around them becomes one
  // space, unlike CsvText's one space per character. An empty title gives no prefix, and a
  // trailing CRLF is dropped.
  EXPECT_EQ(BoxLine("Error",
                    "The following error occured:\n\nFAIL write.\n\nFile being downloaded:a.hex"),
            "Error: The following error occured: FAIL write. File being downloaded:a.hex");
  EXPECT_EQ(BoxLine("Brennix",
                    "Unable to open the specified port. Ensure that\n no other application"),
            "Brennix: Unable to open the specified port. Ensure that no other application");
  EXPECT_EQ(BoxLine("", "INF File Invalid\r\n"), "INF File Invalid");
}

}  // namespace
