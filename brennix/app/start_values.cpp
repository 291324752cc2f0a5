/*
 * Resolves the flash utility's start values from the command line and the stored registry texts:
 * the start wait, the working folder, the COM port, the baud rate, the option fields, the run wait
 * limits, and the flash description and file dialog folders. Files are checked only through the
 * fileExists and anyFileMatches callbacks the caller passes in. ResolveStartSettings gathers most
 * of these into one CStartSettings. It keeps the raw -p parts so that ComPortText can later apply
 * the same ComPortFrom rule as StartComPort, once the copy count is known.
 */
#include "brennix/app/start_values.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "brennix/app/command_line.h"
#include "brennix/description/description_platform.h"
#include "brennix/production/production_log.h"

namespace {

// "true" after conversion to lower case under the platform's case rules; empty is "false".
bool StoredFlag(const std::string& value) { return TextLower(value) == "true"; }

}  // namespace

int StartWaitMs(const std::string& commandLine) {
  if (!HasOption(commandLine, "-y") && !HasOption(commandLine, "-g")) return 0;
  std::string value = GetOptionValue(commandLine, "-y");
  // An empty value covers both -g without -y and "-y" with no value; "-y -5" converts to -5, which
  // the max below turns into 0.
  if (value.empty()) value = "2000";
  return std::max(DecimalValue(value), 0);
}

// Only '\\' is stripped, so "C:\\" becomes "C:" and "C:/" stays as it is.
std::string WithoutTrailingBackslashes(std::string workDir) {
  while (!workDir.empty() && workDir.back() == '\\') workDir.pop_back();
  return workDir;
}

std::string WithOneTrailingBackslash(std::string workDir) {
  // Stripping first means "C:\\fw\\\\" and "C:\\fw" both end in exactly one backslash.
  return WithoutTrailingBackslashes(std::move(workDir)) + '\\';
}

std::string RequestedWorkDir(const std::string& startFolder, const std::string& commandLine) {
  const std::string value = GetOptionValue(commandLine, "-W");
  // An absent -W and an empty one both fall back to startFolder.
  return WithOneTrailingBackslash(value.empty() ? startFolder : value);
}

namespace {

// StartComPort with -p already read: portOption null when -p is absent.
std::string ComPortFrom(const std::string& registryValue, int instanceCount,
                        const std::string* portOption) {
  std::string comPort = registryValue.empty() ? std::string("COM1:") : registryValue;
  if (instanceCount >= 2) {
    // A text of three characters or fewer gives an empty digit string, which converts to 0.
    const std::string digits = comPort.size() > 3 ? comPort.substr(3) : std::string();
    // Example: "COM4:" with 3 copies gives "4:", which converts to 4 (conversion stops at ':'), so
    // the result is 4 + 3 - 1 = 6, written "COM6:". The sum is done in long long so that a value
    // near INT_MAX cannot overflow.
    const long long raised = static_cast<long long>(DecimalValue(digits)) + instanceCount - 1;
    comPort = "COM" + std::to_string(std::clamp<long long>(raised, INT_MIN, INT_MAX)) + ":";
  }
  // -p overrides both the registry and the copy offset; an empty -p value gives "COM:".
  if (portOption) comPort = "COM" + *portOption + ":";
  return comPort;
}

}  // namespace

std::string StartComPort(const std::string& registryValue, int instanceCount,
                         const std::string& commandLine) {
  const std::string portOption = GetOptionValue(commandLine, "-p");
  // A pointer, not the value, separates "-p absent" from "-p present but empty"; portOption
  // outlives the call.
  return ComPortFrom(registryValue, instanceCount,
                     HasOption(commandLine, "-p") ? &portOption : nullptr);
}

std::string StartBaudText(const std::string& registryValue, const std::string& commandLine) {
  std::string baud = registryValue.empty() ? std::to_string(kDefaultBaudRate) : registryValue;
  // A present -b replaces the text even when its value is empty; BaudRateValue then maps empty to
  // kDefaultBaudRate.
  if (HasOption(commandLine, "-b")) baud = GetOptionValue(commandLine, "-b");
  return baud;
}

