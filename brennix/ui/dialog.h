// Our small dialog layer for the flash utility: a modal dialog run from a resource template,
// a message table that binds handlers to window messages, command and notification codes, and
// the data exchange between fields and controls (data_exchange.h). It stands where a dialog
// framework would stand, and keeps only what one dialog program needs.
//
// Threads: a CDialog and everything it owns belong to the thread that called DoModal. Other
// threads may only post messages to m_hWnd.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <cstddef>
#include <string>

class CDataExchange;

namespace ui {

// The program's name: caption of the boxes the layer shows itself ("Please enter an integer.").
// Set once at start, before the first dialog.
void SetAppName(const std::string& name);
const std::string& AppName();

// A message box owned by owner with the program's name as caption. Returns the button chosen.
int MessageBoxApp(HWND owner, const std::string& text, UINT type);

// A message box with its own caption. Every box of the program goes through here or
// MessageBoxApp, so that an unattended run can take them all (SetMessageBoxes).
int MessageBoxCaption(HWND owner, const std::string& text, const std::string& caption,
                      UINT type);

// What takes the program's boxes instead of the screen: it gets the caption, text and MB_ type
// of every box and returns the button that counts as chosen. The application object is one, as
// the framework's application object takes the boxes of the framework.
class IMessageBoxes {
 public:
  virtual ~IMessageBoxes() = default;
  virtual int TakeBox(const std::string& caption, const std::string& text, UINT type) = 0;
};
// When boxes is set, no box is shown: it takes every box. nullptr shows boxes again. Set it
// before the first box (start-up, main thread); it may then be called from any thread, and must
// outlive every box.
void SetMessageBoxes(IMessageBoxes* boxes);

// Text of string resource id of the running module; empty when it is missing.
std::string LoadResString(UINT id);

// Window text of a window or control (any length).
std::string GetWindowTextString(HWND hwnd);

}  // namespace ui

// One row of a message table. Build rows with MapMessage, MapCommand and MapNotify below; the
// table ends at its array's end.
template <class T>
struct CMessageEntry {
  enum Kind { kMessage, kCommand, kNotify };
  Kind kind;
  UINT message;  // kMessage: the window message
  UINT code;     // kCommand: BN_CLICKED, CBN_SELCHANGE...; kNotify: NM_CLICK, LVN_COLUMNCLICK...
  UINT idFirst;  // control ids this row serves (kCommand, kNotify), both included
  UINT idLast;
  LRESULT (T::*onMessage)(WPARAM, LPARAM);
  void (T::*onCommand)(UINT id);
  LRESULT (T::*onNotify)(NMHDR* header);
};

template <class T>
constexpr CMessageEntry<T> MapMessage(UINT message, LRESULT (T::*handler)(WPARAM, LPARAM)) {
  return {CMessageEntry<T>::kMessage, message, 0, 0, 0, handler, nullptr, nullptr};
}
template <class T>
constexpr CMessageEntry<T> MapCommand(UINT code, UINT idFirst, UINT idLast,
                                     void (T::*handler)(UINT)) {
  return {CMessageEntry<T>::kCommand, WM_COMMAND, code, idFirst, idLast, nullptr, handler, nullptr};
}
template <class T>
constexpr CMessageEntry<T> MapNotify(UINT code, UINT id, LRESULT (T::*handler)(NMHDR*)) {
  return {CMessageEntry<T>::kNotify, WM_NOTIFY, code, id, id, nullptr, nullptr, handler};
}

// A modal dialog from a dialog template of the running module. Derived classes override
// OnInitDialog, DoDataExchange, OnOK and OnCancel, and route other messages through
// DispatchTable from their OnMessage override.
class CDialog {
 public:
  CDialog(UINT templateId, HWND parent) : m_templateId(templateId), m_parent(parent) {}
  virtual ~CDialog() = default;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Runs the dialog until EndDialog; returns the code given to EndDialog, or -1 when the
  // dialog could not be created (missing template, a control class not registered).
  INT_PTR DoModal();

  // Ends the modal loop with result; the window is destroyed by the system afterwards.
  void EndDialog(INT_PTR result);

  // Data exchange of every bound field: save = true reads the controls into the fields and
  // stops at the first field that does not validate (returning false); save = false writes the
  // fields into the controls.
  bool UpdateData(bool save = true);

  HWND GetSafeHwnd() const { return m_hWnd; }
  HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
  std::string GetItemText(int id) const { return ui::GetWindowTextString(GetDlgItem(id)); }
  void SetItemText(int id, const std::string& text) const {
    ::SetWindowTextA(GetDlgItem(id), text.c_str());
  }
  void EnableItem(int id, bool enable) const { ::EnableWindow(GetDlgItem(id), enable); }
  void ShowItem(int id, bool show) const { ::ShowWindow(GetDlgItem(id), show ? SW_SHOW : SW_HIDE); }

  HWND m_hWnd = nullptr;

 protected:
  // WM_INITDIALOG. Return TRUE to let the system give the focus to the first control.
  virtual BOOL OnInitDialog() { return TRUE; }
  // The dialog's fields and their controls, in exchange order.
  virtual void DoDataExchange(CDataExchange* /*pDX*/) {}
  // IDOK (Enter, or a button with that id). The default ends the dialog after a save exchange.
  virtual void OnOK();
  // IDCANCEL (Escape, or a button with that id). The default ends the dialog.
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // Every other message. Return true when handled, with result as the message's result.
  virtual bool OnMessage(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/,
                         LRESULT& /*result*/) {
    return false;
  }
  // Inside a message table handler: let the system's dialog handling have the message too
  // (the handler's result is then ignored).
  void Default() { m_callDefault = true; }
  // Called once the window is gone (after WM_NCDESTROY), still on the dialog's thread.
  virtual void OnDestroyed() {}

  // Finds the row of table that serves the message and calls it on self.
  template <class T, size_t N>
  static bool DispatchTable(T* self, const CMessageEntry<T> (&table)[N], UINT message,
                            WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  static INT_PTR CALLBACK StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Proc(UINT message, WPARAM wParam, LPARAM lParam);

  UINT m_templateId;
  HWND m_parent;
  bool m_callDefault = false;
};

template <class T, size_t N>
bool CDialog::DispatchTable(T* self, const CMessageEntry<T> (&table)[N], UINT message,
                            WPARAM wParam, LPARAM lParam, LRESULT& result) {
  for (const CMessageEntry<T>& e : table) {
    switch (e.kind) {
      case CMessageEntry<T>::kMessage:
        if (e.message == message) {
          // A handler may send the window other messages (ShowWindow sends several) whose
          // handlers call Default(): each message keeps its own answer.
          const bool outer = self->m_callDefault;
          self->m_callDefault = false;
          result = (self->*e.onMessage)(wParam, lParam);
          const bool callDefault = self->m_callDefault;
          self->m_callDefault = outer;
          return !callDefault;
        }
        break;
      case CMessageEntry<T>::kCommand:
        if (message == WM_COMMAND && HIWORD(wParam) == e.code && LOWORD(wParam) >= e.idFirst &&
            LOWORD(wParam) <= e.idLast) {
          (self->*e.onCommand)(LOWORD(wParam));
          result = 0;
          return true;
        }
        break;
      case CMessageEntry<T>::kNotify: {
        if (message != WM_NOTIFY || lParam == 0) break;
        NMHDR* header = reinterpret_cast<NMHDR*>(lParam);
        if (header->code == e.code && header->idFrom == e.idFirst) {
          result = (self->*e.onNotify)(header);
          return true;
        }
        break;
      }
    }
  }
  return false;
}
