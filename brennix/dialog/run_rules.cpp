/*
 * Small rules of a flash run, kept apart from the window: the percent of an item sent, the text of
 * a run error, whether the link is reopened before an item, and whether a result line reports a
 * failure.
 */
#include "brennix/dialog/run_rules.h"

#include <cstdint>

namespace {
constexpr char kFlasherFile[] = "FLASHER.HEX";
}  // namespace

int RunPercent(int sent, int total) {
  if (total <= 0) return 0;
  // The product is taken in 64 bits so sent * 100 cannot overflow an int; 300 of 1200 bytes gives
  // 25.
  return static_cast<int>((static_cast<int64_t>(sent) * 100 / total) & 0xFFFF);
}

std::string RunErrorText(const std::string& text, const std::string& targetText,
                         const std::string& fileName) {
  const std::string& shown = text.empty() ? targetText : text;
  std::string message = shown.empty() ? std::string("An unknown error occured.")
                                      : "The following error occured:\n\n" + shown + ".";
  if (!fileName.empty()) message += "\n\nFile being downloaded:" + fileName;
  return message + "\n\nFlash download operation aborted.";
}

bool ReopenLinkFor(int itemsStartedBefore, const std::string& previousName,
                   const std::string& currentName) {
  // True for the run's first item, and on either side of the flasher file.
  return itemsStartedBefore == 0 || previousName == kFlasherFile || currentName == kFlasherFile;
}

bool ResultLineFailed(const std::string& line) {
  // An empty line never counts as failed; any other fails unless it contains "success".
  return !line.empty() && line.find("success") == std::string::npos;
}
