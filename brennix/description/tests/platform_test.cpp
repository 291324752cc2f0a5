// The platform seam: case rules (ANSI code page on Windows, ASCII natively), current folder and
// file search.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brennix/description/description_platform.h"
#include "brennix/description/tests/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

TEST(DescriptionPlatform, AsciiCaseRules) {
  EXPECT_EQ(TextUpper("qvSDK.inf_09[]"), "QVSDK.INF_09[]");
  EXPECT_EQ(TextLower("Panel.TXT"), "panel.txt");
  EXPECT_TRUE(TextEqualNoCase("DownloadFiles", "DOWNLOADFILES"));
  EXPECT_TRUE(TextEqualNoCase("", ""));
  EXPECT_FALSE(TextEqualNoCase("File", "Files"));
  EXPECT_FALSE(TextEqualNoCase("File", "Fil"));
  EXPECT_FALSE(TextEqualNoCase("co-op", "coop"));
  EXPECT_FALSE(TextEqualNoCase("a\xAD" "b", "ab")) << "a soft hyphen is still a character";
}

TEST(DescriptionPlatform, NonAsciiLettersFollowTheCodePage) {
#ifdef _WIN32
  if (GetACP() != 1252) GTEST_SKIP() << "needs the Western European ANSI code page";
  EXPECT_EQ(TextUpper("caf\xE9.inf"), "CAF\xC9.INF");
  EXPECT_EQ(TextLower("\xC4" "BC"), "\xE4" "bc");
  EXPECT_TRUE(TextEqualNoCase("Gr\xFC\xDF.hex", "GR\xDC\xDF.HEX"));
#else
  // Natively only ASCII letters change case.
  EXPECT_EQ(TextUpper("caf\xE9"), "CAF\xE9");
  EXPECT_FALSE(TextEqualNoCase("\xE9", "\xC9"));
#endif
}

TEST(DescriptionPlatform, FoldersAndSearch) {
  CScratchFolder dir;
  dir.Write("a.inf", "x");
  dir.Write("B.INF", "x");
  dir.Write("c.hex", "x");
  dir.MakeFolder("d.inf");
  std::vector<std::string> names = FindFileNames(dir.Dir() + "*.inf");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B.INF", "a.inf"}));
  EXPECT_TRUE(FindFileNames(dir.Dir() + "none" + dir.Dir().back() + "*.inf").empty());

  EXPECT_FALSE(ChangeCurrentFolder(dir.Dir() + "none"));
  ASSERT_TRUE(ChangeCurrentFolder(dir.Dir()));
  names = FindFileNames("*.hex");
  EXPECT_EQ(names, std::vector<std::string>{"c.hex"}) << "a bare pattern searches the current folder";
}

