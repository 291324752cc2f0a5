// The dialog base's message table, run in a real modal dialog: what a handler answers must
// stay its answer when, while it runs, the window gets other messages whose handlers leave
// them to the system (ShowWindow, for one, sends several before it returns).
#include <gtest/gtest.h>
#include <windows.h>

#include "brennix/ui/dialog.h"
#include "brennix/ui/tests/dialog_base_test_ids.h"

namespace {

constexpr UINT kOuter = WM_APP + 1;  // answered 42 by its handler
constexpr UINT kInner = WM_APP + 2;  // left to the system
constexpr UINT kProbe = WM_APP + 3;  // posted at start: sends kOuter, then ends the dialog

class CNestingDialog : public CDialog {
 public:
  CNestingDialog() : CDialog(IDD_BARE, nullptr) {}
  LRESULT outerAnswer = -1;
  int innerCalls = 0;

 protected:
  BOOL OnInitDialog() override {
    ::PostMessageA(m_hWnd, kProbe, 0, 0);
    return TRUE;
  }
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    return DispatchTable(this, kTable, message, wParam, lParam, result);
  }

 private:
  LRESULT OnOuter(WPARAM, LPARAM) {
    ::SendMessageA(m_hWnd, kInner, 0, 0);
    return 42;
  }
  LRESULT OnInner(WPARAM, LPARAM) {
    ++innerCalls;
    Default();
    return 0;
  }
  LRESULT OnProbe(WPARAM, LPARAM) {
    // Handled, a dialog's answer comes back from the system's dialog procedure; left to the
    // system, a private message answers 0.
    outerAnswer = ::SendMessageA(m_hWnd, kOuter, 0, 0);
    EndDialog(IDOK);
    return 0;
  }

  static const CMessageEntry<CNestingDialog> kTable[3];
};

const CMessageEntry<CNestingDialog> CNestingDialog::kTable[3] = {
    MapMessage(kOuter, &CNestingDialog::OnOuter),
    MapMessage(kInner, &CNestingDialog::OnInner),
    MapMessage(kProbe, &CNestingDialog::OnProbe),
};

TEST(DialogMessageTable, AHandledMessageStaysHandledWhenANestedOneIsLeftToTheSystem) {
  CNestingDialog dialog;
  ASSERT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.innerCalls, 1);
  EXPECT_EQ(dialog.outerAnswer, 42);
}

}  // namespace
