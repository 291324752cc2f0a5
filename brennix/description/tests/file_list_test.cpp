// The file list: list-time line rules, HEX scanning, conflicts, statuses, modes, clicks, sorting.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brennix/description/file_list.h"
#include "brennix/description/tests/list_scan_reference.h"
#include "brennix/description/tests/test_support.h"

namespace {

using namespace std::string_literals;

TEST(ListLines, Rules) {
  const struct {
    const char* line;
    int kind;
    const char* name;
    bool resetOn;
  } cases[] = {
      {"File=main.hex", LL_FILE, "main.hex", false},
      {"  file = \"Main.HEX\" ", LL_FILE, "Main.HEX", false},
      {"VerifyFile==boot.hex==", LL_VERIFY, "boot.hex", false},
      {"EXECUTEFILE=run.hex", LL_EXECUTE, "run.hex", false},
      {"File=a.hex, b.hex", LL_FILE, "a.hex, b.hex", false},
      {"File=x=y", LL_FILE, "x=y", false},
      {"File=a.hex\r", LL_FILE, "a.hex\r", false},  // a lone CR is part of the line
      {"ResetFile=r.hex", LL_OTHER, "", false},
      {";File=x.hex", LL_OTHER, "", false},
      {"[DownloadFiles]", LL_OTHER, "", false},
      {"File a.hex", LL_OTHER, "", false},
      {"Reset=Enable", LL_RESET, "", true},
      {"RESET=ENABLE", LL_RESET, "", true},
      {"Reset= Enable", LL_RESET, "", false},
      {"Reset=Enable ", LL_RESET, "", false},
      {"Reset=Enabled", LL_RESET, "", false},
      {" reset =enable", LL_RESET, "", true},
      {"Reset=", LL_RESET, "", false},
  };
  for (const auto& c : cases) {
    const CListLine l = ReadListLine(c.line);
    EXPECT_EQ(l.kind, c.kind) << c.line;
    EXPECT_EQ(l.name, c.name) << c.line;
    EXPECT_EQ(l.resetOn, c.resetOn) << c.line;
  }
}

TEST(ListLines, LineEnds) {
  using L = std::vector<std::string>;
  const struct {
    std::string bytes;
    L lines;
  } cases[] = {
      {"", L{}},
      {"a\r\nb\nc", L{"a", "b", "c"}},
      {"a\rb\n", L{"a\rb"}},
      {"a\n\n", L{"a", ""}},
      {"a\r", L{"a\r"}},
      {"\r\n", L{""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitListLines(c.bytes), c.lines);
}

TEST(HexFields, ReadHexField) {
  const struct {
    const char* line;
    int first;
    int count;
    int value;
  } cases[] = {
      {":10000000", 1, 2, 0x10},      {":020000040001F9", 7, 2, 4},
      {":020000040001F9", 9, 4, 1},   {":02000002ABCD", 9, 4, 0xABCD},
      {":1", 1, 2, 1},                {":", 1, 2, -1},
      {":zz", 1, 2, -1},              {"", 0, 2, -1},
      {":0a0000", 1, 2, 0x0A},        {": 5", 1, 2, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadHexField(c.line, c.first, c.count), c.value)
        << c.line << " @" << c.first << "+" << c.count;
  }
}

// Lines whose fields "%x" reads in its own ways: white space, signs, "0x" prefixes, NULs, lower
// case, overflow, short lines. The fast path for plain digits must give what sscanf gives.
const std::string kOddFieldLines[] = {
    "",
    ":",
    ":1",
    ":0a0000",
    ":020000040001F9",
    ":10000000",
    ": 5",
    ":-1000000",
    ":+F000000",
    ":020000 40x1F",
    ":020000-4 001",
    ":020000+4-001",
    ":0x00000x",
    ":0X0000\t2\v0X1g",
    ":--0000++ +1",
    ":10000 \r\n\f",
    ":-0000000x",
    ":0x0000-0x",
    ":100000\r0",
    ":1000000\r\r",
    ":12345678901234567890",
    ":FFFFFFFFFFFFFFFFFFFF",
    ":-FFFFFFFF",
    ":10\0" "0000\0" "4\0" "001"s,
    ":\0" "1000000" "\0" "1"s,
    "\x80\xFF\xA0\x1A" "0000004\xC0" "001",
};

TEST(HexFields, FastPathMatchesSscanf) {
  for (const std::string& line : kOddFieldLines) {
    for (int first = -1; first <= 14; ++first) {
      for (int count = -1; count <= 22; ++count) {
        EXPECT_EQ(ReadHexField(line, first, count), ReferenceReadHexField(line, first, count))
            << "\"" << line << "\" @" << first << "+" << count;
      }
    }
  }
}

// Files whose scan depends on the line rules or on odd fields (together with kOddFieldLines).
std::vector<std::string> TrickyHexFiles() {
  std::vector<std::string> files = {
      "",
      "\n",
      "\r\n",
      "\r",
      "\n\n\r\n\r",
      ":020000040001F9\r\n:10000000\r\n:00000001FF\r\n",
      ":020000040001F9\n:20000000\n:00000001FF\n",
      ":020000040001F9\r:10000000\r\n",     // a lone CR does not end a line
      ":10000000\r\n:020000040001F9\r\n",  // data before the first extended record
      ":020000020100F9\n:020000040002F8\n:08000000\n",
      ":02000004001\r\n:05000000",          // a CR right after a short address, no last LF
      ":02000004001\r",                     // the same CR kept without its LF
      ":0200000400\r\n",
      ":0200000\r\n:10000000\r",
      ":020000040001F9\r\n:1000000\r\r\n:10000000\r\r",
      ":020000040001F9\r\r\r\r\r\r\r\r\r\r\r\r\r\r\n:05000000\n",
      ":02000004FFFF\n:FF000000\n:FF000000\n",
      ":1A\x1A\n\x1A",
  };
  for (const std::string& line : kOddFieldLines) {
    files.push_back(line + "\r\n" + line + "\n:04000000\n" + line);
  }
  // Lines far longer than anything the scan keeps between pieces.
  files.push_back(std::string(5000, '0') + "\r\n" + std::string(3000, 'x') + "\n:020000040003F7");
  files.push_back(":02000004" + std::string(4000, '1') + "\r\n:10000000" + std::string(70, 'F'));
  return files;
}

// Every way of cutting the bytes into pieces that matters: each single cut for short files,
// fixed piece sizes around the scan's carry for all.
TEST(HexScan, MatchesWholeFileReadingForEveryCut) {
  for (const std::string& bytes : TrickyHexFiles()) {
    const CReferenceRange want = ReferenceScan(bytes);
    auto scanInPieces = [&](const std::vector<size_t>& cuts) {
      CHexRangeScan scan;
      size_t at = 0;
      for (size_t cut : cuts) {
        scan.Feed(bytes.data() + at, cut - at);
        at = cut;
      }
      scan.Feed(bytes.data() + at, bytes.size() - at);
      scan.Finish();
      return RangeOf(scan);
    };
    if (bytes.size() <= 600) {
      for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        EXPECT_EQ(scanInPieces({cut}), want) << "\"" << bytes << "\" cut at " << cut;
      }
    }
    for (size_t piece : {1, 2, 3, 7, 13, 14, 15, 16, 17, 64, 4096}) {
      std::vector<size_t> cuts;
      for (size_t cut = piece; cut < bytes.size(); cut += piece) cuts.push_back(cut);
      EXPECT_EQ(scanInPieces(cuts), want) << "\"" << bytes << "\" in pieces of " << piece;
    }
  }
}

TEST(FileEntries, DerivedValuesAndStatuses) {
  CFlashFileEntry e("", "x.hex");
  EXPECT_EQ(e.GetLowestStart(), 0x0FFFFFFF);
  EXPECT_EQ(e.GetHighestEnd(), 0);

  // Flag combinations (enabled, missing, conflict, execute, verify) under the three modes.
  const struct {
    bool enabled, missing, conflict, execute, verify;
    int status[3];
  } cases[] = {
      {true, false, false, false, false, {FS_FLASH, FS_VERIFY, FS_ERASE}},
      {false, true, true, true, true, {FS_SKIPPED, FS_SKIPPED, FS_SKIPPED}},
      {true, true, true, true, true, {FS_MISSING, FS_MISSING, FS_MISSING}},
      {true, false, true, true, true, {FS_CONFLICT, FS_CONFLICT, FS_CONFLICT}},
      {true, false, false, true, true, {FS_EXECUTE, FS_EXECUTE, FS_EXECUTE}},
      {true, false, false, false, true, {FS_VERIFY, FS_VERIFY, FS_VERIFY}},
  };
  for (const auto& c : cases) {
    e.enabled = c.enabled;
    e.missing = c.missing;
    e.conflict = c.conflict;
    e.execute = c.execute;
    e.verify = c.verify;
    for (int mode = 0; mode < 3; ++mode) {
      EXPECT_EQ(e.GetStatus(mode), c.status[mode]) << "mode " << mode;
      EXPECT_STREQ(e.GetStatusText(mode), FileStatusText(c.status[mode]));
    }
  }
  const char* texts[FS_COUNT] = {
      "This file will be flashed.",        "This file will be executed.",
      "This file conflicts with another file.", "This file will not be downloaded.",
      "This file is missing or can't be opened.", "This file will be verified.",
      "This region will be erased.",
  };
  for (int s = 0; s < FS_COUNT; ++s) EXPECT_STREQ(FileStatusText(s), texts[s]);
  EXPECT_STREQ(FileStatusText(FS_COUNT), "");
}

TEST(FileEntries, ColumnsAndFolder) {
  EXPECT_EQ(FileListColumnWidths(360), (std::vector<int>{120, 80, 80, 80}));
  EXPECT_EQ(FileListColumnWidths(370), (std::vector<int>{120, 80, 80, 90}));
  EXPECT_EQ(DescriptionFolder("C:\\fw\\a.inf"), "C:\\fw\\");
  EXPECT_EQ(DescriptionFolder("/tmp/x/a.inf"), "/tmp/x/");
  EXPECT_EQ(DescriptionFolder("C:a.inf"), "C:");
  EXPECT_EQ(DescriptionFolder("a.inf"), "");
}

// A data record of n bytes at offset 0 (checksum not checked by the scan).
std::string Data(int n) {
  char head[16];
  std::snprintf(head, sizeof head, ":%02X000000", n);
  return std::string(head) + std::string(static_cast<size_t>(n) * 2, '0') + "00\r\n";
}

class FileListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CDescriptionFields f;
    f.m_directory = dir.Dir();
    f.m_flashFile = "panel.inf";
    host.SetBoth(f);
  }
  // One entry scanned from a file with the given contents.
  const CFlashFileEntry& Scan(const std::string& name, const std::string& bytes, bool exec = false,
                              bool verify = false) {
    dir.Write(name, bytes);
    EXPECT_TRUE(model.AddFileEntry(dir.Dir(), name, exec, verify));
    return *model.m_fileEntries.back();
  }
  // The range of the entry as (start, length), or (-2, -2) without one.
  static std::pair<int32_t, int32_t> Range(const CFlashFileEntry& e) {
    if (e.segments.empty()) return {-2, -2};
    EXPECT_EQ(e.segments.size(), 1u);
    return {e.segments[0]->start, e.segments[0]->length};
  }
  CScratchFolder dir;
  CFakeHost host;
  CFakeView view;
  CFileListModel model{host, view};
};

