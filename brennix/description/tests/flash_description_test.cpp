// The flash-time reader's view of a description: kept lines, headers, fields and lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brennix/description/flash_description.h"
#include "brennix/description/tests/test_support.h"

namespace {

// Loads the bytes through LoadText and reads lines by index until GetLine first fails, so the
// result is the kept lines in order. The EXPECT ties GetLineCount to the number of lines GetLine
// actually yields.
std::vector<std::string> KeptLines(const std::string& bytes) {
  CFlashDescription d;
  d.LoadText(bytes);
  std::vector<std::string> lines;
  std::string line;
  for (int i = 0; d.GetLine(i, line); ++i) lines.push_back(line);
  EXPECT_EQ(static_cast<int>(lines.size()), d.GetLineCount());
  return lines;
}

// Raw bytes against the lines kept. Each of CR, LF and CR LF ends a line. Blank lines and lines
// whose first non-blank character is ";" are dropped, and whitespace is trimmed at both ends. A
// ";" later in a line stays part of it, and a NUL cuts off the rest of its line.
TEST(FlashDescriptionLines, LineEndsTrimmingAndComments) {
  using L = std::vector<std::string>;
  const struct {
    std::string bytes;
    L kept;
  } cases[] = {
      {"", L{}},
      {"a\r\nb\nc\rd\n", L{"a", "b", "c", "d"}},
      {"a\r\r\nb", L{"a", "b"}},             // CR, then CR LF: an empty line between, dropped
      {"a\n\rb\r\n", L{"a", "b"}},           // LF then CR are two line ends
      {"  \t key = v \v\f\r\n", L{"key = v"}},
      {"; comment\r\n  ;indented comment\nx=1 ; not a comment\n", L{"x=1 ; not a comment"}},
      {std::string("ab\0cd\nef\n", 9), L{"ab", "ef"}},  // NUL ends the line's text
      {"\r\n\n\r", L{}},
      // The last line counts without a line end: the file list shows it, so it is downloaded.
      {"a=1\r\nFile=last.hex", L{"a=1", "File=last.hex"}},
      {"File=last.hex  ", L{"File=last.hex"}},
      {"x\n;last comment", L{"x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeptLines(c.bytes), c.kept) << "input: " << c.bytes;
  }
}

// A failed Load still drops the lines added before it. An empty file loads with no lines. The
// example's 13 raw lines keep 10, because its leading comment and two blank lines go.
TEST(FlashDescriptionLines, LoadReadsFileAndFailsOnlyWhenItCannotOpen) {
  CScratchFolder dir;
  CFlashDescription d;
  d.AddLine("stale");
  EXPECT_FALSE(d.Load(dir.Dir() + "missing.inf"));
  EXPECT_EQ(d.GetLineCount(), 0) << "lines are discarded first";

  EXPECT_TRUE(d.Load(dir.Write("empty.inf", "")));
  EXPECT_EQ(d.GetLineCount(), 0);

  EXPECT_TRUE(d.Load(dir.Write("ex.inf", kExampleDescription)));
  EXPECT_EQ(d.GetLineCount(), 10);
  std::string line;
  EXPECT_TRUE(d.GetLine(0, line));
  EXPECT_EQ(line, "[Version]");
  EXPECT_TRUE(d.GetLine(9, line));
  EXPECT_EQ(line, "File=Panel.TXT");
  // An index equal to the count and a negative index are both refused.
  EXPECT_FALSE(d.GetLine(10, line));
  EXPECT_FALSE(d.GetLine(-1, line));
}

// The name is the text between the leading "[" and the first "]", untrimmed, and anything after is
// ignored. Presetting "keep" shows how a failure treats the name: it becomes empty when the line
// starts with "[" but has no "]", and is left untouched when the line does not start with "[".
TEST(FlashDescriptionLines, ParseSectionName) {
  const struct {
    const char* line;
    bool ok;
    const char* name;
  } cases[] = {
      {"[Version]", true, "Version"},
      {"[ Version ]", true, " Version "},
      {"[Version] ; old", true, "Version"},
      {"[a]b]", true, "a"},
      {"[]", true, ""},
      {"[Version", false, ""},
      {"Version]", false, "keep"},
      {"", false, "keep"},
  };
  for (const auto& c : cases) {
    std::string name = "keep";
    EXPECT_EQ(CFlashDescription::ParseSectionName(c.line, name), c.ok) << c.line;
    EXPECT_EQ(name, c.name) << c.line;
  }
}

// Field 0 is the key before the first "=". Fields 1 on are the comma-separated pieces after it,
// each trimmed and with at most one quote taken off each end. An empty value still counts as one
// field. Asking past the last field, or reading a header or a line without "=", fails; the "junk"
// preset shows the text is emptied then.
TEST(FlashDescriptionFields, GetFieldSplitsTrimsAndUnquotes) {
  const struct {
    const char* line;
    int n;
    bool ok;
    const char* text;
  } cases[] = {
      {" Class = \"Firmware\" ", 0, true, "Class"},
      {"Class = \"Firmware\" ", 1, true, "Firmware"},
      {"File=a.hex, b.hex", 1, true, "a.hex"},
      {"File=a.hex, b.hex", 2, true, "b.hex"},
      {"File=a.hex, b.hex", 3, false, ""},
      {"Key=", 1, true, ""},
      {"Key=", 2, false, ""},
      {"K=a,,b", 2, true, ""},
      {"K=\"x,y\"", 1, true, "x"},        // quotes protect nothing
      {"K=\"x,y\"", 2, true, "y"},
      {"K=\"", 1, true, ""},              // a lone quote becomes empty
      {"K=\"\"\"", 1, true, "\""},        // one quote off each end only
      {"K=a=b", 1, true, "a=b"},          // later "=" belong to the value
      {"\"K\"=v", 0, true, "K"},
      {"=v", 0, true, ""},
      {"[Sect]=x", 0, false, ""},          // a header is no entry line
      {"no equals", 0, false, ""},
      {"no equals", 1, false, ""},
  };
  for (const auto& c : cases) {
    CFlashDescription d;
    d.AddLine(c.line);
    std::string text = "junk";
    EXPECT_EQ(d.GetField(DescriptionPos{0, 0}, c.n, text), c.ok) << c.line << " #" << c.n;
    EXPECT_EQ(text, c.text) << c.line << " #" << c.n;
  }
  CFlashDescription d;
  std::string text;
  EXPECT_FALSE(d.GetField(DescriptionPos{0, 1}, 0, text)) << "no such line";
}

// GetValue joins the entry's trimmed, unquoted fields with "," and no spaces, and matches section
// and key without regard to case ("s" and "k" find [S] and K). As the cases show, a leading empty
// field is dropped, while inner and trailing empty fields stay.
TEST(FlashDescriptionFields, GetValueJoinsValues) {
  const struct {
    const char* entry;
    const char* value;
  } cases[] = {
      {"K=a, b ,c", "a,b,c"}, {"K=a,,b", "a,,b"}, {"K=,a", "a"},
      {"K=a,", "a,"},         {"K=", ""},         {"K=\"Firmware\",2", "Firmware,2"},
  };
  for (const auto& c : cases) {
    CFlashDescription d;
    d.LoadText(std::string("[S]\n") + c.entry + "\n");
    std::string value = "junk";
    EXPECT_TRUE(d.GetValue("s", "k", value)) << c.entry;
    EXPECT_EQ(value, c.value) << c.entry;
  }
}

// Which lookups succeed in a description: (description, section, key, found, value).
TEST(FlashDescriptionLookups, SectionsAndKeys) {
  // Section names compare without case but keep their spaces, the first matching key wins, and
  // only the first header of a repeated section is searched.
  const struct {
    const char* text;
    const char* section;
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"[Version]\nClass=Firmware\n", "VERSION", "class", true, "Firmware"},
      {"[ Version ]\nClass=Firmware\n", "Version", "Class", false, ""},
      {"[Version] ; main\nClass=Firmware\n", "Version", "Class", true, "Firmware"},
      // An entry line below a line without "=" belongs to no section.
      {"[Version]\nClass\nClass=Firmware\n", "Version", "Class", false, ""},
      {"[Version]\nClass=A\nClass=B\n", "Version", "Class", true, "A"},
      {"[Version]\nX=1\n[Version]\nClass=B\n", "Version", "Class", false, ""},
      {"[Version]\nX=1\n[Other]\nClass=B\n", "Version", "Class", false, ""},
      {"[Version\nClass=Firmware\n", "Version", "Class", false, ""},
      // A "[" line without "]" still ends the section above it.
      {"[Version]\nA=1\n[broken\nClass=Firmware\n", "Version", "Class", false, ""},
      {"[Version]\n; note\nClass=Firmware\n", "Version", "Class", true, "Firmware"},
  };
  for (const auto& c : cases) {
    CFlashDescription d;
    d.LoadText(c.text);
    std::string value;
    EXPECT_EQ(d.GetValue(c.section, c.key, value), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// FindSectionLine gives the header's kept-line index, 5 for [DownloadFiles]. FindSection with an
// empty key points at the first entry below it (offset 1), and with a key at that entry
// (VerifyFile, offset 3). NextEntry steps one line and fails without moving pos at the end of the
// lines or at a header.
TEST(FlashDescriptionLookups, PositionsWalkTheExample) {
  CFlashDescription d;
  d.LoadText(kExampleDescription);
  int32_t index = -1;
  ASSERT_TRUE(d.FindSectionLine("downloadfiles", index));
  EXPECT_EQ(index, 5);
  EXPECT_FALSE(d.FindSectionLine("Missing", index));

  DescriptionPos pos;
  ASSERT_TRUE(d.FindSection("DownloadFiles", "", pos));
  EXPECT_EQ(pos.sectionLine, 5);
  EXPECT_EQ(pos.offset, 1);

  ASSERT_TRUE(d.FindSection("DownloadFiles", "verifyfile", pos));
  EXPECT_EQ(pos.offset, 3);
  std::string text;
  EXPECT_TRUE(d.GetField(pos, 1, text));
  EXPECT_EQ(text, "boot.hex");
  EXPECT_TRUE(d.NextEntry(pos));
  EXPECT_EQ(pos.offset, 4);
  EXPECT_FALSE(d.NextEntry(pos)) << "end of the kept lines ends the section";
  EXPECT_EQ(pos.offset, 4) << "pos unchanged";

  // FindKey does not look past the next header.
  ASSERT_TRUE(d.FindSection("Version", "", pos));
  // "File" exists only in the next section, so the search fails and pos stays at offset 1. "Reset"
  // is the fourth entry of [Version], which gives offset 4.
  EXPECT_FALSE(d.FindKey(pos, "File"));
  EXPECT_EQ(pos.offset, 1);
  EXPECT_TRUE(d.FindKey(pos, "Reset"));
  EXPECT_EQ(pos.offset, 4);
  EXPECT_FALSE(d.NextEntry(pos)) << "the next line is a header";
  EXPECT_FALSE(d.FindSection("Version", "Missing", pos));
}

}  // namespace
