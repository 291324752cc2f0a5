// How the Help button shows help on Windows: the help viewer for a help file, the default
// browser for the help page, a message box for a failure. They sit behind CHelpDisplay so that
// tests can see what the program asked for without starting a viewer or a browser.
//
// Threads: the dialog's thread (the Help button and the dialog's destruction call these).
#pragma once

#include <windows.h>

#include <string>

class CHelpDisplay {
 public:
  virtual ~CHelpDisplay() = default;
  // Opens path in the help viewer at its Help Topics (WinHelp, HELP_FINDER), owned by owner.
  // The viewer reports a file it cannot read itself. FALSE when the viewer could not be asked.
  virtual BOOL OpenViewer(HWND owner, const std::string& path) = 0;
  // Tells the help viewer to quit for owner (HELP_QUIT); starts no viewer when none runs.
  virtual void QuitViewer(HWND owner) = 0;
  // Opens path with the program the system has for it (ShellExecute "open"). Returns
  // ShellExecute's result: more than 32 when it was opened.
  virtual INT_PTR OpenPage(HWND owner, const std::string& path) = 0;
  // Tells the user what went wrong: a message box owned by owner, with the program's name as
  // caption and an OK button.
  virtual void ShowProblem(HWND owner, const std::string& text) = 0;
};

// The system's help viewer, shell and message box.
CHelpDisplay& SystemHelpDisplay();

// True when a file search (FindFirstFile) for path finds something; a relative path is
// searched from the current folder.
bool HelpFileFound(const std::string& path);