TEST_F(FileListTest, AddFileEntryScansHexRanges) {
  const std::string linear1 = ":020000040001F9\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::pair<int32_t, int32_t> range;
  } cases[] = {
      {"a.hex", linear1 + Data(16) + Data(16) + ":020000040002F8\r\n" + Data(32) +
                    ":00000001FF\r\n",
       {0x10000, 64}},
      {"b.HEX", ":020000021000EC\n" + Data(8), {0x10000, 8}},
      {"c.hex", ":02000003ABCD00\n" + Data(4), {0, 4}},  // type 3 skipped; data opens at 0
      {"d.hex", Data(4) + linear1 + Data(4), {0, 8}},  // data before any extended record
      {"e.hex", linear1 + ":zz000000\n", {0x10000, -1}},  // bad byte count subtracts one
      {"f.hex", ":02000004zzzzF9\n", {-65536, 0}},          // bad address: -1 shifted
      {"g.hex", ":020000zz0001F9\n" + std::string("junk\n"), {-2, -2}},
      {"h.txt", linear1 + Data(16), {-2, -2}},  // only HEX files are scanned
  };
  for (const auto& c : cases) {
    const CFlashFileEntry& e = Scan(c.name, c.bytes);
    EXPECT_EQ(Range(e), c.range) << c.name;
    EXPECT_FALSE(e.missing);
  }
}

