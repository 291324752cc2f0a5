// CBrennixApp::OnHelpCommand with the system's own file searches and current folder, in a
// scratch tree: which help file it hands to the viewer, when it turns to the page beside the
// program, and what the user is told when the page cannot be opened. A recording display
// stands in for the help viewer, the browser and the message box, so nothing is started.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brennix/app/brennix_app.h"
#include "brennix/app/help.h"

namespace {

namespace fs = std::filesystem;

class CRecordingDisplay : public CHelpDisplay {
 public:
  BOOL viewerResult = TRUE;
  INT_PTR pageResult = 42;  // above 32: opened
  std::vector<std::string> viewerPaths, pagePaths, problems;
  std::vector<HWND> owners;  // of every call, in order
  int quits = 0;

  BOOL OpenViewer(HWND owner, const std::string& path) override {
    owners.push_back(owner);
    viewerPaths.push_back(path);
    return viewerResult;
  }
  void QuitViewer(HWND owner) override {
    owners.push_back(owner);
    ++quits;
  }
  INT_PTR OpenPage(HWND owner, const std::string& path) override {
    owners.push_back(owner);
    pagePaths.push_back(path);
    return pageResult;
  }
  void ShowProblem(HWND owner, const std::string& text) override {
    owners.push_back(owner);
    problems.push_back(text);
  }
};

// The scratch tree (folders relative to its root):
//   kit\tools\bin\     the program's folder
//   kit\Common\Help\   two levels above it
//   jobs\panel\7\      a working folder, whose ..\..\bin is jobs\bin\ (the fallback)
//   other\             a working folder with nothing around it
class HelpCommand : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("brx-help-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
    for (const char* folder : {"kit\\tools\\bin", "kit\\Common\\Help", "jobs\\bin",
                               "jobs\\panel\\7", "other"}) {
      fs::create_directories(root_ / folder);
    }
    char current[MAX_PATH] = {};
    ASSERT_GT(::GetCurrentDirectoryA(MAX_PATH, current), 0u);
    savedFolder_ = current;
    savedProgramDir_ = programDir;
    // Upper case, as the application object computes it from the program's path.
    programDir = Upper(Windows(root_ / "kit\\tools\\bin")) + "\\";
    app_.SetHelpDisplay(&display_);
  }

  void TearDown() override {
    ::SetCurrentDirectoryA(savedFolder_.c_str());
    programDir = savedProgramDir_;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static std::string Windows(const fs::path& path) { return path.string(); }
  static std::string Upper(std::string text) {
    if (!text.empty()) ::CharUpperBuffA(text.data(), static_cast<DWORD>(text.size()));
    return text;
  }

  void Touch(const std::string& relative) {
    std::ofstream(root_ / relative) << "help";
    ASSERT_TRUE(fs::exists(root_ / relative)) << relative;
  }
  void EnterFolder(const std::string& relative) {
    ASSERT_TRUE(::SetCurrentDirectoryA(Windows(root_ / relative).c_str())) << relative;
  }

  fs::path root_;
  std::string savedFolder_, savedProgramDir_;
  CRecordingDisplay display_;
  CBrennixApp app_;
  HWND owner_ = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x1234));  // only passed along
};

constexpr char kCommon[] = "kit\\Common\\Help\\BrennixUtilityHelp.hlp";
constexpr char kJobsBin[] = "jobs\\bin\\BrennixUtilityHelp.hlp";
constexpr char kWorkFolder[] = "jobs\\panel\\7\\BrennixUtilityHelp.hlp";
constexpr char kBesideProgram[] = "kit\\tools\\bin\\BrennixUtilityHelp.hlp";

TEST_F(HelpCommand, AsksForTheFirstPlaceThatHoldsTheFileOrThePage) {
  const std::string common = programDir + "..\\..\\Common\\Help\\BrennixUtilityHelp.hlp";
  const std::string page = programDir + "BrennixUtilityHelp.html";
  const struct {
    const char* what;
    std::vector<std::string> files;
    const char* workFolder;
    BOOL viewerResult;
    std::vector<std::string> viewerPaths, pagePaths;
  } cases[] = {
      {"two levels above the program wins over the working folder's files",
       {kCommon, kJobsBin, kWorkFolder}, "jobs\\panel\\7", TRUE, {common}, {}},
      {"two levels above the program wins from another current folder",
       {kCommon}, "other", TRUE, {common}, {}},
      {"then ..\\..\\bin of the working folder",
       {kJobsBin, kWorkFolder}, "jobs\\panel\\7", TRUE,
       {"..\\..\\bin\\BrennixUtilityHelp.hlp"}, {}},
      {"then the bare name in the working folder",
       {kWorkFolder}, "jobs\\panel\\7", TRUE, {"BrennixUtilityHelp.hlp"}, {}},
      {"the working folder's fallbacks do not count from elsewhere",
       {kJobsBin, kWorkFolder}, "other", TRUE, {}, {page}},
      {"a help file beside the program is none of the three places",
       {kBesideProgram}, "jobs\\panel\\7", TRUE, {}, {page}},
      {"no help file: the page, and no viewer is asked", {}, "jobs\\panel\\7", TRUE, {}, {page}},
      {"a viewer that cannot be asked: the page after it",
       {kCommon}, "other", FALSE, {common}, {page}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* file : {kCommon, kJobsBin, kWorkFolder, kBesideProgram}) {
      fs::remove(root_ / file);
    }
    for (const std::string& file : c.files) Touch(file);
    EnterFolder(c.workFolder);
    display_ = CRecordingDisplay();
    display_.viewerResult = c.viewerResult;

    app_.OnHelpCommand(owner_);

    EXPECT_EQ(display_.viewerPaths, c.viewerPaths);
    EXPECT_EQ(display_.pagePaths, c.pagePaths);
    EXPECT_TRUE(display_.problems.empty());
    EXPECT_EQ(display_.quits, 0);
    for (HWND owner : display_.owners) EXPECT_EQ(owner, owner_);
  }
}

TEST_F(HelpCommand, APageThatCannotBeOpenedIsReportedWithItsPlace) {
  EnterFolder("other");
  display_.pageResult = 31;  // SE_ERR_NOASSOC: no browser set up, as in a fresh Wine prefix

  app_.OnHelpCommand(owner_);

  const std::string page = programDir + "BrennixUtilityHelp.html";
  ASSERT_EQ(display_.pagePaths, std::vector<std::string>{page});
  ASSERT_EQ(display_.problems.size(), 1u);
  const std::string& text = display_.problems[0];
  EXPECT_EQ(text.rfind("The help could not be opened.", 0), 0u) << text;
  EXPECT_NE(text.find("No program is set up to open web pages."), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - page.size()), page) << text;
}

TEST_F(HelpCommand, QuitGoesToTheViewerForTheOwnerAndOpensNothing) {
  app_.QuitHelp(owner_);

  EXPECT_EQ(display_.quits, 1);
  EXPECT_EQ(display_.owners, std::vector<HWND>{owner_});
  EXPECT_TRUE(display_.viewerPaths.empty());
  EXPECT_TRUE(display_.pagePaths.empty());
}

}  // namespace
