// The flash-time reader's download list: flags, kinds, checks of the named files, the whole
// build against files on disk, and the listing of a folder's descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "brennix/description/download_list.h"
#include "brennix/description/tests/test_support.h"

namespace {

struct ModeCase {
  const char* name;
  bool verifyOnly;
  bool eraseMode;
};
const ModeCase kModes[] = {{"Flash", false, false}, {"Verify", true, false}, {"Erase", false, true}};

// Checks every key in every mode against each of four base flag values, expecting m OR the row's
// bits. For example, "VerifyFile" in Flash mode with m=0x01 gives 0x01|0x14 = 0x15. The "file" and
// "VERIFYFILE" rows show keys match ignoring case, and unknown keys add nothing.
TEST(DownloadFlags, TableForTheThreeModes) {
  // Rows: key; columns: Flash, Verify, Erase, as added to the base flags m.
  const struct {
    const char* key;
    uint8_t add[3];
  } rows[] = {
      {"File", {0x04, 0x14, 0x24}},
      {"VerifyFile", {0x14, 0x14, 0x24}},
      {"ResetFile", {0x0C, 0x0C, 0x0C}},
      {"ExecuteFile", {0x00, 0x00, 0x00}},
      {"Other", {0x00, 0x00, 0x00}},
      {"file", {0x04, 0x14, 0x24}},
      {"VERIFYFILE", {0x14, 0x14, 0x24}},
  };
  // These four values are every combination of the two base bits, 0x01 and 0x02, that the Version
  // section can set (see DescriptionRules).
  for (uint8_t m : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x03}}) {
    for (const auto& row : rows) {
      for (int mode = 0; mode < 3; ++mode) {
        EXPECT_EQ(DownloadItemFlags(row.key, m, kModes[mode].verifyOnly, kModes[mode].eraseMode),
                  m | row.add[mode])
            << row.key << " in " << kModes[mode].name << " mode, m=" << int(m);
      }
    }
  }
}

// Only a case-insensitive ".txt" as the exact last four characters gives DLK_HEX_TEXT. ".TxT"
// counts, but a trailing blank, ".text" or a name shorter than four characters gives
// DLK_INTEL_HEX.
TEST(DownloadFlags, KindFollowsTheLastFourCharacters) {
  const struct {
    const char* name;
    uint32_t kind;
  } cases[] = {
      {"x.txt", DLK_HEX_TEXT}, {"Panel.TXT", DLK_HEX_TEXT}, {".TxT", DLK_HEX_TEXT},
      {"x.text", DLK_INTEL_HEX}, {"x.hex", DLK_INTEL_HEX},  {"txt", DLK_INTEL_HEX},
      {"", DLK_INTEL_HEX},     {"x.txt ", DLK_INTEL_HEX},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadItemKind(c.name), c.kind) << c.name;
}

// Builds the list from description text with every file accepted.
struct Built {
  // ok is true only when ReadVersion and then ReadDownloadFiles succeed; items and baseFlags are
  // copied from the builder even on failure.
  bool ok;
  std::vector<CDownloadItem> items;
  uint8_t baseFlags;
};
// ReadDownloadFiles is skipped when ReadVersion fails. The check accepts every name, so only the
// description can make the build fail. When given, checked records each name passed to the check,
// in order.
Built BuildFromText(const std::string& text, const CDownloadOptions& options,
                    std::vector<std::string>* checked = nullptr) {
  CDownloadListBuilder b;
  b.m_description.LoadText(text);
  bool ok = b.ReadVersion();
  if (ok) {
    ok = b.ReadDownloadFiles(options, [checked](const std::string& name) {
      if (checked) checked->push_back(name);
      return true;
    });
  }
  return {ok, b.m_downloadItems, b.m_baseFlags};
}

// Renders each item as "name:kind/flags", with flags as two upper-case hex digits and a space
// after each item, so an empty list gives "". For example, kind 1 with flags 0x0C gives
// "r.hex:1/0C ".
std::string Describe(const std::vector<CDownloadItem>& items) {
  std::string s;
  char buf[16];
  for (const auto& i : items) {
    std::snprintf(buf, sizeof buf, "%u/%02X", static_cast<unsigned>(i.kind), i.flags);
    s += i.fileName + ":" + buf + " ";
  }
  return s;
}