// AddFileEntry reads the file in chunks: its range must be the whole-file reading's for the
// tricky files and for records, CR LF pairs and long lines cut by a chunk's end.
TEST_F(FileListTest, AddFileEntryMatchesWholeFileReading) {
  std::vector<std::string> files = TrickyHexFiles();
  const std::string tail = ":020000040001F9\r\n" + Data(16) + Data(32) + ":00000001FF\r\n";
  for (char pad : {'x', '0'}) {
    for (size_t k = 0; k <= 40; ++k) {
      // The pad line ends so that the next record begins k bytes before the chunk's end.
      files.push_back(std::string(kHexScanChunkSize - k - 1, pad) + "\n" + tail);
    }
    files.push_back(std::string(2 * kHexScanChunkSize + 3, pad) + "\r\n" + tail + "\r");
  }
  std::string records;
  while (records.size() < 3 * kHexScanChunkSize) records += Data(32) + ":02000004FFF0\r\n";
  files.push_back(records);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = "t" + std::to_string(i) + ".hex";
    dir.Write(name, files[i]);
    ASSERT_TRUE(model.AddFileEntry(dir.Dir(), name, false, true)) << name;
    const CFlashFileEntry& e = *model.m_fileEntries.back();
    const CReferenceRange want = ReferenceScan(files[i]);
    EXPECT_FALSE(e.missing) << name;
    ASSERT_EQ(e.segments.size(), want.hasRange ? 1u : 0u) << name;
    if (want.hasRange) {
      EXPECT_EQ(e.segments[0]->start, want.start) << name;
      EXPECT_EQ(e.segments[0]->length, want.length) << name;
      EXPECT_TRUE(e.segments[0]->verify) << name;
    }
  }
}

