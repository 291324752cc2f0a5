// Data exchange between a dialog's fields and its controls, in both directions. A dialog's
// DoDataExchange calls the DDX_ functions below in its field order; in the save direction the
// first field that does not validate shows its message, takes the focus, and stops the
// exchange: the fields after it keep their values.
//
// Threads: the dialog's thread only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "brennix/ui/exchange_rules.h"

class CDialog;

class CDataExchange {
 public:
  CDataExchange(CDialog* dialog, bool saveAndValidate)
      : m_dialog(dialog), m_bSaveAndValidate(saveAndValidate) {}

  // Control id of the dialog; null when the template has no such control.
  HWND Control(int id) const;
  // A field did not validate: the exchange stops here.
  void Fail(int id);

  CDialog* m_dialog;
  bool m_bSaveAndValidate;  // true: controls into fields
  bool m_failed = false;
};

// Check box: checked <-> true.
void DDX_Check(CDataExchange* pDX, int id, bool& value);

// Drop-down list text. Save: the selected entry's text, or empty when nothing is selected.
// Load: select the first entry whose text begins with value, ignoring case; when none does
// (or value is empty), the selection stays as it was.
void DDX_CBString(CDataExchange* pDX, int id, std::string& value);

// Window text, unchanged in both directions.
void DDX_Text(CDataExchange* pDX, int id, std::string& value);

// Integer in a text box. Save: a box that holds no integer shows "Please enter an integer.",
// and the exchange stops at this field with value unchanged. Load: the decimal text.
void DDX_Text(CDataExchange* pDX, int id, int& value);

// Radio group that starts at firstId and runs over the following controls up to the next one
// with WS_GROUP. Save: index of the checked button, or -1. Load: checks button value and
// clears the others.
void DDX_Radio(CDataExchange* pDX, int firstId, int& value);

// Index of the first of items that begins with prefix, comparing without regard to case under
// the system's ANSI rules; -1 when prefix is empty or none does.
int FindPrefixEntry(const std::vector<std::string>& items, const std::string& prefix);
