#include "brennix/ui/dialog.h"

#include <vector>

#include "brennix/ui/data_exchange.h"

namespace ui {

namespace {
std::string& AppNameStorage() {
  static std::string name;
  return name;
}

// Written once at start-up, before any other thread runs.
IMessageBoxes* messageBoxes = nullptr;
}  // namespace

void SetAppName(const std::string& name) { AppNameStorage() = name; }
const std::string& AppName() { return AppNameStorage(); }

void SetMessageBoxes(IMessageBoxes* boxes) { messageBoxes = boxes; }

int MessageBoxCaption(HWND owner, const std::string& text, const std::string& caption,
                      UINT type) {
  if (IMessageBoxes* boxes = messageBoxes) return boxes->TakeBox(caption, text, type);
  return ::MessageBoxA(owner, text.c_str(), caption.c_str(), type);
}

int MessageBoxApp(HWND owner, const std::string& text, UINT type) {
  return MessageBoxCaption(owner, text, AppName(), type);
}

std::string LoadResString(UINT id) {
  // LoadStringA copies at most the buffer; string resources are short, but grow until it fits.
  std::vector<char> buffer(256);
  for (;;) {
    int n = ::LoadStringA(::GetModuleHandleA(nullptr), id, buffer.data(),
                          static_cast<int>(buffer.size()));
    if (n <= 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size() - 1) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::string GetWindowTextString(HWND hwnd) {
  if (!hwnd) return std::string();
  int length = ::GetWindowTextLengthA(hwnd);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  int n = ::GetWindowTextA(hwnd, text.data(), length + 1);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

}  // namespace ui

INT_PTR CDialog::DoModal() {
  return ::DialogBoxParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(m_templateId), m_parent,
                           &CDialog::StaticProc, reinterpret_cast<LPARAM>(this));
}

void CDialog::EndDialog(INT_PTR result) {
  if (m_hWnd) ::EndDialog(m_hWnd, result);
}

bool CDialog::UpdateData(bool save) {
  CDataExchange dx(this, save);
  DoDataExchange(&dx);
  return !dx.m_failed;
}

void CDialog::OnOK() {
  if (UpdateData(true)) EndDialog(IDOK);
}

INT_PTR CALLBACK CDialog::StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CDialog* self;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<CDialog*>(lParam);
    ::SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_hWnd = hwnd;
  } else {
    self = reinterpret_cast<CDialog*>(::GetWindowLongPtrA(hwnd, DWLP_USER));
  }
  // Messages sent while the dialog is being created (WM_SETFONT) arrive before WM_INITDIALOG.
  if (!self) return FALSE;
  INT_PTR handled = self->Proc(message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrA(hwnd, DWLP_USER, 0);
    self->m_hWnd = nullptr;
    self->OnDestroyed();
  }
  return handled;
}

INT_PTR CDialog::Proc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) return OnInitDialog();
  LRESULT result = 0;
  if (OnMessage(message, wParam, lParam, result)) {
    // A few messages return their result directly; the rest go through DWLP_MSGRESULT.
    switch (message) {
      case WM_CTLCOLORMSGBOX: case WM_CTLCOLOREDIT: case WM_CTLCOLORLISTBOX:
      case WM_CTLCOLORBTN: case WM_CTLCOLORDLG: case WM_CTLCOLORSCROLLBAR:
      case WM_CTLCOLORSTATIC: case WM_COMPAREITEM: case WM_VKEYTOITEM: case WM_CHARTOITEM:
      case WM_QUERYDRAGICON:
        return static_cast<INT_PTR>(result);
      default:
        ::SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
  }
  // Enter and Escape as the dialog manager turns them into commands (notification code 0,
  // which is also BN_CLICKED), and clicks of buttons with those ids.
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
    if (LOWORD(wParam) == IDOK) {
      OnOK();
      return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
      OnCancel();
      return TRUE;
    }
  }
  return FALSE;
}
