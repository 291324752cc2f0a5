/*
 * Holds the flash run's window-free rules: an item's percentage, the error box text, when the link
 * reopens, whether a target's result line reports failure, and the verdict an ended item gives the
 * run. ItemVerdict builds on ResultLineFailed; no function keeps state.
 */
#include "brennix/production/run_rules.h"

#include <cstdint>

#include "brennix/download/download_errors.h"
#include "brennix/production/exit_codes.h"

namespace {
constexpr char kFlasherFile[] = "FLASHER.HEX";
}  // namespace

int RunPercent(int sent, int total) {
  if (total <= 0) return 0;
  // The 64-bit product keeps large images from overflowing, e.g. 30,000,000 of 40,000,000 bytes
  // gives 75.
  return static_cast<int>((static_cast<int64_t>(sent) * 100 / total) & 0xFFFF);
}

std::string RunErrorText(const std::string& text, const std::string& targetText,
                         const std::string& fileName) {
  // The caller's text wins; the target's line is used only when it is empty.
  const std::string& shown = text.empty() ? targetText : text;
  std::string message = shown.empty() ? std::string("An unknown error occured.")
                                      : "The following error occured:\n\n" + shown + ".";
  if (!fileName.empty()) message += "\n\nFile being downloaded:" + fileName;
  return message + "\n\nFlash download operation aborted.";
}

bool ReopenLinkFor(int itemsStartedBefore, const std::string& previousName,
                   const std::string& currentName) {
  // Names are compared exactly, so "flasher.hex" does not match; any item after the first reopens
  // only next to the flasher item.
  return itemsStartedBefore == 0 || previousName == kFlasherFile || currentName == kFlasherFile;
}

std::string LostPortText(const std::string& portFailedText, const std::string& detail) {
  return portFailedText + " (" + (detail.empty() ? std::string("the port gave no reason") : detail) +
         ")";
}

bool ResultLineFailed(const std::string& line) {
  // The search is case-sensitive: "SUCCESS" alone counts as a failure.
  return !line.empty() && line.find("success") == std::string::npos;
}

// The cases are checked in order, so a lost port wins over a failed transfer, and a finished item
// whose line is empty or holds "success" keeps exit code 0.
CItemVerdict ItemVerdict(bool finished, int jobError, const std::string& targetText) {
  CItemVerdict verdict;
  if (!finished && (jobError == DJE_PORT_FAILED || jobError == DJE_NO_ANSWER)) {
    // Nothing more can reach this target on this run: the next item would fail the same way.
    verdict.exitCode = jobError == DJE_PORT_FAILED ? EXIT_PORT_LOST : EXIT_NO_ANSWER;
    verdict.ownText = true;
    verdict.runGoesOn = false;
  } else if (!finished) {
    verdict.exitCode = EXIT_TRANSFER_FAILED;
  } else if (ResultLineFailed(targetText)) {
    verdict.exitCode = EXIT_TARGET_REFUSED;
  }
  return verdict;
}
