// CBrennixSettings: the one owner of the flash utility's stored settings, the string values
// under HKEY_CURRENT_USER\Software\Quorvel\Brennix (the key and the value names come from the
// program's string table). Everything else asks it; nothing else names a value.
// Threads: any; each call opens the key afresh.
#pragma once

#include <string>

#include "brennix/app/start_values.h"

// What a flash run stores when it starts: the dialog's choices as its controls read.
struct CRunChoices {
  std::string connection;
  bool verifyOnly = false;
  bool notify = false;
  bool continuous = false;
  int resetTime = 0;
  std::string comPort;  // stored only by a copy that runs alone (storeComPort)
  bool storeComPort = true;
  std::string baudText;
};

class CBrennixSettings {
 public:
  virtual ~CBrennixSettings() = default;
  // Every value at once, for the start of the program (and the plan).
  virtual CStoredSettings Read() const;
  // "Last Flash INF File", written whenever a description is listed.
  virtual void WriteLastFlashFile(const std::string& name) const;
  // Written at the start of every flash run: "Connection", "Verify Only", "Notify On
  // Complete", "Continuous Mode", "Reset Time", "Com Port" (a single copy only), "Baud Rate".
  // Virtual, so that a test of the flash run can keep them off the registry.
  virtual void WriteRunChoices(const CRunChoices& choices) const;
};
