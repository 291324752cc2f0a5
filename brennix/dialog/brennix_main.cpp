/*
 * Sets up the common control classes, then lets the application object run start-up, which opens
 * the main dialog modally with the start settings it resolved.
 */
#include "brennix/dialog/brennix_main.h"

#include <windows.h>
#include <commctrl.h>

#include "brennix/app/brennix_app.h"
#include "brennix/dialog/brennix_dlg.h"

CBrennixApp theApp;

int BrennixMain(const char* commandLine) {
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  return theApp.Run(commandLine ? commandLine : "", [](const CStartSettings& start) {
    CBrennixApp::CDialogEnd end;
    CBrennixDlg dialog(start);
    // A result of -1 means the dialog could not be created; the flash run is ended afterwards in
    // either case, so the exit code comes from it.
    end.created = dialog.DoModal() != -1;
    end.exitCode = dialog.EndFlashRun();
    return end;
  });
}
