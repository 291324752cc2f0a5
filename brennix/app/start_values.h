// The rules behind the start values of the flash utility: the wait before the main dialog, the
// working folder, the dialog's settings (COM port, baud rate, options), the flash description
// shown first, the start folder of the Choose... file dialog and the SDK folders of that
// dialog. The Win32 side reads the registry, the file system and the windows and hands the
// texts in; everything here is a pure function that any thread may call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "brennix/link/link_defs.h"

// Milliseconds to wait before the main dialog opens: 0 unless -y or -g is present; then the
// value of -y, "2000" when it is empty, in decimal conversion. A negative value gives 0, since
// the platform's sleep would take it as a wait of about 49 days (-1: for ever).
int StartWaitMs(const std::string& commandLine);

// workDir without its trailing backslashes and with exactly one added ("C:\fw\\" and "C:\fw"
// both give "C:\fw\"; "" gives "\"). Only '\' counts here, not '/'.
std::string WithOneTrailingBackslash(std::string workDir);

// workDir without its trailing backslashes ("C:\" gives "C:").
std::string WithoutTrailingBackslashes(std::string workDir);

// The folder the program tries to make current at start: the value of -W when present and not
// empty, else startFolder (the current folder at start), with one trailing backslash. The
// caller then changes to it (a failure leaves the start folder in force) and reads the current
// folder back as the working folder.
std::string RequestedWorkDir(const std::string& startFolder, const std::string& commandLine);

// Start text of the COM Port box. registryValue is the "Com Port" value (empty when missing);
// instanceCount is what the copy search returned (0, or the number of the program's windows
// when 2 or more). "COM1:" unless registryValue is not empty; with 2 or more copies the number
// after its first three characters is raised by instanceCount - 1 and written as "COM%d:"
// (kept within the int range); then -p, when present, gives "COM" + its value + ":".
std::string StartComPort(const std::string& registryValue, int instanceCount,
                         const std::string& commandLine);

// Start text of the Baud Rate box: "115200", else a non-empty "Baud Rate" registryValue, and
// the value of -b when -b is present.
std::string StartBaudText(const std::string& registryValue, const std::string& commandLine);

// The registry values behind the dialog's options, as the registry read left them: empty when
// missing, unreadable or too long.
struct CStoredOptions {
  std::string verifyOnly;        // "Verify Only"
  std::string continuousMode;    // "Continuous Mode"
  std::string resetTime;         // "Reset Time", decimal milliseconds
  std::string notifyOnComplete;  // "Notify On Complete"
};

// Start values of the dialog's option fields.
struct CStartOptions {
  bool verifyOnly = false;    // m_verifyOnly
  bool continuous = false;    // m_continuous
  int resetTime = 3000;       // m_resetTime, milliseconds between continuous runs
  bool notify = false;        // m_notify
  bool autoStart = false;     // m_autoStart (-g)
  bool exitWhenDone = false;  // m_exitWhenDone (-x)
};

// The option fields from the stored values and the command line:
// - verifyOnly / continuous: the value in lower case is "true" (empty counts as "false"); -v /
//   -r set them.
// - resetTime: the value of -r when -r is present (even an empty one), else the stored value;
//   empty gives 3000, anything else its decimal conversion. A negative result gives 0: the run
//   sleeps that long between continuous runs, and the platform's sleep takes a negative count
//   as a wait of about 49 days (-1: for ever).
// - notify: the stored value is exactly "true" (no case conversion: "TRUE" is false).
// - autoStart: -g present; exitWhenDone: -x present.
CStartOptions StartOptions(const CStoredOptions& stored, const std::string& commandLine);

// The longest waits of a run for the target, in seconds (-1: none beyond the protocol's own).
struct CWaitLimits {
  int handshakeSeconds = -1;   // the target's 'C' or 'D' before each item
  int resultLineSeconds = -1;  // the target's result line after the image
  bool valid = true;           // false: -o carries no usable number; the run must not start
  bool fromOption = false;     // set by -o (else the unattended default or none)
};
// The unattended run's wait for the handshake when -o does not set one.
constexpr int kUnattendedHandshakeSeconds = 120;
// The largest value -o takes: a day.
constexpr int kMaxWaitLimitSeconds = 86400;
// The waits from the command line: -o<seconds> (1 to 86400, digits only) sets both; without it
// an unattended run (-u) waits kUnattendedHandshakeSeconds for the handshake and the result
// line keeps its protocol wait (a target may erase for long); otherwise neither is limited.
CWaitLimits RunWaitLimits(const std::string& commandLine, bool unattended);
// How the plan and the log tell the limits: "handshake 120 s (unattended default), result line
// 3000 s", "handshake 5 s, result line 5 s (-o)", "handshake no limit, result line 3000 s".
std::string WaitLimitsText(const CWaitLimits& limits);

// Answers whether a file can be opened for reading, for the path as given (relative paths
// against the current folder).
using FileExistsFn = std::function<bool(const std::string& path)>;

// Which flash description the dialog shows first.
struct CStartDescription {
  std::string folder;  // "" for the current folder; else ends in a separator (or is a drive)
  std::string name;    // file name and extension
  bool found = false;  // the BOOL result: something to list
  // Text of the box the dialog shows (OK button, no icon, the program's name as caption) when
  // -f names a missing file; empty when no box is due.
  std::string message;
};

