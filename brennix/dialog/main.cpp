// Brennix.exe: the application object runs the start-up and then the main dialog.
#include <windows.h>
#include <commctrl.h>

#include <cstdlib>

#include "brennix/app/brennix_app.h"
#include "brennix/dialog/brennix_dlg.h"
#include "brennix/link/link_time.h"

CBrennixApp theApp;

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
  // Test-only: the window tests shorten the protocol's time-outs of many seconds. Unset in
  // every real use, and the shipped lengths apply.
  if (const char* secondMs = std::getenv("BRX_LINK_SECOND_MS")) {
    SetLinkSecondMsForTests(static_cast<uint32_t>(std::strtoul(secondMs, nullptr, 10)));
  }
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  return theApp.Run(commandLine ? commandLine : "", [] {
    CBrennixDlg dialog;
    return dialog.DoModal();
  });
}
