// Brennix.exe: the application object runs the start-up and then the main dialog.
#include <windows.h>
#include <commctrl.h>

#include "brennix/app/brennix_app.h"
#include "brennix/dialog/brennix_dlg.h"

CBrennixApp theApp;

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  return theApp.Run(commandLine ? commandLine : "", [] {
    CBrennixDlg dialog;
    return dialog.DoModal();
  });
}
