// Brennix.exe. The shipped program reads nothing from its environment that changes how it
// talks to a target: every protocol time-out keeps its full length.
#include <windows.h>

#include "brennix/dialog/brennix_main.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
  return BrennixMain(commandLine);
}
