/*
 * Reads and writes the stored settings under one current-user key; the key name and most value
 * names come from the string table. Each call loads the key name again, and failed reads or writes
 * are not reported.
 */
#include "brennix/app/settings.h"

#include <windows.h>

#include "brennix/app/app_strings.h"
#include "brennix/app/registry.h"
#include "brennix/ui/dialog.h"

namespace {

// The production log's value has no string of its own: the program only ever reads it.
constexpr char kProductionLogValue[] = "Production Log";

std::string Key() { return ui::LoadResString(IDS_REGISTRY_KEY); }

std::string ReadNamed(const std::string& key, const std::string& name) {
  std::string value;
  // The result is ignored: ReadRegString empties value first, so a missing or oversized value
  // reads as an empty string.
  ReadRegString(HKEY_CURRENT_USER, key, name, value);
  return value;
}

std::string Read(const std::string& key, UINT nameId) {
  return ReadNamed(key, ui::LoadResString(nameId));
}

void Write(const std::string& key, UINT nameId, const std::string& value) {
  WriteRegString(HKEY_CURRENT_USER, key, ui::LoadResString(nameId), value);
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

CStoredSettings CBrennixSettings::Read() const {
  const std::string key = Key();
  CStoredSettings stored;
  // The :: reaches the helper, because inside this member an unqualified Read would name the
  // member itself.
  stored.lastFlashFile = ::Read(key, IDS_REG_LAST_FLASH_FILE);
  stored.comPort = ::Read(key, IDS_REG_COM_PORT);
  stored.baudRate = ::Read(key, IDS_REG_BAUD_RATE);
  stored.options.verifyOnly = ::Read(key, IDS_REG_VERIFY_ONLY);
  stored.options.continuousMode = ::Read(key, IDS_REG_CONTINUOUS);
  stored.options.resetTime = ::Read(key, IDS_REG_RESET_TIME);
  stored.options.notifyOnComplete = ::Read(key, IDS_REG_NOTIFY);
  stored.productionLog = ReadNamed(key, kProductionLogValue);
  return stored;
}

void CBrennixSettings::WriteLastFlashFile(const std::string& name) const {
  Write(Key(), IDS_REG_LAST_FLASH_FILE, name);
}

void CBrennixSettings::WriteRunChoices(const CRunChoices& choices) const {
  const std::string key = Key();
  Write(key, IDS_REG_CONNECTION, choices.connection);
  // Flags are stored as the words "true" or "false", and the reset time as decimal text, 3000
  // giving "3000".
  Write(key, IDS_REG_VERIFY_ONLY, TrueFalse(choices.verifyOnly));
  Write(key, IDS_REG_NOTIFY, TrueFalse(choices.notify));
  Write(key, IDS_REG_CONTINUOUS, TrueFalse(choices.continuous));
  Write(key, IDS_REG_RESET_TIME, std::to_string(choices.resetTime));
  // Without storeComPort the stored port keeps its earlier value.
  if (choices.storeComPort) Write(key, IDS_REG_COM_PORT, choices.comPort);
  Write(key, IDS_REG_BAUD_RATE, choices.baudText);
}
