// CBrennixApp, the flash utility's application object: one static object per process that
// holds the command line and the working folder, runs the start-up (component services,
// working folder, the optional wait), resolves the start settings once and hands them to the
// main dialog, and gives the process the exit code the dialog ended with.
//
// Threads: created before WinMain; its members are written on the main thread during start-up.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "brennix/app/settings.h"
#include "brennix/app/start_values.h"
#include "brennix/ui/dialog.h"

// Folder of the program file in upper case, ending in a backslash; set when the application
// object is built.
extern std::string programDir;

class CHelpDisplay;

// True when path (relative paths against the current folder) can be opened for reading.
bool CanReadFile(const std::string& path);

class CBrennixApp : public ui::IMessageBoxes {
 public:
  CBrennixApp();
  virtual ~CBrennixApp() = default;
  CBrennixApp(const CBrennixApp&) = delete;
  CBrennixApp& operator=(const CBrennixApp&) = delete;

  // How the main dialog ended: whether it could be created at all, and the exit code of its
  // flash runs (their first failure's, or 0).
  struct CDialogEnd {
    bool created = false;
    int exitCode = 0;
  };
  // The whole life of the program: start-up, then runMainDialog (which builds the main dialog
  // with the start settings and runs it modally), then the end. commandLine is the command
  // line without the program's path. Returns the process exit code: a non-zero code of the
  // start-up itself when it failed (EXIT_OLE_FAILED, EXIT_NO_DIALOG), else the dialog's.
  int Run(const std::string& commandLine,
          const std::function<CDialogEnd(const CStartSettings&)>& runMainDialog);

  // The stored settings (the registry); the dialog writes through it as well.
  const CBrennixSettings& Settings() const { return m_settings; }

  // The command line's options, recognised where an argument begins (command_line.h).
  BOOL HasOption(const std::string& option) const;
  std::string GetOptionValue(const std::string& option) const;
  // Drive and folder of path (ending in its separator), and its name and extension.
  static std::string PathDirectory(const std::string& path);
  static std::string PathFileName(const std::string& path);

  // The Help command (button 57670 of the main dialog, whose message table routes it here):
  // opens the help file of the first of its three places in the help viewer, owned by
  // mainWindow, or the help page beside the program in the default browser when no help file
  // is found (or the viewer cannot be asked); a page that cannot be opened is reported in a
  // message box that says where it is (help_choice.h). Dialog thread.
  void OnHelpCommand(HWND mainWindow);
  // Tells the help viewer to quit for mainWindow; the main dialog calls it when its window is
  // destroyed. Starts no viewer.
  void QuitHelp(HWND mainWindow);
  // Tests: the display the two above use; nullptr restores the system's (help.h).
  void SetHelpDisplay(CHelpDisplay* display) { m_helpDisplay = display; }

  std::string m_commandLine;  // without the program's path
  std::string m_workDir;      // absolute, ending in a backslash
  // -u: no box waits for a person. Each comes to TakeBox instead: written to the console of the
  // starting program (or handed to m_boxObserver) and answered with the button that changes
  // nothing.
  bool m_unattended = false;
  int TakeBox(const std::string& caption, const std::string& text, UINT type) override;
  // The main dialog's view of an unattended box (the line as BoxLine makes it): it adds the
  // COM port and writes the console and the production log. Unset, the line goes to the
  // console as it is. Main thread.
  std::function<void(const std::string& line)> m_boxObserver;

 protected:
  // Registers the automation class factory as running (automation start) or writes the
  // automation registration again (any other start), per user and, where the system allows
  // it, for the machine (automation.h).
  virtual void RegisterAutomation(bool automationStart);

 private:
  void SetWorkingFolder();
  // The start settings from the command line, the stored settings and the working folder
  // (which SetWorkingFolder has set), with the description to show first.
  CStartSettings ResolveStart() const;
  CHelpDisplay& HelpDisplay();
  // -n: prints the pre-flight plan of the start description to the console and returns its
  // exit code; no window, no port, nothing written to the registry.
  int RunFlightPlan();

  CHelpDisplay* m_helpDisplay = nullptr;  // null: the system's
  CBrennixSettings m_settings;
};

extern CBrennixApp theApp;