// The start description. workDir is the working folder (ending in a backslash); infNames are
// the names matching workDir + "*.inf", in the order of the search; lastFlashInfFile is the
// "Last Flash INF File" registry value (empty when missing); fileExists checks a path.
// - With names: folder workDir and the first name, or the first name (in search order) equal
//   to "qvSDK.inf", "KVT.inf" or "KVTAll.inf" ignoring case; found.
// - Without: name = PathFileName of lastFlashInfFile ("qvSDK.inf" when empty), tried in
//   workDir + "..\embedded\bin\", then "" (the current folder), then PathDirectory of the value;
//   the first that exists is the result; none leaves folder and name empty, not found.
// - -f overrides both: its value v gives folder PathDirectory(v), name PathFileName(v) and
//   found = fileExists(v); a missing v also gives the message.
CStartDescription FindStartDescription(const std::string& workDir,
                                       const std::vector<std::string>& infNames,
                                       const std::string& lastFlashInfFile,
                                       const std::string& commandLine,
                                       const FileExistsFn& fileExists);

// Where the Choose... button starts from, given the Flash File text and the working folder.
struct CChooseStart {
  std::string flashFile;  // the Flash File text, or the default path when it was empty
  std::string folder;     // PathDirectory of flashFile; the caller makes it current when not ""
  std::string name;       // PathFileName of flashFile, "qvSDK.inf" when that is empty
};

// flashFile empty becomes workDir + "..\embedded\bin\qvSDK.inf"; then it is split.
CChooseStart ChooseDialogStart(const std::string& flashFile, const std::string& workDir);

// The SDK folder table of the flash file dialog, by folder index.
inline constexpr int kSdkFolderCount = 4;
inline constexpr const char* kSdkFolderSuffixes[kSdkFolderCount] = {
    "\\Config\\qvc\\", "\\RegisterMaps\\", "\\..\\Embedded\\bin\\", "\\..\\Embedded\\bin\\"};

// Answers whether a search pattern such as "C:\sdk\*.inf" matches at least one file.
using AnyFileMatchesFn = std::function<bool(const std::string& pattern)>;

// The new process-wide SDK base folder when a flash file dialog is built with the SDK folders
// on: sdkBaseDir without trailing backslashes, followed by the suffix of folderIndex. With
// probe, the suffix is appended only when sdkBaseDir + "\*." + defaultExt matches no file
// (anyFileMatches is asked once); without probe it is always appended. A folderIndex outside
// the table appends nothing. The dialog starts in the returned folder, and the caller keeps it
// for the next dialog.
std::string NextSdkBaseDir(const std::string& sdkBaseDir, int folderIndex, bool probe,
                           const std::string& defaultExt, const AnyFileMatchesFn& anyFileMatches);

// ---- Start settings: everything a copy starts with, resolved once ----

// The number a Baud Rate text stands for: kDefaultBaudRate for an empty text, else its decimal
// conversion (a text that is no number gives 0, which no port accepts).
int BaudRateValue(const std::string& baudText);

// The COM port number of a COM Port text ("COM3:" gives 3): the decimal conversion of what
// follows its first three characters, 0 when nothing does. 0 stands for the USB path (the
// box selected nothing); a negative number names no port at all.
int ComPortNumber(const std::string& comPortText);

// Every stored setting of the flash utility, as the registry read left them (empty when
// missing, unreadable or too long). CBrennixSettings reads and writes them.
struct CStoredSettings {
  std::string lastFlashFile;  // "Last Flash INF File"
  std::string comPort;        // "Com Port"
  std::string baudRate;       // "Baud Rate"
  CStoredOptions options;     // "Verify Only", "Continuous Mode", "Reset Time", "Notify On Complete"
  std::string productionLog;  // "Production Log" (only ever read)
};

// What the application object hands the main dialog: the command line and the stored settings
// resolved into values, so that the dialog never reads either itself.
struct CStartSettings {
  std::string workDir;       // absolute, ending in a backslash
  bool unattended = false;   // -u
  bool titleStatus = false;  // -t
  std::string baudText;      // the Baud Rate box's start text (StartBaudText)
  int baudRate = kDefaultBaudRate;  // BaudRateValue(baudText)
  CStartOptions options;     // the option fields, -g and -x
  CWaitLimits waitLimits;    // -o, or the unattended default
  std::string logPath;       // the production log (LogPathFrom), empty when off
  // The description to show first and the box about it, if any (FindStartDescription); the
  // application object fills it in, since finding it reads the file system.
  CStartDescription description;
  // The COM Port box's start text for a copy whose search found instanceCount windows
  // (StartComPort): the copy search needs the copy's own window, so the dialog asks.
  std::string ComPortText(int instanceCount) const;

  std::string storedComPort;   // "Com Port"
  bool hasPortOption = false;  // -p
  std::string portOption;      // its value
};

// The start settings of a copy started with commandLine in workDir.
CStartSettings ResolveStartSettings(const CStoredSettings& stored, const std::string& commandLine,
                                    const std::string& workDir);
