/*
 * Moves values between dialog controls and variables. When m_bSaveAndValidate is set, controls are
 * read into variables; otherwise variables are written into controls. Every DDX_ function returns
 * at once once m_failed is set, so after the first field that fails, the remaining exchanges are
 * skipped. Fail sets the flag and puts focus on the control that failed.
 */
#include "brennix/ui/data_exchange.h"

#include <cstdio>

#include "brennix/ui/controls.h"
#include "brennix/ui/dialog.h"

HWND CDataExchange::Control(int id) const { return m_dialog->GetDlgItem(id); }

void CDataExchange::Fail(int id) {
  m_failed = true;
  if (HWND control = Control(id)) {
    ::SetFocus(control);
    ::SendMessageA(control, EM_SETSEL, 0, -1);
  }
}

void DDX_Check(CDataExchange* pDX, int id, bool& value) {
  if (pDX->m_failed) return;
  HWND control = pDX->Control(id);
  if (pDX->m_bSaveAndValidate) {
    value = ::SendMessageA(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
  } else {
    ::SendMessageA(control, BM_SETCHECK, value ? BST_CHECKED : BST_UNCHECKED, 0);
  }
}

namespace {

std::string UpperAnsi(std::string text) {
  // Upper-cases in place by the ANSI code page. An empty string is skipped.
  if (!text.empty()) ::CharUpperBuffA(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

bool IsRadioButton(HWND hwnd) {
  // Sixteen bytes are enough for "Button". A longer class name comes back cut short and fails the
  // comparison.
  char cls[16] = {};
  ::GetClassNameA(hwnd, cls, sizeof cls);
  if (::lstrcmpiA(cls, "Button") != 0) return false;
  LONG type = ::GetWindowLongA(hwnd, GWL_STYLE) & BS_TYPEMASK;
  return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}

}  // namespace

int FindPrefixEntry(const std::vector<std::string>& items, const std::string& prefix) {
  // An empty prefix selects nothing rather than the first entry.
  if (prefix.empty()) return -1;
  const std::string wanted = UpperAnsi(prefix);
  for (size_t i = 0; i < items.size(); ++i) {
    // The match is a case-insensitive prefix: a value of "com" selects the first entry starting
    // with "COM". The size test keeps substr from comparing a shorter item.
    if (items[i].size() >= prefix.size() &&
        UpperAnsi(items[i].substr(0, prefix.size())) == wanted) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void DDX_CBString(CDataExchange* pDX, int id, std::string& value) {
  if (pDX->m_failed) return;
  CComboBoxCtrl combo;
  combo.Attach(pDX->Control(id));
  if (pDX->m_bSaveAndValidate) {
    int selected = combo.GetCurSel();
    // With no selection the value becomes an empty string.
    value = selected == CB_ERR ? std::string() : combo.GetLBText(selected);
    return;
  }
  std::vector<std::string> items;
  for (int i = 0, count = combo.GetCount(); i < count; ++i) items.push_back(combo.GetLBText(i));
  int index = FindPrefixEntry(items, value);
  // When no entry matches, the current selection stays as it is.
  if (index >= 0) combo.SetCurSel(index);
}

void DDX_Text(CDataExchange* pDX, int id, std::string& value) {
  if (pDX->m_failed) return;
  HWND control = pDX->Control(id);
  if (pDX->m_bSaveAndValidate) {
    value = ui::GetWindowTextString(control);
  } else {
    ::SetWindowTextA(control, value.c_str());
  }
}

void DDX_Text(CDataExchange* pDX, int id, int& value) {
  if (pDX->m_failed) return;
  HWND control = pDX->Control(id);
  if (pDX->m_bSaveAndValidate) {
    if (!ParseDialogInteger(ui::GetWindowTextString(control), value)) {
      ui::MessageBoxApp(pDX->m_dialog->GetSafeHwnd(), "Please enter an integer.",
                        MB_OK | MB_ICONEXCLAMATION);
      pDX->Fail(id);
    }
  } else {
    char text[16];
    // Sixteen bytes hold any 32-bit int: "-2147483648" is 11 characters plus the NUL.
    std::snprintf(text, sizeof text, "%d", value);
    ::SetWindowTextA(control, text);
  }
}

void DDX_Radio(CDataExchange* pDX, int firstId, int& value) {
  if (pDX->m_failed) return;
  HWND button = pDX->Control(firstId);
  // The value stays -1 when no button in the group is checked.
  if (pDX->m_bSaveAndValidate) value = -1;
  for (int index = 0; button; ++index) {
    if (pDX->m_bSaveAndValidate) {
      // Only the first checked button counts. The value is the button's position in the group,
      // counting from 0 at firstId.
      if (value == -1 && ::SendMessageA(button, BM_GETCHECK, 0, 0) == BST_CHECKED) value = index;
    } else {
      ::SendMessageA(button, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    button = ::GetWindow(button, GW_HWNDNEXT);
    // The walk ends at the last sibling, at the next control marked WS_GROUP, or at the first
    // sibling that is not a radio button.
    if (!button || (::GetWindowLongA(button, GWL_STYLE) & WS_GROUP) || !IsRadioButton(button)) break;
  }
}
