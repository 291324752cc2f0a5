/*
 * Wraps Win32 windows in small control objects. Create makes each window, scales it from the
 * 96-DPI design, gives it the form's font and stores the object in GWLP_USERDATA. Container
 * windows route each WM_COMMAND back through that pointer to the child's Notify, which raises
 * OnClick or OnChange. TMaskEdit subclasses an edit so every change passes through TMaskText.
 * TApplication runs the message loop and deletes the main form only after that loop has ended.
 */
#include "remote/forms/forms.h"

#include <algorithm>

namespace forms {

namespace {

TApplication g_application;

// Child window ids start above the dialog-manager ids (IDOK 1, IDCANCEL 2, ...), so Enter or
// Escape handled by IsDialogMessage never looks like one of our controls.
int g_nextId = 100;

// Sizes the buffer for the reported length plus the terminator, then keeps only the characters
// actually copied; a length of 0 or a failed read gives an empty string.
std::string WindowText(HWND hwnd) {
  int n = GetWindowTextLengthA(hwnd);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  n = GetWindowTextA(hwnd, s.data(), n + 1);
  s.resize(static_cast<size_t>(std::max(n, 0)));
  return s;
}

}  // namespace

TApplication* Application = &g_application;

// ---- TControl ---------------------------------------------------------------------------------

TControl::~TControl() {
  // The user data is cleared first. Messages sent while the window is destroyed then find no
  // object through FromHandle and never reach this half-destroyed one.
  if (FHandle && IsWindow(FHandle)) {
    SetWindowLongPtrA(FHandle, GWLP_USERDATA, 0);
    DestroyWindow(FHandle);
  }
}

namespace {
// A rectangle of the 96-DPI design at dpi.
RECT Scaled(const RECT& r, int dpi) {
  // At 144 DPI the design rectangle {8,16,108,40} becomes {12,24,162,60}; MulDiv rounds each
  // coordinate to the nearest pixel.
  if (dpi == 96) return r;
  return {MulDiv(r.left, dpi, 96), MulDiv(r.top, dpi, 96), MulDiv(r.right, dpi, 96),
          MulDiv(r.bottom, dpi, 96)};
}
// The same place on the screen, the size of the 96-DPI design at dpi.
RECT ScaledSize(const RECT& r, int dpi) {
  // Only the width and height grow with dpi; the top-left corner stays where the caller put it.
  return {r.left, r.top, r.left + MulDiv(r.right - r.left, dpi, 96),
          r.top + MulDiv(r.bottom - r.top, dpi, 96)};
}
}  // namespace

void TControl::Create(TWinContainer* parent, const char* className, DWORD style, DWORD exStyle,
                      const RECT& design, const std::string& caption) {
  FParent = parent;
  // Only controls under a form are scaled. A window without a parent, such as the form itself,
  // uses the rectangle as given, which TForm has already sized.
  const RECT b = parent && parent->Form() ? Scaled(design, parent->Form()->PixelsPerInch())
                                          : design;
  HWND parentHandle = parent ? parent->Handle() : nullptr;
  HMENU id = parent ? reinterpret_cast<HMENU>(static_cast<INT_PTR>(g_nextId++)) : nullptr;
  if (parent) style |= WS_CHILD | WS_CLIPSIBLINGS;
  FHandle = CreateWindowExA(exStyle, className, caption.c_str(), style, b.left, b.top,
                            b.right - b.left, b.bottom - b.top, parentHandle, id,
                            GetModuleHandleA(nullptr), nullptr);
  // On failure the control keeps a null handle and gets neither its object pointer nor its font.
  if (!FHandle) return;
  // Messages sent during CreateWindowExA arrive before this and find no object. From here on,
  // FromHandle maps the window back to this control.
  SetWindowLongPtrA(FHandle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  if (parent && parent->Form() && parent->Form()->Font())
    SendMessageA(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(parent->Form()->Font()), FALSE);
}

TControl* TControl::FromHandle(HWND hwnd) {
  return hwnd ? reinterpret_cast<TControl*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA)) : nullptr;
}

std::string TControl::Caption() const { return WindowText(FHandle); }
void TControl::SetCaption(const std::string& caption) { SetWindowTextA(FHandle, caption.c_str()); }

// Reads the window's own WS_VISIBLE bit, so a control inside a hidden group still reports itself
// visible.
bool TControl::Visible() const { return (GetWindowLongA(FHandle, GWL_STYLE) & WS_VISIBLE) != 0; }
void TControl::SetVisible(bool visible) { ShowWindow(FHandle, visible ? SW_SHOWNA : SW_HIDE); }