// The reset option adds 0x08 to the last item only, while a ResetFile line carries 0x0C in every
// mode. For example, Verify mode with reset gives b.hex 0x14|0x08 = 0x1C.
TEST(DownloadList, ResetOptionMarksOnlyTheLastItem) {
  const std::string text =
      "[Version]\nClass=Firmware\n[DownloadFiles]\nFile=a.hex\nResetFile=r.hex\nFile=b.hex\n";
  const struct {
    int mode;
    bool reset;
    const char* expected;
  } cases[] = {
      {0, false, "a.hex:1/04 r.hex:1/0C b.hex:1/04 "},
      {0, true, "a.hex:1/04 r.hex:1/0C b.hex:1/0C "},
      {1, false, "a.hex:1/14 r.hex:1/0C b.hex:1/14 "},
      {1, true, "a.hex:1/14 r.hex:1/0C b.hex:1/1C "},
      {2, false, "a.hex:1/24 r.hex:1/0C b.hex:1/24 "},
      {2, true, "a.hex:1/24 r.hex:1/0C b.hex:1/2C "},
  };
  for (const auto& c : cases) {
    const Built b = BuildFromText(
        text, CDownloadOptions{kModes[c.mode].verifyOnly, kModes[c.mode].eraseMode, c.reset});
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(Describe(b.items), c.expected) << kModes[c.mode].name << " reset=" << c.reset;
  }
}

TEST(DownloadList, ExampleDescriptionLineByLine) {
  std::vector<std::string> checked;
  // Reset is on, so the last item is expected to get 0x08.
  const Built b = BuildFromText(kExampleDescription, CDownloadOptions{false, false, true}, &checked);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.baseFlags, 0x03);
  // The base flags are 0x03 and run.hex gets nothing more. Panel.TXT is kind 2 because it ends in
  // ".TXT", and its 0x0F includes the reset bit as the last item.
  EXPECT_EQ(Describe(b.items), "run.hex:1/03 main.hex:1/07 boot.hex:1/17 Panel.TXT:2/0F ");
  // Each named file is checked exactly once, in the order of the description.
  EXPECT_EQ(checked, (std::vector<std::string>{"run.hex", "main.hex", "boot.hex", "Panel.TXT"}));
  for (const auto& item : b.items) EXPECT_EQ(item.segment, 0);
}

