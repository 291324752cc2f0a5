// Brennix_timed.exe, a test build of Brennix.exe: the same program, except that it shortens
// every protocol time-out when BRX_LINK_SECOND_MS asks for it, so that the window tests can wait
// out ten tries of 10 s in a second or two. Never shipped; the tests start it only for the
// cases that need the shorter waits, and Brennix.exe itself for every other case.
#include <windows.h>

#include <cstdlib>

#include "brennix/dialog/brennix_main.h"
#include "brennix/link/link_time.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
  if (const char* secondMs = std::getenv("BRX_LINK_SECOND_MS")) {
    SetLinkSecondMsForTests(static_cast<uint32_t>(std::strtoul(secondMs, nullptr, 10)));
  }
  return BrennixMain(commandLine);
}
