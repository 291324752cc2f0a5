/*
 * Backs CHelpDisplay with the system's help viewer, shell and message box, shared as one object,
 * and checks whether a help file exists.
 */
#include "brennix/app/help.h"

#include <shellapi.h>

#include "brennix/ui/dialog.h"

namespace {

class CSystemHelpDisplay final : public CHelpDisplay {
 public:
  BOOL OpenViewer(HWND owner, const std::string& path) override {
    return ::WinHelpA(owner, path.c_str(), HELP_FINDER, 0);
  }
  void QuitViewer(HWND owner) override { ::WinHelpA(owner, nullptr, HELP_QUIT, 0); }
  // The HINSTANCE that ShellExecute returns is cast to a number so callers can compare it with 32.
  INT_PTR OpenPage(HWND owner, const std::string& path) override {
    return reinterpret_cast<INT_PTR>(
        ::ShellExecuteA(owner, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  }
  void ShowProblem(HWND owner, const std::string& text) override {
    ui::MessageBoxApp(owner, text, MB_OK | MB_ICONWARNING);
  }
};

}  // namespace

// Local static: built on the first call and returned as the same object on every later call.
CHelpDisplay& SystemHelpDisplay() {
  static CSystemHelpDisplay display;
  return display;
}

bool HelpFileFound(const std::string& path) {
  WIN32_FIND_DATAA data;
  HANDLE search = ::FindFirstFileA(path.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return true;
}