// Version rules and the shape of DownloadFiles: (description, valid, base flags, items).
TEST(DownloadList, DescriptionRules) {
  const std::string files = "[DownloadFiles]\nFile=a.hex\n";
  const struct {
    std::string text;
    bool ok;
    uint8_t base;
    const char* items;
  } cases[] = {
      {"[Version]\nClass=Firmware\n" + files, true, 0x00, "a.hex:1/04 "},
      {"[version]\nclass=FIRMWARE\n" + files, true, 0x00, "a.hex:1/04 "},
      {"[Version]\nClass=\"Firmware\"\n" + files, true, 0x00, "a.hex:1/04 "},
      {"[Version]\nClass=Firmware,2\n" + files, false, 0, ""},
      {"[Version]\nClass=Other\n" + files, false, 0, ""},
      {"[Version]\n" + files, false, 0, ""},
      {files, false, 0, ""},
      {"[ Version ]\nClass=Firmware\n" + files, false, 0, ""},
      {"[Version]\nClass\nClass=Firmware\n" + files, false, 0, ""},
      {"[Version]\nClass=Other\nClass=Firmware\n" + files, false, 0, ""},
      {"[Version]\nClass=Firmware\nBootROMWrite=enable\n" + files, true, 0x01, "a.hex:1/05 "},
      {"[Version]\nClass=Firmware\nBootROMWrite=Enabled\n" + files, true, 0x00, "a.hex:1/04 "},
      {"[Version]\nClass=Firmware\nFlashWrite=ENABLE\n" + files, true, 0x02, "a.hex:1/06 "},
      {"[Version]\nClass=Firmware\nBootROMWrite=Enable\nBootROMWrite=Disable\n" + files, true,
       0x01, "a.hex:1/05 "},
      // DownloadFiles missing, empty, or starting with a line that is no entry line.
      {"[Version]\nClass=Firmware\n", false, 0, ""},
      {"[Version]\nClass=Firmware\n[DownloadFiles]\n", false, 0, ""},
      {"[Version]\nClass=Firmware\n[DownloadFiles]\na.hex\n", false, 0, ""},
      {"[Version]\nClass=Firmware\n[DownloadFiles]\n[Other]\nFile=a.hex\n", false, 0, ""},
      // Only the first DownloadFiles section, only up to its first line that is no entry line.
      {"[Version]\nClass=Firmware\n[DownloadFiles]\nFile=a.hex\nstray\nFile=b.hex\n", true, 0,
       "a.hex:1/04 "},
      {"[Version]\nClass=Firmware\n[DownloadFiles]\nFile=a.hex\n[DownloadFiles]\nFile=b.hex\n",
       true, 0, "a.hex:1/04 "},
      // Only the first value counts; blanks, then one quote at each end go; case stays. Blanks
      // inside the quotes stay, so the name below does not end in ".TXT".
      {"[Version]\nClass=Firmware\n[DownloadFiles]\nFile=a.hex, b.hex\n", true, 0, "a.hex:1/04 "},
      {"[Version]\nClass=Firmware\n[DownloadFiles]\nFile = \"My.Txt\"\n", true, 0, "My.Txt:2/04 "},
      {"[Version]\nClass=Firmware\n[DownloadFiles]\nFile = \" My.Txt \"\n", true, 0,
       " My.Txt :1/04 "},
  };
  // Base flags and items are compared only for valid descriptions; the table leaves them unchecked
  // when the build fails.
  for (const auto& c : cases) {
    const Built b = BuildFromText(c.text, CDownloadOptions{});
    EXPECT_EQ(b.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(b.baseFlags, c.base) << c.text;
      EXPECT_EQ(Describe(b.items), c.items) << c.text;
    }
  }
}

// The check refuses bad.hex, so the list stops there: a.hex stays and c.hex is never added.
TEST(DownloadList, RefusedFileStopsTheListKeepingEarlierItems) {
  CDownloadListBuilder b;
  b.m_description.LoadText(
      "[Version]\nClass=Firmware\n[DownloadFiles]\nFile=a.hex\nFile=bad.hex\nFile=c.hex\n");
  ASSERT_TRUE(b.ReadVersion());
  EXPECT_FALSE(b.ReadDownloadFiles(CDownloadOptions{}, [](const std::string& n) {
    return n != "bad.hex";
  }));
  EXPECT_EQ(Describe(b.m_downloadItems), "a.hex:1/04 ");
}

// An empty file and a folder both fail. With show false no box appears, and a path holding "%s%n"
// must appear in the box text unchanged.
TEST(CheckDownloadFile, TextsAndMessageBox) {
  CScratchFolder dir;
  dir.Write("full.hex", ":00000001FF\n");
  dir.Write("empty.hex", "");
  dir.MakeFolder("sub.hex");
  const struct {
    std::string path;
    bool show;
    bool ok;
    std::string box;  // empty: no box
  } cases[] = {
      {dir.Dir() + "full.hex", true, true, ""},
      {dir.Dir() + "empty.hex", true, false, "File " + dir.Dir() + "empty.hex is empty."},
      {dir.Dir() + "none.hex", true, false, "Unable to open " + dir.Dir() + "none.hex."},
      {dir.Dir() + "none.hex", false, false, ""},
      {dir.Dir() + "sub.hex", true, false, "Unable to open " + dir.Dir() + "sub.hex."},
      // The path goes into the text as it is, never as a format.
      {dir.Dir() + "%s%n.hex", true, false, "Unable to open " + dir.Dir() + "%s%n.hex."},
  };
  for (const auto& c : cases) {
    // A fresh host per case means errorBoxes holds only this case's boxes.
    CFakeHost host;
    EXPECT_EQ(CheckDownloadFile(host, c.path, c.show), c.ok) << c.path;
    EXPECT_EQ(host.errorBoxes,
              c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box})
        << c.path;
  }
}

