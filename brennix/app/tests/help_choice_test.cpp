// The Help button's choice between the help file's three places and the help page, over a
// small model of a file system with a current folder (relative paths resolve against it).
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "brennix/app/help_choice.h"

namespace {

// Absolute Windows path of `path` seen from `currentFolder` (ending in a backslash), with "."
// and ".." resolved and the letters upper-cased, as the file system compares them.
std::string Resolve(const std::string& currentFolder, const std::string& path) {
  const bool absolute = path.size() > 1 && path[1] == ':';
  const std::string full = absolute ? path : currentFolder + path;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find('\\', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (parts.size() > 1) parts.pop_back();  // never above the drive
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "\\") + part;
  for (char& c : joined) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return joined;
}

constexpr char kProgramDir[] = "C:\\KIT\\TOOLS\\BIN\\";  // upper case, as the program keeps it
constexpr char kCommonHelp[] = "C:\\KIT\\Common\\Help\\BrennixUtilityHelp.hlp";
// The working folder is D:\jobs\panel\7\; its ..\..\ is D:\jobs\.
constexpr char kWorkBinHelp[] = "D:\\jobs\\bin\\BrennixUtilityHelp.hlp";
constexpr char kWorkHelp[] = "D:\\jobs\\panel\\7\\BrennixUtilityHelp.hlp";
constexpr char kOtherWorkHelp[] = "E:\\BrennixUtilityHelp.hlp";

TEST(HelpChoice, PlacesInOrderThenThePage) {
  const std::string commonPath =
      std::string(kProgramDir) + "..\\..\\Common\\Help\\BrennixUtilityHelp.hlp";
  const std::string page = std::string(kProgramDir) + "BrennixUtilityHelp.html";
  const struct {
    const char* what;
    std::vector<std::string> files;
    const char* currentFolder;
    HelpTargetKind kind;
    std::string path;
  } cases[] = {
      {"two levels above the program wins over the working folder's files",
       {kCommonHelp, kWorkBinHelp, kWorkHelp}, "D:\\jobs\\panel\\7\\", HT_VIEWER, commonPath},
      {"two levels above the program wins from any current folder",
       {kCommonHelp, kOtherWorkHelp}, "E:\\", HT_VIEWER, commonPath},
      {"two levels above the program wins from the program's own folder",
       {kCommonHelp}, kProgramDir, HT_VIEWER, commonPath},
      {"then ..\\..\\bin of the working folder",
       {kWorkBinHelp, kWorkHelp}, "D:\\jobs\\panel\\7\\", HT_VIEWER,
       "..\\..\\bin\\BrennixUtilityHelp.hlp"},
      {"then the bare name in the working folder",
       {kWorkHelp}, "D:\\jobs\\panel\\7\\", HT_VIEWER, "BrennixUtilityHelp.hlp"},
      {"the fallbacks follow the working folder, not the program",
       {kWorkBinHelp, kWorkHelp}, "E:\\", HT_PAGE, page},
      {"the file beside the program is none of the three places",
       {"C:\\KIT\\TOOLS\\BIN\\BrennixUtilityHelp.hlp"}, "D:\\jobs\\panel\\7\\", HT_PAGE, page},
      {"no help file anywhere: the page beside the program",
       {}, "D:\\jobs\\panel\\7\\", HT_PAGE, page},
  };
  for (const auto& c : cases) {
    std::set<std::string> files;
    for (const std::string& f : c.files) files.insert(Resolve("", f));
    std::vector<std::string> asked;
    const CHelpTarget target = ChooseHelpTarget(kProgramDir, [&](const std::string& path) {
      asked.push_back(path);
      return files.count(Resolve(c.currentFolder, path)) > 0;
    });
    EXPECT_EQ(target.kind, c.kind) << c.what;
    EXPECT_EQ(target.path, c.path) << c.what;
    // The page is opened without a search; every place before the chosen one was searched.
    EXPECT_LE(asked.size(), 3u) << c.what;
    if (c.kind == HT_PAGE) {
      EXPECT_EQ(asked.size(), 3u) << c.what;
    }
  }
}

TEST(HelpChoice, FailureTextSaysWhyAndWhereThePageIs) {
  const std::string page = "C:\\KIT\\TOOLS\\BIN\\BrennixUtilityHelp.html";
  const struct {
    long long result;
    const char* reason;
  } cases[] = {
      {31, "No program is set up to open web pages."},
      {27, "No program is set up to open web pages."},
      {2, "The help page is missing."},
      {3, "The help page is missing."},
      {5, "Windows reported error 5."},
      {0, "Windows reported error 0."},
  };
  for (const auto& c : cases) {
    const std::string text = HelpPageFailureText(page, c.result);
    EXPECT_EQ(text.rfind("The help could not be opened.\n\n", 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.result << ": " << text;
    EXPECT_EQ(text.substr(text.size() - page.size()), page) << text;
  }
}

}  // namespace