CWaitLimits RunWaitLimits(const std::string& commandLine, bool unattended) {
  CWaitLimits limits;
  if (HasOption(commandLine, "-o")) {
    limits.fromOption = true;
    const std::string value = GetOptionValue(commandLine, "-o");
    // A typo must not pass for "no limit" on a line that relies on one.
    const bool digits = !value.empty() && value.size() <= 6 &&
                        std::all_of(value.begin(), value.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    // "-o5s" or an empty -o gets 0 here, so the check below marks it invalid; fromOption stays
    // true.
    const int seconds = digits ? DecimalValue(value) : 0;
    if (seconds < 1 || seconds > kMaxWaitLimitSeconds) {
      limits.valid = false;
      return limits;
    }
    limits.handshakeSeconds = seconds;
    limits.resultLineSeconds = seconds;
  } else if (unattended) {
    limits.handshakeSeconds = kUnattendedHandshakeSeconds;
  }
  return limits;
}

std::string WaitLimitsText(const CWaitLimits& limits) {
  auto seconds = [](int value, const char* none) {
    return value < 0 ? std::string(none) : std::to_string(value) + " s";
  };
  std::string text = "handshake " + seconds(limits.handshakeSeconds, "no limit") +
                     ", result line " + seconds(limits.resultLineSeconds, "3000 s");
  if (limits.fromOption) return text + " (-o)";
  // Without -o, a handshake limit can only come from the unattended default.
  if (limits.handshakeSeconds >= 0) return text + " (unattended default)";
  return text;
}

CStartOptions StartOptions(const CStoredOptions& stored, const std::string& commandLine) {
  CStartOptions options;
  options.verifyOnly = StoredFlag(stored.verifyOnly) || HasOption(commandLine, "-v");
  // -r both turns on continuous mode and supplies the reset time below.
  options.continuous = StoredFlag(stored.continuousMode) || HasOption(commandLine, "-r");
  const std::string resetTime =
      HasOption(commandLine, "-r") ? GetOptionValue(commandLine, "-r") : stored.resetTime;
  options.resetTime = resetTime.empty() ? 3000 : std::max(DecimalValue(resetTime), 0);
  // An exact comparison, unlike StoredFlag: "TRUE" gives false.
  options.notify = stored.notifyOnComplete == "true";
  options.autoStart = HasOption(commandLine, "-g");
  options.exitWhenDone = HasOption(commandLine, "-x");
  return options;
}

CStartDescription FindStartDescription(const std::string& workDir,
                                       const std::vector<std::string>& infNames,
                                       const std::string& lastFlashInfFile,
                                       const std::string& commandLine,
                                       const FileExistsFn& fileExists) {
  CStartDescription result;
  // -f returns early whether or not its file exists; infNames and lastFlashInfFile are then
  // ignored.
  if (HasOption(commandLine, "-f")) {
    const std::string path = GetOptionValue(commandLine, "-f");
    result.folder = PathDirectory(path);
    result.name = PathFileName(path);
    result.found = fileExists(path);
    if (!result.found) {
      result.message = "The file specified on the command line could\n"
                       "not be found:\n\nFile: " + path;
    }
    return result;
  }

  if (!infNames.empty()) {
    result.folder = workDir;
    result.name = infNames.front();
    const auto preferred = std::find_if(infNames.begin(), infNames.end(), [](const std::string& n) {
      return TextEqualNoCase(n, "qvSDK.inf") || TextEqualNoCase(n, "KVT.inf") ||
             TextEqualNoCase(n, "KVTAll.inf");
    });
    // Example: {"a.inf", "KVT.inf", "qvSDK.inf"} gives "KVT.inf", the first preferred name in
    // search order.
    if (preferred != infNames.end()) result.name = *preferred;
    result.found = true;
    return result;
  }

  const std::string last = lastFlashInfFile.empty() ? std::string("qvSDK.inf") : lastFlashInfFile;
  const std::string name = PathFileName(last);
  // A last value without a folder makes PathDirectory return "", so the current folder is tried
  // twice; fileExists is called at most three times.
  for (const std::string& folder :
       {workDir + "..\\embedded\\bin\\", std::string(), PathDirectory(last)}) {
    if (fileExists(folder + name)) {
      result.folder = folder;
      result.name = name;
      result.found = true;
      return result;
    }
  }
  return result;
}

CChooseStart ChooseDialogStart(const std::string& flashFile, const std::string& workDir) {
  CChooseStart start;
  start.flashFile = flashFile.empty() ? workDir + "..\\embedded\\bin\\qvSDK.inf" : flashFile;
  start.folder = PathDirectory(start.flashFile);
  start.name = PathFileName(start.flashFile);
  // A flashFile that ends in a separator has an empty name.
  if (start.name.empty()) start.name = "qvSDK.inf";
  return start;
}

std::string NextSdkBaseDir(const std::string& sdkBaseDir, int folderIndex, bool probe,
                           const std::string& defaultExt, const AnyFileMatchesFn& anyFileMatches) {
  std::string base = WithoutTrailingBackslashes(sdkBaseDir);
  if (folderIndex < 0 || folderIndex >= kSdkFolderCount) return base;
  // Example: "C:\\sdk\\", index 1, no probe gives "C:\\sdk\\RegisterMaps\\"; the next call strips
  // its trailing backslash before appending again.
  if (!probe || !anyFileMatches(base + "\\*." + defaultExt)) base += kSdkFolderSuffixes[folderIndex];
  return base;
}

int BaudRateValue(const std::string& baudText) {
  return baudText.empty() ? kDefaultBaudRate : DecimalValue(baudText);
}

int ComPortNumber(const std::string& comPortText) {
  // "COM3:" gives 3; "COM" gives 0.
  return comPortText.size() > 3 ? DecimalValue(comPortText.substr(3)) : 0;
}

std::string CStartSettings::ComPortText(int instanceCount) const {
  // The same rule as StartComPort, using the -p parts saved by ResolveStartSettings.
  return ComPortFrom(storedComPort, instanceCount, hasPortOption ? &portOption : nullptr);
}

CStartSettings ResolveStartSettings(const CStoredSettings& stored, const std::string& commandLine,
                                    const std::string& workDir) {
  CStartSettings start;
  start.workDir = workDir;
  start.unattended = HasOption(commandLine, "-u");
  start.titleStatus = HasOption(commandLine, "-t");
  start.storedComPort = stored.comPort;
  // Presence and value are kept apart, since an empty -p value still overrides.
  start.hasPortOption = HasOption(commandLine, "-p");
  start.portOption = GetOptionValue(commandLine, "-p");
  start.baudText = StartBaudText(stored.baudRate, commandLine);
  start.baudRate = BaudRateValue(start.baudText);
  start.options = StartOptions(stored.options, commandLine);
  // unattended must already be set, because it picks the default handshake limit.
  start.waitLimits = RunWaitLimits(commandLine, start.unattended);
  // -l names the log, an empty -l turns off the one the settings name.
  start.logPath = LogPathFrom(
      workDir, HasOption(commandLine, "-l") ? GetOptionValue(commandLine, "-l")
                                            : stored.productionLog);
  return start;
}
