// The rules of the flash run that need no window: the percentage of an item, the text of the
// run error box, when the link is reopened, and what counts as a failed result line.
// Platform-free pure functions; any thread may call them.
#pragma once

#include <string>

// Percent of an item's image acknowledged: sent * 100 / total, truncated, kept to its low 16
// bits as the progress bar takes it; 0 while the total is not known (0 or less).
int RunPercent(int sent, int total);

// The text of the run error box. text is the caller's own message; when it is empty the
// target's last result line is shown instead; fileName is the item last started (empty before
// the first). "An unknown error occured." when both texts are empty.
std::string RunErrorText(const std::string& text, const std::string& targetText,
                         const std::string& fileName);

// Whether the item now starting reopens the link (USB): the first item of a run, the item
// named "FLASHER.HEX" (after which the target resets) and the item after it. Names are the
// items' file names in upper case.
bool ReopenLinkFor(int itemsStartedBefore, const std::string& previousName,
                   const std::string& currentName);

// The program's own words for a port lost during a transfer: portFailedText (the download
// errors' PortFailedText of the port) and, in parentheses, the system's side: the call that
// failed and its error number, or that the port gave no reason (detail empty).
std::string LostPortText(const std::string& portFailedText, const std::string& detail);

// A target's result line that reports a failure: not empty and without "success"
// (case-sensitive). An empty line counts as success.
bool ResultLineFailed(const std::string& line);

// What the end of one item means for the run: the exit code it sets (EXIT_OK when it succeeded),
// whether the box shows the program's own words (a lost port, no answer) rather than the target's
// line, and whether the run goes on with the next item. An item that failed otherwise does not
// stop the run: the next item is still sent, as the window has always done. `finished` is true
// when the transfer finished (the job's DJ_FINISHED); `jobError` is the job's error code when it
// did not; `targetText` the target's last line.
struct CItemVerdict {
  int exitCode = 0;
  bool ownText = false;
  bool runGoesOn = true;
};
CItemVerdict ItemVerdict(bool finished, int jobError, const std::string& targetText);
