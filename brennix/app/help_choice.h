// Where the Help button of the flash utility finds its help: the help file in the first of
// three places that holds it, or, when none does, the help page shipped beside the program.
// The old help viewer is gone from current Windows, and asking it for a missing file shows only
// an error, so the program turns to the page instead. Platform-free pure functions; any thread
// may call them.
#pragma once

#include <functional>
#include <string>

// The help file the viewer opens, and the page shipped beside the program.
constexpr char kHelpFileName[] = "BrennixUtilityHelp.hlp";
constexpr char kHelpPageName[] = "BrennixUtilityHelp.html";

enum HelpTargetKind {
  HT_VIEWER = 0,  // open path in the help viewer
  HT_PAGE = 1,    // open path, the help page, in the default browser
};

struct CHelpTarget {
  HelpTargetKind kind = HT_PAGE;
  std::string path;
};

// Tells whether a file search for path finds a file; a relative path is searched from the
// current folder (the working folder).
using HelpFileSearch = std::function<bool(const std::string& path)>;

// The help to open. programDir is the program's folder ending in a backslash. The places, in
// order: programDir + "..\..\Common\Help\BrennixUtilityHelp.hlp", then
// "..\..\bin\BrennixUtilityHelp.hlp" and "BrennixUtilityHelp.hlp", both relative to the
// current folder; the first that fileFound finds is returned, as written here, with HT_VIEWER.
// When none is found: HT_PAGE with programDir + "BrennixUtilityHelp.html" (not searched: a
// missing page is reported when it cannot be opened).
CHelpTarget ChooseHelpTarget(const std::string& programDir, const HelpFileSearch& fileFound);

// The text of the box shown when the help page could not be opened. shellResult is the
// result of the system's "open" of the page (ShellExecute, 32 or less on failure): it picks
// the reason given; the text always ends with where the page is, so the technician can open it
// by hand.
std::string HelpPageFailureText(const std::string& pagePath, long long shellResult);