// The whole flash-time reading against files on disk, the way a flash run starts it.
class BuildDownloadListTest : public ::testing::Test {
 protected:
  // Writes the four files that kExampleDescription names, each holding one hex record so none is
  // empty. It then points Directory at the scratch folder and the Flash File at panel.inf.
  void SetUp() override {
    for (const char* name : {"run.hex", "main.hex", "boot.hex", "Panel.TXT"}) {
      dir.Write(name, ":00000001FF\r\n");
    }
    CDescriptionFields f;
    f.m_directory = dir.Dir();
    f.m_flashFile = "panel.inf";
    host.SetBoth(f);
  }
  CScratchFolder dir;
  CFakeHost host;
  CDownloadListBuilder builder;
};

TEST_F(BuildDownloadListTest, ExampleFromItsFolder) {
  dir.Write("panel.inf", kExampleDescription);
  host.controls.m_resetAfterDownload = true;  // the check box as the user left it
  host.fields.m_verifyOnly = false;
  // Reset comes from the controls, where the user left the check box, not from the fields.
  ASSERT_TRUE(builder.BuildDownloadList(host));
  EXPECT_EQ(Describe(builder.m_downloadItems),
            "run.hex:1/03 main.hex:1/07 boot.hex:1/17 Panel.TXT:2/0F ");
  EXPECT_TRUE(host.errorBoxes.empty());
  // The controls are saved twice, once before the list and once after it.
  EXPECT_EQ(host.saves, 2) << "controls read before the list and after it";
  // Relative names were found because the Directory became the current folder.
  CDownloadListBuilder again;
  // With Directory empty, this second build finds panel.inf only because the first one made the
  // scratch folder the current folder.
  host.fields.m_directory.clear();
  host.fields.m_flashFile = "panel.inf";
  EXPECT_TRUE(again.BuildDownloadList(host)) << "the current folder stays the description's";
}

// The check box is off while the fields and the description both ask for reset, so the last item
// is expected without 0x08. That gives 0x07 where ExampleFromItsFolder has 0x0F.
TEST_F(BuildDownloadListTest, ResetBitFollowsTheCheckBoxNotTheDescription) {
  dir.Write("panel.inf", kExampleDescription);  // it says Reset=Enable
  host.controls.m_resetAfterDownload = false;
  host.fields.m_resetAfterDownload = true;
  ASSERT_TRUE(builder.BuildDownloadList(host));
  EXPECT_EQ(builder.m_downloadItems.back().flags, 0x07);
}

// The last entry line has no line end, but it is still kept, so last.hex is downloaded and, being
// last with reset on, gets 0x04|0x08 = 0x0C.
TEST_F(BuildDownloadListTest, LastLineWithoutLineEndIsDownloaded) {
  dir.Write("last.hex", "x");
  dir.Write("panel.inf",
            "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\nFile=main.hex\r\nFile=last.hex");
  host.controls.m_resetAfterDownload = true;
  ASSERT_TRUE(builder.BuildDownloadList(host));
  EXPECT_EQ(Describe(builder.m_downloadItems), "main.hex:1/04 last.hex:1/0C ");
}