TEST_F(FileListTest, AddFileEntryFlags) {
  const CFlashFileEntry& run = Scan("run.hex", ":020000040000FA\n", true, false);
  EXPECT_TRUE(run.execute);
  EXPECT_TRUE(run.segments.at(0)->execute);
  EXPECT_EQ(run.segments.at(0)->fileName, "run.hex");
  const CFlashFileEntry& txt = Scan("run.txt", "x", true, true);
  EXPECT_FALSE(txt.execute) << "execute and verify are taken for HEX names only";
  EXPECT_FALSE(txt.verify);

  EXPECT_FALSE(model.AddFileEntry(dir.Dir(), "gone.hex", false, true));
  const CFlashFileEntry& gone = *model.m_fileEntries.back();
  EXPECT_TRUE(gone.missing);
  EXPECT_TRUE(gone.verify);
  EXPECT_TRUE(gone.segments.empty());
  EXPECT_EQ(gone.directory, dir.Dir());
  EXPECT_EQ(model.m_fileEntries.size(), 3u) << "a missing file is listed all the same";

  // A folder cannot be read as a file: listed as missing, whatever its name ends in.
  for (const char* name : {"sub.hex", "sub.bin"}) {
    dir.MakeFolder(name);
    EXPECT_FALSE(model.AddFileEntry(dir.Dir(), name, true, false)) << name;
    const CFlashFileEntry& folder = *model.m_fileEntries.back();
    EXPECT_TRUE(folder.missing) << name;
    EXPECT_TRUE(folder.segments.empty()) << name;
    EXPECT_EQ(folder.execute, std::string(name) == "sub.hex");
  }
}

