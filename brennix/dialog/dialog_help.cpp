// The main dialog's part in the help: the Help button hands the command to the application
// object, and the window's destruction tells the help viewer to quit. Dialog thread.
#include "brennix/app/brennix_app.h"
#include "brennix/dialog/brennix_dlg.h"

void CBrennixDlg::OnHelpButton(UINT) { theApp.OnHelpCommand(m_hWnd); }

LRESULT CBrennixDlg::OnDestroy(WPARAM, LPARAM) {
  theApp.QuitHelp(m_hWnd);
  Default();
  return 0;
}
