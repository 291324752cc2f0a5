/*
 * Picks the help to open by trying three help-file places in order, falls back to the page beside
 * the program, and words the box shown when that page fails to open.
 */
#include "brennix/app/help_choice.h"

namespace {

// ShellExecute's failure results that call for their own reason (the values are the system's).
constexpr long long kFileNotFound = 2;     // ERROR_FILE_NOT_FOUND
constexpr long long kPathNotFound = 3;     // ERROR_PATH_NOT_FOUND
constexpr long long kAssocIncomplete = 27; // SE_ERR_ASSOCINCOMPLETE
constexpr long long kNoAssoc = 31;         // SE_ERR_NOASSOC

}  // namespace

// Example: with only the third place present, the first two searches fail and {HT_VIEWER,
// "BrennixUtilityHelp.hlp"} comes back unchanged, still relative to the current folder.
CHelpTarget ChooseHelpTarget(const std::string& programDir, const HelpFileSearch& fileFound) {
  const std::string places[] = {
      programDir + "..\\..\\Common\\Help\\" + kHelpFileName,
      std::string("..\\..\\bin\\") + kHelpFileName,
      kHelpFileName,
  };
  for (const std::string& place : places) {
    if (fileFound(place)) return {HT_VIEWER, place};
  }
  return {HT_PAGE, programDir + kHelpPageName};
}

std::string HelpPageFailureText(const std::string& pagePath, long long shellResult) {
  std::string reason;
  switch (shellResult) {
    case kFileNotFound:
    case kPathNotFound:
      reason = "The help page is missing. Install the program again, or copy the page from "
               "another installation to this place:";
      break;
    case kNoAssoc:
    case kAssocIncomplete:
      reason = "No program is set up to open web pages. Open the help page in a web browser:";
      break;
    // Any other result, such as 8, gives "Windows reported error 8."; the page path is still added
    // below.
    default:
      reason = "Windows reported error " + std::to_string(shellResult) +
               ". Open the help page in a web browser:";
      break;
  }
  return "The help could not be opened.\n\n" + reason + "\n\n" + pagePath;
}