TEST_F(FileListTest, ExampleDescriptionLineByLine) {
  dir.Write("panel.inf", std::string(kExampleDescription) + "ResetFile=reset.hex\r\n");
  dir.Write("run.hex", ":020000040000FA\r\n" + Data(16));
  dir.Write("main.hex", ":020000040001F9\r\n" + Data(32));
  dir.Write("boot.hex", ":020000040002F8\r\n" + Data(8));
  dir.Write("panel.txt", "00 11 22\r\n");  // the list-time reader opens the lower-case name
  host.controls.m_resetAfterDownload = false;
  ASSERT_TRUE(model.LoadFileList());

  std::vector<std::string> names;
  for (const auto& e : model.m_fileEntries) names.push_back(e->fileName);
  EXPECT_EQ(names, (std::vector<std::string>{"run.hex", "main.hex", "boot.hex", "panel.txt"}));
  EXPECT_TRUE(model.m_fileEntries[0]->execute);
  EXPECT_TRUE(model.m_fileEntries[2]->verify);
  EXPECT_FALSE(model.m_fileEntries[3]->missing) << "opened from the description's folder";
  EXPECT_TRUE(host.fields.m_resetAfterDownload) << "Reset=Enable switches the option on";
  EXPECT_FALSE(model.m_hasConflicts);

  EXPECT_EQ(view.Names(), names);
  EXPECT_EQ(view.rows[1].text[1], "0x10000");
  EXPECT_EQ(view.rows[1].text[2], "0x10020");
  EXPECT_EQ(view.rows[1].text[3], "32");
  EXPECT_EQ(view.rows[3].text[1], "") << "no range for a hex-text file";
  const int icons[] = {FS_EXECUTE, FS_FLASH, FS_VERIFY, FS_FLASH};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(view.rows[static_cast<size_t>(i)].icon, icons[i]);

  EXPECT_EQ(host.progress,
            (std::vector<std::string>{"reset 4", "step", "step", "step", "step", "pos 0"}));
  const std::vector<std::string> shown = {"Processing run.hex...", "Processing main.hex...",
                                          "Processing boot.hex...", "Processing Panel.TXT...", ""};
  EXPECT_EQ(host.shownStatusTexts, shown);
  EXPECT_EQ(host.lastFlashFiles, std::vector<std::string>{"panel.inf"});
  EXPECT_EQ(host.controls.m_statusText, "");
  ASSERT_FALSE(host.modeDisplays.empty());
  EXPECT_TRUE(host.modeDisplays.back().flashEnabled);
}

TEST_F(FileListTest, LoadFileListEdges) {
  // Missing description: empty list, no registry write, earlier conflict state kept.
  model.m_hasConflicts = true;
  view.rows.resize(2);
  EXPECT_FALSE(model.LoadFileList());
  EXPECT_TRUE(view.rows.empty());
  EXPECT_TRUE(host.lastFlashFiles.empty());
  EXPECT_TRUE(model.m_hasConflicts);

  // No file lines, RESET without a line end at the very end, option switched off.
  host.controls.m_resetAfterDownload = true;
  dir.Write("panel.inf", "[Version]\nClass=Firmware\nReset= Enable");
  ASSERT_TRUE(model.LoadFileList());
  EXPECT_TRUE(model.m_fileEntries.empty());
  EXPECT_FALSE(host.fields.m_resetAfterDownload);
  EXPECT_EQ(host.progress.front(), "reset 0");
  EXPECT_FALSE(host.modeDisplays.back().flashEnabled);

  // Without a RESET line the option keeps its state; a file line without a line end counts;
  // the list-time name keeps commas, so "a.hex, b.hex" is listed and missing.
  host.controls.m_resetAfterDownload = true;
  dir.Write("panel.inf", "[DownloadFiles]\nFile=a.hex, b.hex");
  ASSERT_TRUE(model.LoadFileList());
  EXPECT_TRUE(host.fields.m_resetAfterDownload);
  ASSERT_EQ(model.m_fileEntries.size(), 1u);
  EXPECT_EQ(model.m_fileEntries[0]->fileName, "a.hex, b.hex");
  EXPECT_TRUE(model.m_fileEntries[0]->missing);
  EXPECT_EQ(view.rows.at(0).icon, FS_MISSING);
}