bool TControl::Enabled() const { return IsWindowEnabled(FHandle) != FALSE; }
void TControl::SetEnabled(bool enabled) { EnableWindow(FHandle, enabled); }

bool TControl::CanFocus() const {
  // Checks each window from the control up to and including the first one without WS_CHILD. A
  // single hidden or disabled window on that chain, such as a hidden test group around a button,
  // makes the control unfocusable.
  for (HWND h = FHandle; h; h = GetParent(h)) {
    if (!(GetWindowLongA(h, GWL_STYLE) & WS_VISIBLE) || !IsWindowEnabled(h)) return false;
    if (!(GetWindowLongA(h, GWL_STYLE) & WS_CHILD)) break;
  }
  return true;
}

void TControl::SetFocus() {
  if (CanFocus()) ::SetFocus(FHandle);
}

void TControl::Notify(int) {}

// ---- containers -------------------------------------------------------------------------------

TForm* TWinContainer::Form() {
  // Walks up to the outermost container. The result is null when that container is not a TForm,
  // and Create then skips scaling and the font.
  TWinContainer* c = this;
  while (c->Parent()) c = c->Parent();
  return dynamic_cast<TForm*>(c);
}

const char* TWinContainer::RegisterContainerClass(const char* name) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  // Each class name is registered once; later calls find the class and return the name as is.
  if (GetClassInfoExA(GetModuleHandleA(nullptr), name, &wc)) return name;
  wc.cbSize = sizeof wc;
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = &TWinContainer::ContainerProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  // Uses the program's icon resource 1 when present, otherwise the standard application icon.
  wc.hIcon = LoadIcon(GetModuleHandleA(nullptr), MAKEINTRESOURCE(1));
  if (!wc.hIcon) wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = name;
  RegisterClassExA(&wc);
  return name;
}

LRESULT CALLBACK TWinContainer::ContainerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Before Create stores the object, and after the destructor clears it, messages go to
  // DefWindowProcA.
  auto* self = dynamic_cast<TWinContainer*>(TControl::FromHandle(hwnd));
  if (self) return self->HandleMessage(msg, wParam, lParam);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

LRESULT TWinContainer::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  // A control's WM_COMMAND carries its window in lParam and the notification code in the high word
  // of wParam. Messages with lParam 0, such as menus and accelerators, and windows without an
  // object go to DefWindowProcA.
  if (msg == WM_COMMAND && lParam) {
    if (TControl* c = TControl::FromHandle(reinterpret_cast<HWND>(lParam))) {
      c->Notify(HIWORD(wParam));
      return 0;
    }
  }
  return DefWindowProcA(FHandle, msg, wParam, lParam);
}

TGroupBox::TGroupBox(TWinContainer* parent, const RECT& bounds, const std::string& caption) {
  Create(parent, RegisterContainerClass("TGroupBox"), WS_VISIBLE, WS_EX_CONTROLPARENT, bounds,
         caption);
}

