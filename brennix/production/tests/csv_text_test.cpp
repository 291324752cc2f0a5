// The one CSV module: each style's cells as the files have always held them (the production
// log's and the spreadsheets' quoting, formulas neutralised), and every cell the writers make
// read back by the reader as the text it was.
#include "brennix/production/csv_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each text is written in both styles. The log turns line breaks, tabs and DEL into spaces, with
// CRLF becoming two spaces, while the sheet keeps them and quotes only the line breaks. Both
// styles put an apostrophe before a leading =, +, - or @ and quote the whole cell when it also
// holds a comma.
TEST(CsvText, EachStyleQuotesAndGuardsAsItsFilesAlwaysHave) {
  const struct {
    std::string text;
    std::string log;
    std::string sheet;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "two  lines", "\"two\r\nlines\""},
      {"two\nlines", "two lines", "\"two\nlines\""},
      {"tab\there", "tab here", "tab\there"},
      {" padded ", "\" padded \"", " padded "},
      {"=1+2", "'=1+2", "'=1+2"},
      {"+x,y", "\"'+x,y\"", "\"'+x,y\""},
      {"-boot.hex", "'-boot.hex", "'-boot.hex"},
      {"@SUM(A1)", "'@SUM(A1)", "'@SUM(A1)"},
      {"\tindented", "\" indented\"", "'\tindented"},
      {"\rreturn", "\" return\"", "\"'\rreturn\""},
      {"a=1", "a=1", "a=1"},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\"",
       "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"\x7F" "del", "\" del\"", "\x7F" "del"},
  };
  for (const auto& c : cases) {
    // Printing the text escapes its control characters in a failure message.
    EXPECT_EQ(CsvText(c.text, CsvStyle::kLog), c.log) << testing::PrintToString(c.text);
    EXPECT_EQ(CsvText(c.text, CsvStyle::kSheet), c.sheet) << testing::PrintToString(c.text);
  }
}

// Each text is written in log style and all are joined into one line, which is then split and
// unguarded back into the texts.
TEST(CsvText, WhatTheLogWritesReadsBackAsItsText) {
  const std::string texts[] = {"", "plain", "a,b", "say \"hi\"", "\"", "\"\"", " padded ", ",",
                               "=1+2", "-boot.hex", "+x,y", "'quoted'", "trailing,",
                               "\xC3\xA4\xE2\x82\xAC utf-8"};
  std::vector<std::string> written;
  for (const std::string& text : texts) written.push_back(CsvText(text, CsvStyle::kLog));
  std::string line = CsvLine(written);
  // The line ends in CRLF, which is cut off before splitting.
  ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
  line.resize(line.size() - 2);
  std::vector<std::string> fields;
  std::string why;
  ASSERT_TRUE(CsvSplitLine(line, fields, why)) << why << ": " << line;
  ASSERT_EQ(fields.size(), std::size(texts));
  // "=1+2" and "'quoted'" must both come back as written, so the reader must tell an apostrophe
  // the writer added from one the text began with.
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(CsvUnguarded(fields[i]), texts[i]);
}

TEST(CsvText, BrokenQuotingIsRefused) {
  // Each line misplaces a quote: left open, followed by text after closing, inside an unquoted
  // field, or doubled at the end.
  for (const char* line : {"\"open", "a,\"open,b", "\"closed\"x,b", "a\"b,c", "a,b\"", "\"a\"\""}) {
    std::vector<std::string> fields;
    std::string why;
    EXPECT_FALSE(CsvSplitLine(line, fields, why)) << line;
    // A refusal must also say why.
    EXPECT_FALSE(why.empty()) << line;
  }
}

}  // namespace