// Conflicts between ranges: each case lists files as (start, bytes) and the conflict marks.
TEST_F(FileListTest, Conflicts) {
  // Built from explicit segments so the touching and nested cases are exact.
  const struct {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> ranges;  // start, length
    std::vector<bool> marks;
  } exact[] = {
      {"disjoint", {{0x00000, 0x100}, {0x10000, 0x100}}, {false, false}},
      {"touching", {{0x00000, 0x10000}, {0x10000, 0x10000}}, {true, true}},
      {"inner only", {{0x00000, 0x30000}, {0x10000, 0x100}}, {false, true}},
      {"overlap", {{0x00000, 0x10010}, {0x10000, 0x100}}, {true, true}},
      {"same file twice", {{0x10000, 64}, {0x10000, 64}}, {true, true}},
      {"negative start", {{-65536, 0x100}, {0, 0x10}}, {false, false}},
  };
  for (const auto& c : exact) {
    model.ClearFileList();
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      model.AddFileEntry(dir.Dir(), "missing" + std::to_string(i) + ".hex", false, false);
      CFlashFileEntry& e = *model.m_fileEntries.back();
      e.missing = false;
      auto s = std::make_unique<CFlashSegment>();
      s->start = c.ranges[i].first;
      s->length = c.ranges[i].second;
      e.segments.push_back(std::move(s));
    }
    model.PopulateFileList();
    bool any = false;
    for (size_t i = 0; i < c.marks.size(); ++i) {
      EXPECT_EQ(model.m_fileEntries[i]->conflict, c.marks[i]) << c.what << " #" << i;
      EXPECT_EQ(view.rows.at(i).icon, c.marks[i] ? FS_CONFLICT : FS_FLASH) << c.what;
      any = any || c.marks[i];
    }
    EXPECT_EQ(model.m_hasConflicts, any) << c.what;
  }
}

// The rule itself, one direction at a time (the list and the flight plan both ask it).
TEST(SegmentOverlapsOrTouchesTest, BoundsIncludedAndOneSided) {
  const struct {
    const char* what;
    int32_t qStart, qLength, sStart, sLength;
    bool meets;
  } cases[] = {
      {"q ends where s starts", 0x0000, 0x100, 0x100, 0x100, true},
      {"q starts where s ends", 0x100, 0x100, 0x0000, 0x100, true},
      {"one byte short of touching", 0x0000, 0x0FF, 0x100, 0x100, false},
      {"one byte past s's end", 0x101, 0x100, 0x0000, 0x100, false},
      {"q inside s", 0x140, 0x10, 0x100, 0x100, true},
      {"q holds s inside", 0x000, 0x400, 0x100, 0x100, false},
      {"same range", 0x100, 0x100, 0x100, 0x100, true},
      {"empty q inside s", 0x180, 0, 0x100, 0x100, true},
      {"empty q at s's end", 0x200, 0, 0x100, 0x100, true},
      {"empty q beyond s", 0x201, 0, 0x100, 0x100, false},
      {"q against an empty s it holds", 0x100, 0x100, 0x180, 0, false},
      {"q against an empty s at its start", 0x100, 0x100, 0x100, 0, true},
      // Wrapped to 32 bits, q's end would fall at -7FFFFF00h, inside s.
      {"end past 2 GiB does not wrap", 0x7FFFFF00, 0x200, INT32_MIN, 0x200, false},
      {"end past 2 GiB meets s there", 0x7FFFFF00, 0x100, 0x7FFFFFF0, 0x100, true},
  };
  for (const auto& c : cases) {
    CFlashSegment q;
    q.start = c.qStart;
    q.length = c.qLength;
    CFlashSegment s;
    s.start = c.sStart;
    s.length = c.sLength;
    EXPECT_EQ(SegmentOverlapsOrTouches(q, s), c.meets) << c.what;
  }
}