LRESULT TGroupBox::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != WM_PAINT) return TWinContainer::HandleMessage(msg, wParam, lParam);
  // The frame is drawn here rather than by a group-box control: a sibling control would paint
  // over the controls inside it.
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(FHandle, &ps);
  HGDIOBJ oldFont = Form() && Form()->Font() ? SelectObject(dc, Form()->Font()) : nullptr;
  const std::string caption = Caption();
  SIZE text{};
  // The height of "Xg" gives the text line height. The etched frame starts half a line down, so
  // its top edge runs through the middle of the caption.
  GetTextExtentPoint32A(dc, "Xg", 2, &text);
  RECT frame{};
  GetClientRect(FHandle, &frame);
  frame.top += text.cy / 2;
  DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
  if (!caption.empty()) {
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    SetTextColor(dc, GetSysColor(IsWindowEnabled(FHandle) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    SetBkMode(dc, OPAQUE);
    SIZE size{};
    GetTextExtentPoint32A(dc, caption.c_str(), static_cast<int>(caption.size()), &size);
    // The opaque rectangle reaches 2 pixels on either side of the caption drawn at x 8, erasing
    // the edge behind the text; a disabled group draws it grayed.
    RECT back{6, 0, 6 + size.cx + 4, size.cy};
    ExtTextOutA(dc, 8, 0, ETO_OPAQUE, &back, caption.c_str(), static_cast<UINT>(caption.size()),
                nullptr);
  }
  if (oldFont) SelectObject(dc, oldFont);
  EndPaint(FHandle, &ps);
  return 0;
}

TPanel::TPanel(TWinContainer* parent, const RECT& bounds) {
  // WS_EX_CONTROLPARENT lets IsDialogMessageA tab into the panel's children as if they sat on the
  // form.
  Create(parent, RegisterContainerClass("TPanel"), WS_VISIBLE, WS_EX_CONTROLPARENT, bounds, "");
}

// ---- simple controls --------------------------------------------------------------------------

TLabel::TLabel(TWinContainer* parent, const RECT& bounds, const std::string& caption,
               bool wordWrap) {
  Create(parent, "STATIC", WS_VISIBLE | SS_NOPREFIX | (wordWrap ? SS_LEFT : SS_LEFTNOWORDWRAP), 0,
         bounds, caption);
}

TButton::TButton(TWinContainer* parent, const RECT& bounds, const std::string& caption) {
  Create(parent, "BUTTON", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, bounds, caption);
}

void TButton::Click() {
  if (OnClick) OnClick(this);
}

void TButton::Notify(int code) {
  if (code == BN_CLICKED) Click();
}

TCheckBox::TCheckBox(TWinContainer* parent, const RECT& bounds, const std::string& caption,
                     bool leftText) {
  // Uses BS_CHECKBOX rather than the auto style, so the control never toggles itself. Every change
  // of state, by the user or by code, goes through SetChecked.
  Create(parent, "BUTTON", WS_VISIBLE | WS_TABSTOP | BS_CHECKBOX | (leftText ? BS_LEFTTEXT : 0), 0,
         bounds, caption);
}

bool TCheckBox::Checked() const { return SendMessageA(FHandle, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void TCheckBox::SetChecked(bool checked) {
  // Setting the state the box already has does nothing and raises no OnClick. Any real change
  // raises it, whether it comes from a click or from code.
  if (checked == Checked()) return;
  SendMessageA(FHandle, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  if (OnClick) OnClick(this);
}

void TCheckBox::Notify(int code) {
  if (code == BN_CLICKED) SetChecked(!Checked());
}

// ---- combo box --------------------------------------------------------------------------------

TComboBox::TComboBox(TWinContainer* parent, const RECT& bounds, int dropDownHeight) {
  RECT b = bounds;
  b.bottom = b.top + dropDownHeight;  // the window's height includes its drop-down list
  Create(parent, "COMBOBOX", WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL,
         0, b, "");
}

void TComboBox::AddItem(const std::string& item) {
  SendMessageA(FHandle, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
}

int TComboBox::ItemCount() const { return static_cast<int>(SendMessageA(FHandle, CB_GETCOUNT, 0, 0)); }

int TComboBox::ItemIndex() const {
  // After typing, this returns the index found for the typed text instead of the list's selection:
  // the matching item's index, or -1.
  if (FTyped) return FTypedIndex;
  return static_cast<int>(SendMessageA(FHandle, CB_GETCURSEL, 0, 0));
}

void TComboBox::SetItemIndex(int index) {
  FTyped = false;
  // FSettingText makes Notify ignore any notification sent during the change, so a change made by
  // code raises no OnChange.
  FSettingText = true;
  SendMessageA(FHandle, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  FSettingText = false;
}

std::string TComboBox::Text() const { return WindowText(FHandle); }

void TComboBox::SetText(const std::string& text) {
  FTyped = false;
  FSettingText = true;
  // Clears the list selection first, so ItemIndex is -1 afterwards even when the text equals an
  // item.
  SendMessageA(FHandle, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  SetWindowTextA(FHandle, text.c_str());
  FSettingText = false;
}

void TComboBox::Notify(int code) {
  // Ignores notifications caused by SetItemIndex, SetText or the text copy below.
  if (FSettingText) return;
  if (code == CBN_SELCHANGE) {
    FTyped = false;
    // The field shows the new entry only after this notification; the handler must see it now.
    int sel = static_cast<int>(SendMessageA(FHandle, CB_GETCURSEL, 0, 0));
    if (sel >= 0) {
      int n = static_cast<int>(SendMessageA(FHandle, CB_GETLBTEXTLEN, sel, 0));
      std::string item(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
      SendMessageA(FHandle, CB_GETLBTEXT, sel, reinterpret_cast<LPARAM>(item.data()));
      item.resize(static_cast<size_t>(std::max(n, 0)));
      // Guarded like SetText, so writing the field does not come back here as an edit change.
      FSettingText = true;
      SetWindowTextA(FHandle, item.c_str());
      FSettingText = false;
    }
    if (OnChange) OnChange(this);
  } else if (code == CBN_EDITCHANGE) {
    std::string text = Text();
    // CB_FINDSTRINGEXACT matches a whole item without regard to case; -1 searches from the start
    // of the list.
    int found = static_cast<int>(SendMessageA(FHandle, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                              reinterpret_cast<LPARAM>(text.c_str())));
    FTyped = true;
    FTypedIndex = found == CB_ERR ? -1 : found;
    if (OnChange) OnChange(this);
  }
}

// ---- masked edit ------------------------------------------------------------------------------

TMaskEdit::TMaskEdit(TWinContainer* parent, const RECT& bounds, const std::string& text) {
  // The initial text passes through TMaskText::Fit, and the edit holds at most TMaskText::Length
  // characters. FEditProc keeps the original procedure for every message EditProc does not handle
  // itself.
  Create(parent, "EDIT", WS_VISIBLE | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
         bounds, TMaskText::Fit(text));
  SendMessageA(FHandle, EM_LIMITTEXT, TMaskText::Length, 0);
  FEditProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(FHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TMaskEdit::EditProc)));
}

TMaskEdit::~TMaskEdit() {
  // Puts the original procedure back before the base destructor destroys the window, so no message
  // of the destruction reaches EditProc once this object is gone.
  if (FHandle && IsWindow(FHandle) && FEditProc)
    SetWindowLongPtrA(FHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FEditProc));
}

std::string TMaskEdit::Text() const { return WindowText(FHandle); }

void TMaskEdit::SetText(const std::string& text) {
  // Sends already fitted text straight to the original procedure, bypassing EditProc.
  CallWindowProcA(FEditProc, FHandle, WM_SETTEXT, 0,
                  reinterpret_cast<LPARAM>(TMaskText::Fit(text).c_str()));
}

void TMaskEdit::Apply(const TMaskText& mask, size_t caret) {
  CallWindowProcA(FEditProc, FHandle, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(mask.text.c_str()));
  CallWindowProcA(FEditProc, FHandle, EM_SETSEL, caret, caret);
}

LRESULT CALLBACK TMaskEdit::EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<TMaskEdit*>(TControl::FromHandle(hwnd));
  if (!self) return DefWindowProcA(hwnd, msg, wParam, lParam);
  DWORD selStart = 0, selEnd = 0;
  // Reads the field's fitted text and its selection into selStart and selEnd, which the cases
  // below pass to Type or Erase.
  auto current = [&] {
    TMaskText m;
    m.text = TMaskText::Fit(self->Text());
    CallWindowProcA(self->FEditProc, hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart),
                    reinterpret_cast<LPARAM>(&selEnd));
    return m;
  };
  switch (msg) {
    case WM_CHAR: {
      char c = static_cast<char>(wParam);
      if (c == '\b') {
        TMaskText m = current();
        // Backspace erases with true; Delete, Cut and Clear erase with false. Each call returns
        // the caret that Apply puts back.
        self->Apply(m, m.Erase(selStart, selEnd, true));
        return 0;
      }
      if (static_cast<unsigned char>(c) < 0x20) break;  // Ctrl+C, Ctrl+V, ... as usual
      if (!TMaskText::Accepts(c)) {
        MessageBeep(MB_OK);
        return 0;
      }
      TMaskText m = current();
      self->Apply(m, m.Type(selStart, selEnd, c));
      return 0;
    }
    case WM_KEYDOWN:
      if (wParam == VK_DELETE) {
        TMaskText m = current();
        self->Apply(m, m.Erase(selStart, selEnd, false));
        return 0;
      }
      break;
    case WM_CLEAR:
    case WM_CUT: {
      // The original procedure copies the selection before it is erased.
      if (msg == WM_CUT) CallWindowProcA(self->FEditProc, hwnd, WM_COPY, 0, 0);
      TMaskText m = current();
      self->Apply(m, m.Erase(selStart, selEnd, false));
      return 0;
    }
    case WM_PASTE: {
      std::string pasted;
      if (OpenClipboard(hwnd)) {
        if (HANDLE data = GetClipboardData(CF_TEXT)) {
          if (const char* p = static_cast<const char*>(GlobalLock(data))) {
            pasted = p;
            GlobalUnlock(data);
          }
        }
        CloseClipboard();
      }
      TMaskText m = current();
      size_t caret = selStart;
      size_t end = selEnd;
      // Pasted characters are typed one by one: the first replaces the selection, and each later
      // one goes in at the caret the previous one left. Rejected characters are dropped, and a
      // closed clipboard or missing text types nothing.
      for (char c : pasted) {
        if (!TMaskText::Accepts(c)) continue;
        caret = m.Type(caret, end, c);
        end = caret;
      }
      self->Apply(m, caret);
      return 0;
    }
    case WM_SETTEXT:
      // Text set from anywhere, SetWindowTextA included, is fitted before the edit stores it; a
      // null text counts as empty.
      return CallWindowProcA(self->FEditProc, hwnd, msg, 0,
                             reinterpret_cast<LPARAM>(
                                 TMaskText::Fit(lParam ? reinterpret_cast<const char*>(lParam) : "")
                                     .c_str()));
    default:
      break;
  }
  return CallWindowProcA(self->FEditProc, hwnd, msg, wParam, lParam);
}

// ---- form -------------------------------------------------------------------------------------

TForm::TForm(const char* className, const std::string& caption, const RECT& bounds) {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  FPixelsPerInch = dpi > 0 ? dpi : 96;
  // Creates an 8-point font. At 96 DPI the height is -11 (8*96/72 = 10.67, rounded), and at 144
  // DPI it is -16. The negative value asks for the character height rather than the cell height.
  FFont = CreateFontA(-MulDiv(8, FPixelsPerInch, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                      DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                      DEFAULT_PITCH | FF_SWISS, "MS Sans Serif");
  Create(nullptr, RegisterContainerClass(className),
         WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN,
         WS_EX_CONTROLPARENT, ScaledSize(bounds, FPixelsPerInch), caption);
}

TForm::~TForm() {
  // Empties the controls, last added first, while the font they use still exists.
  DestroyComponents();
  if (Application->MainForm() == this) Application->ReleaseMainForm();
  if (FFont) DeleteObject(FFont);
}

void TForm::DestroyComponents() {
  while (!FComponents.empty()) FComponents.pop_back();
}

void TForm::Show() {
  ShowWindow(FHandle, SW_SHOW);
  UpdateWindow(FHandle);
}

void TForm::Close() {
  // OnClose runs first, so the form can end a running cycle before the program is told to stop. A
  // form other than the main one is only hidden.
  if (OnClose) OnClose(this);
  if (Application->MainForm() == this)
    Application->Terminate();
  else
    ShowWindow(FHandle, SW_HIDE);
}

LRESULT TForm::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CLOSE) {
    // The window is destroyed by its owner once the message loop has ended, never here: a
    // handler further up the stack (a running cycle) may still be using its controls.
    Close();
    return 0;
  }
  return TWinContainer::HandleMessage(msg, wParam, lParam);
}

// ---- application ------------------------------------------------------------------------------

void TApplication::Initialize() {
  FTerminated = false;
  char path[MAX_PATH] = "";
  // The title is the program's file name without folder or extension: Remote.exe gives Remote.
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string name = path;
  size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  FTitle = name;
  // A quit request of a previous run must not end this one's first modal loop.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

bool TApplication::ProcessMessage() {
  MSG msg;
  if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT) {
    // WM_QUIT marks the application terminated even when a nested loop inside a handler takes it,
    // so Run's loop still ends.
    FTerminated = true;
    return true;
  }
  // Only messages for the main form's windows go to IsDialogMessageA; all others are translated
  // and dispatched as usual.
  HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
  // Tab, arrows and accelerators move between the form's controls as in a dialog.
  if (root && FMainForm && root == FMainForm->Handle() && IsDialogMessageA(root, &msg)) return true;
  TranslateMessage(&msg);
  DispatchMessageA(&msg);
  return true;
}

void TApplication::ProcessMessages() {
  // Handles every pending message and returns as soon as the queue is empty, without waiting.
  while (ProcessMessage()) {
  }
}

void TApplication::Run() {
  if (!FMainForm) return;
  FMainForm->Show();
  while (!FTerminated) {
    // WaitMessage sleeps until new input arrives instead of spinning.
    if (!ProcessMessage()) WaitMessage();
  }
  // The main form is deleted only here, once the loop has ended and none of its handlers is still
  // on the stack.
  delete FMainForm;
  FMainForm = nullptr;
}

void TApplication::Terminate() {
  // The flag ends Run's loop at its next check. The posted WM_QUIT also wakes a WaitMessage and
  // reaches any loop that reads the queue.
  FTerminated = true;
  PostQuitMessage(0);
}

void ShowMessage(const std::string& text) {
  // The box is owned by the main form when there is one, so it stays in front of that form and
  // blocks its input. MessageBoxA runs its own message loop until OK is pressed.
  HWND owner = Application->MainForm() ? Application->MainForm()->Handle() : nullptr;
  MessageBoxA(owner, text.c_str(), Application->Title().c_str(), MB_OK);
}

}  // namespace forms