// Every case must fail. Failures in the folder or description show no box, while a bad file shows
// a box naming it as written in the description, not as a full path.
TEST_F(BuildDownloadListTest, Failures) {
  dir.Write("empty.hex", "");
  const std::string head = "[Version]\nClass=Firmware\n[DownloadFiles]\nFile=main.hex\n";
  const struct {
    const char* what;
    std::string inf;      // written as panel.inf unless empty
    std::string folder;   // Directory text; "=" for the scratch folder
    std::vector<std::string> boxes;
    const char* itemsLeft;
  } cases[] = {
      {"no description", "", "=", {}, ""},
      {"folder missing", head, dir.Dir() + "nowhere/", {}, ""},
      {"invalid Class", "[Version]\nClass=Software\n", "=", {}, ""},
      {"file missing", head + "File=gone.hex\n", "=", {"Unable to open gone.hex."}, "main.hex:1/04 "},
      {"file empty", head + "File=empty.hex\n", "=", {"File empty.hex is empty."}, "main.hex:1/04 "},
  };
  // panel.inf is removed first so the "no description" case finds none; the remove simply fails
  // when the file is already gone.
  for (const auto& c : cases) {
    std::remove((dir.Dir() + "panel.inf").c_str());
    if (!c.inf.empty()) dir.Write("panel.inf", c.inf);
    host.errorBoxes.clear();
    host.fields.m_directory = c.folder == "=" ? dir.Dir() : c.folder;
    host.fields.m_flashFile = "panel.inf";
    // A stale item goes in before each build. itemsLeft shows the list is cleared before reading,
    // and that items already added stay when a later file fails.
    builder.m_downloadItems.push_back(CDownloadItem{"stale", 1, 0, 0});
    EXPECT_FALSE(builder.BuildDownloadList(host)) << c.what;
    EXPECT_EQ(host.errorBoxes, c.boxes) << c.what;
    EXPECT_EQ(Describe(builder.m_downloadItems), c.itemsLeft) << c.what;
  }
}

// An empty preferred name selects qvSDK.inf, matching ignores case, and a name not in the list
// gives -1.
TEST(ListDescriptionFiles, OrderAndMatching) {
  const struct {
    std::vector<std::string> found;
    const char* preferred;
    int index;
  } cases[] = {
      {{"b.inf", "qvSDK.inf", "a.inf"}, "", 1},  // empty: the SDK's own description
      {{"b.inf", "KVT.INF"}, "kvt.inf", 1},
      {{"b.inf", "a.inf"}, "A.INF", 1},
      {{"b.inf", "a.inf"}, "c.inf", -1},
      {{}, "a.inf", -1},
  };
  for (const auto& c : cases) {
    CFakeHost host;
    host.useFakeFiles = true;
    host.fakeFiles = c.found;
    // The box starts with "stale" to show it is emptied before the names found are added.
    host.flashFileBox = {"stale"};
    EXPECT_EQ(ListDescriptionFiles(host, "C:\\fw\\", c.preferred), c.index) << c.preferred;
    EXPECT_EQ(host.flashFileBox, c.found) << "in file-system order, as spelled";
    // The search asks for exactly one pattern: the folder as given plus "*.inf".
    EXPECT_EQ(host.patterns, std::vector<std::string>{"C:\\fw\\*.inf"});
  }
}

// Only regular files ending in ".inf" (in any case) are listed, so notes.txt and the folder
// folder.inf stay out. The index is checked by name and the box sorted afterwards, because
// file-system order varies.
TEST(ListDescriptionFiles, RealFolder) {
  CScratchFolder dir;
  dir.Write("one.inf", "x");
  dir.Write("Two.INF", "x");
  dir.Write("notes.txt", "x");
  dir.MakeFolder("folder.inf");
  CFakeHost host;
  const int index = ListDescriptionFiles(host, dir.Dir(), "TWO.inf");
  std::vector<std::string> box = host.flashFileBox;
  ASSERT_EQ(box.size(), 2u);
  ASSERT_GE(index, 0);
  EXPECT_EQ(box[static_cast<size_t>(index)], "Two.INF");
  std::sort(box.begin(), box.end());
  EXPECT_EQ(box, (std::vector<std::string>{"Two.INF", "one.inf"}));

  // A folder that does not exist gives -1 and leaves the box empty. Its path is built with the
  // separator that dir.Dir() ends in.
  EXPECT_EQ(ListDescriptionFiles(host, dir.Dir() + "nowhere" + dir.Dir().back(), "one.inf"), -1);
  EXPECT_TRUE(host.flashFileBox.empty());
}

}  // namespace