TEST_F(FileListTest, SameFileListedTwiceConflictsAndTogglesTheFirstEntry) {
  dir.Write("panel.inf", "File=fw.hex\nVerifyFile=fw.hex\n");
  dir.Write("fw.hex", ":020000040001F9\n" + Data(16));
  ASSERT_TRUE(model.LoadFileList());
  ASSERT_EQ(view.rows.size(), 2u);
  EXPECT_EQ(view.rows[0].icon, FS_CONFLICT);
  EXPECT_EQ(view.rows[1].icon, FS_CONFLICT);
  EXPECT_TRUE(model.m_hasConflicts);

  EXPECT_EQ(model.OnRowDoubleClick(1), 0);
  EXPECT_FALSE(model.m_fileEntries[0]->enabled) << "the first entry with the name";
  EXPECT_TRUE(model.m_fileEntries[1]->enabled);
  EXPECT_EQ(view.rows[1].icon, FS_SKIPPED) << "the clicked row shows the first entry's state";
  EXPECT_EQ(view.rows[0].icon, FS_CONFLICT) << "other rows wait for the next refresh";
  EXPECT_EQ(host.fields.m_fileStatusText, "This file conflicts with another file.")
      << "row 1 carries the second entry";
  EXPECT_EQ(host.flashButtonEnables, std::vector<bool>{true});
}

TEST_F(FileListTest, ModesClicksAndButton) {
  dir.Write("panel.inf",
            "File=a.hex\nVerifyFile=v.hex\nExecuteFile=x.txt\nExecuteFile=run.hex\n");
  for (const char* n : {"a.hex", "v.hex", "x.txt", "run.hex"}) dir.Write(n, "");
  ASSERT_TRUE(model.LoadFileList());
  ASSERT_EQ(view.rows.size(), 4u);

  // Icons in each mode: rows a.hex, v.hex, x.txt, run.hex.
  const struct {
    int mode;
    const char* caption;
    int icons[4];
  } modes[] = {
      {MODE_VERIFY, "Verify", {FS_VERIFY, FS_VERIFY, FS_VERIFY, FS_EXECUTE}},
      {MODE_ERASE, "Erase", {FS_ERASE, FS_VERIFY, FS_ERASE, FS_EXECUTE}},
      {MODE_FLASH, "Flash", {FS_FLASH, FS_VERIFY, FS_FLASH, FS_EXECUTE}},
  };
  for (const auto& m : modes) {
    host.controls.m_mode = m.mode;
    model.OnModeChanged();
    EXPECT_EQ(host.fields.m_verifyOnly, m.mode == MODE_VERIFY);
    EXPECT_EQ(host.fields.m_eraseMode, m.mode == MODE_ERASE);
    EXPECT_EQ(host.modeDisplays.back().flashCaption, m.caption);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(view.rows[i].icon, m.icons[i]) << m.caption << i;
  }

  // Click shows the row's sentence; out of range empties it.
  model.OnRowClick(2);
  EXPECT_EQ(host.controls.m_fileStatusText, "This file will be flashed.");
  model.OnRowClick(7);
  EXPECT_EQ(host.controls.m_fileStatusText, "");

  // Excluding every file disables the button; Erase mode enables it again.
  for (int row = 0; row < 4; ++row) model.OnRowDoubleClick(row);
  EXPECT_EQ(host.flashButtonEnables.back(), false);
  EXPECT_EQ(host.fields.m_fileStatusText, "This file will not be downloaded.");
  host.controls.m_mode = MODE_ERASE;
  model.OnModeChanged();
  EXPECT_TRUE(host.modeDisplays.back().flashEnabled);
  host.controls.m_mode = MODE_FLASH;
  model.OnModeChanged();
  EXPECT_FALSE(host.modeDisplays.back().flashEnabled);

  // Double-click on empty space toggles nothing and empties the sentence.
  model.OnRowDoubleClick(-1);
  for (const auto& e : model.m_fileEntries) EXPECT_FALSE(e->enabled);
  EXPECT_EQ(host.fields.m_fileStatusText, "");

  // The selected row's sentence follows the mode; continuous mode swaps the two options.
  view.rows[0].selected = true;
  host.controls.m_continuous = true;
  model.OnModeChanged();
  EXPECT_EQ(host.fields.m_fileStatusText, "This file will not be downloaded.");
  EXPECT_TRUE(host.modeDisplays.back().resetTimeEnabled);
  EXPECT_FALSE(host.modeDisplays.back().notifyEnabled);
}