#ifndef _WIN32
// A kit made on Windows, copied to a case-sensitive file system: its names are found as Windows
// finds them, from the kit's folder (the first column's folder is `kit/`).
TEST(DescriptionPlatform, FindsAKitsFilesAsWindowsDoes) {
  CScratchFolder dir;
  dir.MakeFolder("kit");
  dir.MakeFolder("kit/Sub");
  dir.MakeFolder("kit/twice");
  dir.MakeFolder("common");
  dir.Write("kit/Main.hex", "m");
  dir.Write("kit/FLASHER.HEX", "f");
  dir.Write("kit/Sub/App.Hex", "a");
  dir.Write("kit/twice/app.hex", "1");
  dir.Write("kit/twice/App.hex", "2");
  dir.Write("common/Boot.hex", "b");
  dir.Write("kit/caf\xC3\xA9.hex", "c");         // café.hex as Linux spells it (UTF-8)
  dir.Write("kit/back\\slash.hex", "s");         // a Linux name that holds a backslash
  // Names beyond ASCII: Windows ignores the case of every letter it folds, one letter for one.
  dir.Write("kit/Fr\xC3\xA4s.hex", "r");                               // Fräs.hex
  dir.MakeFolder("kit/\xC3\xBC" "ber");                                 // über/
  dir.Write("kit/\xC3\xBC" "ber/Data.hex", "u");
  dir.Write("kit/\xCF\x83\xCF\x86.hex", "g");                          // σφ.hex
  dir.Write("kit/\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.hex", "y");  // данные.hex
  dir.Write("kit/stra\xC3\x9F" "e.hex", "z");                           // straße.hex
  dir.MakeFolder("kit/both");
  dir.Write("kit/both/fr\xC3\xA4s.hex", "1");                           // fräs.hex
  dir.Write("kit/both/FR\xC3\x84S.hex", "2");                           // FRÄS.hex
  const std::string kit = dir.Dir() + "kit/";
  const struct {
    const char* name;      // as the description writes it
    const char* disk;      // where it is found, below dir; null: not found
    bool ambiguous;
  } cases[] = {
      {"Main.hex", "kit/Main.hex", false},
      {"main.hex", "kit/Main.hex", false},
      {"MAIN.HEX", "kit/Main.hex", false},
      {"flasher.hex", "kit/FLASHER.HEX", false},
      {"sub\\app.hex", "kit/Sub/App.Hex", false},
      {"SUB\\App.Hex", "kit/Sub/App.Hex", false},
      {"sub/APP.hex", "kit/Sub/App.Hex", false},
      {".\\Sub\\.\\app.hex", "kit/Sub/App.Hex", false},
      {"..\\common\\boot.hex", "kit/../common/Boot.hex", false},
      {"Sub\\..\\main.hex", "kit/Sub/../Main.hex", false},
      {"twice\\app.hex", nullptr, true},
      {"twice\\APP.HEX", nullptr, true},
      {"twice/app.hex", nullptr, true},  // spelt exactly, but the lower-cased list would agree
      {"caf\xE9.hex", "kit/caf\xC3\xA9.hex", false},   // written in Windows-1252
      {"CAF\xC3\xA9.HEX", "kit/caf\xC3\xA9.hex", false},
      {"back\\slash.hex", "kit/back\\slash.hex", false},  // as written comes first
      {"FR\xC3\x84S.HEX", "kit/Fr\xC3\xA4s.hex", false},  // FRÄS.HEX in UTF-8
      {"FR\xC4S.HEX", "kit/Fr\xC3\xA4s.hex", false},      // FRÄS.HEX in Windows-1252
      {"fr\xC3\xA4s.hex", "kit/Fr\xC3\xA4s.hex", false},  // as the list lower-cases it
      {"\xC3\x9C" "BER\\DATA.HEX", "kit/\xC3\xBC" "ber/Data.hex", false},  // ÜBER\DATA.HEX
      {"\xDC" "BER/data.hex", "kit/\xC3\xBC" "ber/Data.hex", false},  // the same in Windows-1252
      {"\xCE\xA3\xCE\xA6.HEX", "kit/\xCF\x83\xCF\x86.hex", false},  // ΣΦ.HEX
      {"\xD0\x94\xD0\x90\xD0\x9D\xD0\x9D\xD0\xAB\xD0\x95.HEX",  // ДАННЫЕ.HEX
       "kit/\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.hex", false},
      {"STRA\xC3\x9F" "E.HEX", "kit/stra\xC3\x9F" "e.hex", false},  // STRAßE.HEX
      {"STRASSE.HEX", nullptr, false},  // ß stays ß: only full folding makes it "ss"
      {"both\\Fr\xC3\xA4s.hex", nullptr, true},  // fräs.hex and FRÄS.hex are one on Windows
      {"both\\fr\xC3\xA4s.hex", nullptr, true},  // even spelt as one of them
      {"nothere.hex", nullptr, false},
      {"sub\\nothere.hex", nullptr, false},
      {"nothere\\app.hex", nullptr, false},
      {"Sub\\", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CKitFileLookup found = FindKitFile(kit, c.name);
    EXPECT_EQ(found.found, c.disk != nullptr);
    if (c.disk) {
      EXPECT_EQ(found.path, dir.Dir() + c.disk);
    }
    EXPECT_EQ(found.problem.empty(), !c.ambiguous) << found.problem;
  }
  const CKitFileLookup twice = FindKitFile(kit, "twice\\app.hex");
  EXPECT_EQ(twice.problem, "The folder " + kit + "twice/ holds App.hex and app.hex, which differ "
                           "only in case and are one name on Windows; rename or remove all but "
                           "one of them.");
  EXPECT_EQ(FindKitFile(kit, "both\\FR\xC4S.HEX").problem,
            "The folder " + kit + "both/ holds FR\xC3\x84S.hex and fr\xC3\xA4s.hex, which differ "
            "only in case and are one name on Windows; rename or remove all but one of them.");

  // A name that starts at a root stays absolute, with either separator, when it is opened on
  // its own (the run's reading, in the kit's folder); joined to a folder (the list's reading)
  // it stays inside it, as a doubled separator does on Windows.
  std::string windowsRooted = dir.Dir() + "common/BOOT.hex";
  std::replace(windowsRooted.begin(), windowsRooted.end(), '/', '\\');
  for (const std::string& rooted : {dir.Dir() + "COMMON/boot.HEX", windowsRooted}) {
    SCOPED_TRACE(rooted);
    const CKitFileLookup alone = FindKitFile(std::string(), rooted);
    EXPECT_TRUE(alone.found);
    EXPECT_EQ(alone.path, dir.Dir() + "common/Boot.hex");
    EXPECT_FALSE(FindKitFile(kit, rooted).found);
  }
  EXPECT_EQ(FindKitFile(kit, "\\Sub\\app.hex").path, kit + "Sub/App.Hex");

  // The current folder, when the kit gives none.
  ASSERT_TRUE(ChangeCurrentFolder(kit));
  const CKitFileLookup here = FindKitFile(std::string(), "SUB\\app.HEX");
  EXPECT_TRUE(here.found);
  EXPECT_EQ(here.path, "Sub/App.Hex");
}
#endif

}  // namespace
