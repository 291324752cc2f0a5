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

}  // namespace