TEST_F(FileListTest, DoubleClickOnEmptySpaceIgnoresAnEmptyName) {
  dir.Write("panel.inf", "File=\nFile=a.hex\n");
  dir.Write("a.hex", "x");
  ASSERT_TRUE(model.LoadFileList());
  ASSERT_EQ(model.m_fileEntries.size(), 2u);
  model.OnRowDoubleClick(-1);
  EXPECT_TRUE(model.m_fileEntries[0]->enabled);
  EXPECT_EQ(host.flashButtonEnables, std::vector<bool>{true});
}

TEST_F(FileListTest, SortingByColumn) {
  const struct {
    const char* name;
    int32_t start, length;  // length < 0: no range
  } files[] = {
      {"b.hex", 0x20000, 0x100}, {"c.hex", 0x10000, 0x400}, {"a.hex", 0x30000, 0x10},
      {"d.txt", 0, -1},
  };
  for (const auto& f : files) {
    model.AddFileEntry(dir.Dir(), f.name, false, false);
    if (f.length >= 0) {
      auto s = std::make_unique<CFlashSegment>();
      s->start = f.start;
      s->length = f.length;
      model.m_fileEntries.back()->segments.push_back(std::move(s));
    }
  }
  model.PopulateFileList();
  using N = std::vector<std::string>;
  const struct {
    int column;
    N first;   // after the first click: descending
    N second;  // after the second click: ascending
  } cases[] = {
      {0, N{"d.txt", "c.hex", "b.hex", "a.hex"}, N{"a.hex", "b.hex", "c.hex", "d.txt"}},
      {1, N{"d.txt", "a.hex", "b.hex", "c.hex"}, N{"c.hex", "b.hex", "a.hex", "d.txt"}},
      {2, N{"a.hex", "b.hex", "c.hex", "d.txt"}, N{"d.txt", "c.hex", "b.hex", "a.hex"}},
      {3, N{"c.hex", "b.hex", "a.hex", "d.txt"}, N{"d.txt", "a.hex", "b.hex", "c.hex"}},
  };
  for (const auto& c : cases) {
    model.OnColumnClick(c.column);
    EXPECT_EQ(view.Names(), c.first) << "column " << c.column;
    model.OnColumnClick(c.column);
    EXPECT_EQ(view.Names(), c.second) << "column " << c.column;
  }
  // The directions survive a reload; the entries keep their order.
  model.OnColumnClick(0);
  EXPECT_TRUE(model.m_sortReversed[0]);
  EXPECT_EQ(model.m_fileEntries[0]->fileName, "b.hex");
  EXPECT_EQ(CFileListModel::CompareEntries(1, model.m_fileEntries[0].get(),
                                           model.m_fileEntries[0].get()), 0);
}

}  // namespace
