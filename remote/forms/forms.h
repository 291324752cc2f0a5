// A small form layer over Win32, just enough for the remote control's one window: a form with
// buttons, combo boxes, check boxes, group boxes, labels, a panel and a masked edit; the
// application object with its message loop; ShowMessage. It keeps the form framework's names
// and behaviour where the window relies on them (Caption, Visible, Enabled, Checked, ItemIndex,
// Text, Tag; OnClick, OnChange; setting Checked fires OnClick). Single-threaded: every object
// here belongs to the thread that created the form.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/forms/mask_text.h"

namespace forms {

class TObject {
 public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

class TWinContainer;
class TForm;

// A control: one child window, placed in its parent's client coordinates (pixels).
class TControl : public TObject {
 public:
  ~TControl() override;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  HWND Handle() const { return FHandle; }
  TWinContainer* Parent() const { return FParent; }

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  // The control's own Visible flag; it shows only while every parent is visible too.
  bool Visible() const;
  void SetVisible(bool visible);
  bool Enabled() const;
  void SetEnabled(bool enabled);
  // Whether the control can take the focus now: it and all its parents visible and enabled.
  bool CanFocus() const;
  // Gives the control the focus; does nothing when CanFocus is false.
  void SetFocus();

  int Tag = 0;  // free for the form's own use

  // The parent's window procedure hands every WM_COMMAND notification of this control here.
  virtual void Notify(int code);

  // The control that owns `hwnd`, or nullptr.
  static TControl* FromHandle(HWND hwnd);

 protected:
  TControl() = default;
  // Creates the window at design (96-DPI pixels, scaled to the form's DPI); the form's font is
  // applied.
  void Create(TWinContainer* parent, const char* className, DWORD style, DWORD exStyle,
              const RECT& design, const std::string& caption);
  HWND FHandle = nullptr;
  TWinContainer* FParent = nullptr;
};

// A control that holds others: the form, group boxes and panels.
class TWinContainer : public TControl {
 public:
  TForm* Form();

 protected:
  // The window procedure of every container: routes WM_COMMAND to the notifying control.
  static LRESULT CALLBACK ContainerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  static const char* RegisterContainerClass(const char* name);
  virtual LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);
};

class TGroupBox : public TWinContainer {
 public:
  TGroupBox(TWinContainer* parent, const RECT& bounds, const std::string& caption);

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
};

// A plain area without bevel.
class TPanel : public TWinContainer {
 public:
  TPanel(TWinContainer* parent, const RECT& bounds);
};

class TLabel : public TControl {
 public:
  TLabel(TWinContainer* parent, const RECT& bounds, const std::string& caption,
         bool wordWrap = false);
};

class TButton : public TControl {
 public:
  TButton(TWinContainer* parent, const RECT& bounds, const std::string& caption);
  TNotifyEvent OnClick;
  // What a click does: runs OnClick.
  void Click();
  void Notify(int code) override;
};

class TCheckBox : public TControl {
 public:
  // `leftText`: the caption stands left of the box.
  TCheckBox(TWinContainer* parent, const RECT& bounds, const std::string& caption, bool leftText);
  TNotifyEvent OnClick;
  bool Checked() const;
  // Changing the state runs OnClick, as a click does.
  void SetChecked(bool checked);
  void Notify(int code) override;
};

// An editable drop-down list. ItemIndex is the selected entry; after the user typed into the
// field it is the entry whose text equals the typed text (without regard to case), or -1.
class TComboBox : public TControl {
 public:
  TComboBox(TWinContainer* parent, const RECT& bounds, int dropDownHeight);
  TNotifyEvent OnChange;  // a selection from the list or a change typed into the field
  void AddItem(const std::string& item);
  int ItemCount() const;
  int ItemIndex() const;
  // Selects entry `index` (-1: none); the field shows its text. Runs no OnChange.
  void SetItemIndex(int index);
  std::string Text() const;
  // Sets the field's text and selects no entry (ItemIndex -1); runs no OnChange.
  void SetText(const std::string& text);
  void Notify(int code) override;

 private:
  bool FTyped = false;     // the field holds typed text, not a selection
  int FTypedIndex = -1;    // the entry that the typed text names, if FTyped
  bool FSettingText = false;
};

// An edit with the delay field's mask "####;1;0" (the only mask this layer knows): see
// TMaskText.
class TMaskEdit : public TControl {
 public:
  TMaskEdit(TWinContainer* parent, const RECT& bounds, const std::string& text);
  ~TMaskEdit() override;
  std::string Text() const;
  // Sets the text fitted into the mask.
  void SetText(const std::string& text);

 private:
  static LRESULT CALLBACK EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void Apply(const TMaskText& mask, size_t caret);
  WNDPROC FEditProc = nullptr;
};

// A top-level window of fixed size holding the controls. The form owns every control made with
// Add; they are destroyed with it.
class TForm : public TWinContainer {
 public:
  // `className` names the window class (the form's type); `bounds` is the outer rectangle on
  // the screen in pixels of a 96-DPI screen. Its size, and every control's bounds, are scaled to
  // the screen's DPI when the windows are made (the program is DPI aware: its manifest says
  // so), so the layout grows with the font.
  TForm(const char* className, const std::string& caption, const RECT& bounds);
  ~TForm() override;

  // Makes a control owned by this form.
  template <class T, class... Args>
  T* Add(Args&&... args) {
    auto control = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = control.get();
    FComponents.push_back(std::move(control));
    return raw;
  }

  TNotifyEvent OnClose;  // runs when the form is asked to close, before it closes
  void Show();
  // Closes the form: runs OnClose, then, for the application's main form, ends the program
  // (Application->Terminate); another form is hidden.
  void Close();
  HFONT Font() const { return FFont; }
  // The screen's dots per inch, which the form's font and layout follow (96 is 100 %).
  int PixelsPerInch() const { return FPixelsPerInch; }

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  // Destroys every control, children before their containers. Forms call it from their
  // destructor once their own end handler has run, so the handler still finds its controls.
  void DestroyComponents();

 private:
  std::vector<std::unique_ptr<TControl>> FComponents;
  HFONT FFont = nullptr;
  int FPixelsPerInch = 96;
};

// The program object: its main form and message loop.
class TApplication {
 public:
  // Resets the state of a previous run; the title becomes the program file's name without
  // extension.
  void Initialize();
  // Creates a form of type F; the first one becomes the main form.
  template <class F>
  void CreateForm(F*& form) {
    form = new F();
    if (!FMainForm) FMainForm = form;
  }
  // Shows the main form and dispatches messages until Terminate; then destroys the main form.
  void Run();
  // Dispatches every message waiting in the thread's queue, then returns. A quit message ends
  // the program's loop (Terminated becomes true).
  void ProcessMessages();
  // Asks the message loop to end.
  void Terminate();
  bool Terminated() const { return FTerminated; }
  TForm* MainForm() const { return FMainForm; }
  // Forgets the main form without destroying it (its owner destroys it).
  void ReleaseMainForm() { FMainForm = nullptr; }
  const std::string& Title() const { return FTitle; }

 private:
  bool ProcessMessage();
  bool FTerminated = false;
  TForm* FMainForm = nullptr;
  std::string FTitle;
};

extern TApplication* Application;

// A modal message box with an OK button, the application's title as its caption and `text`
// shown as it stands.
void ShowMessage(const std::string& text);

}  // namespace forms
