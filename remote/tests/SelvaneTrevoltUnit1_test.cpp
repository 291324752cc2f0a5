// The real window under Wine, driven with the messages a user's clicks send, with a peer on a
// virtual port checking every byte that reaches the display's end. Message boxes are answered
// by a thread of the test and their texts checked.
#include "remote/SelvaneTrevoltUnit1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "remote/tests/win32_test_support.h"

namespace {

using rt::Hex;
using rt::TRecordingCalls;

// Exact text of the message box shown when a command is sent while not connected; the tests
// compare box texts with it in full.
const char kNotConnected[] = "You need to open a communication port and use Connect first.";

// What a user's action sends to the window.
void Click(forms::TControl* c) { SendMessageA(c->Handle(), BM_CLICK, 0, 0); }
// Posts instead of sending, so the caller does not wait for the handler to return; the helper
// threads use it to stop a cycle that is looping inside the window thread's click handler.
void PostClick(forms::TControl* c) { PostMessageA(c->Handle(), BM_CLICK, 0, 0); }
// Sends the parent the WM_COMMAND a control sends itself, carrying the control's ID and the
// notification code, so the form's handler runs as it would after real input.
void Notify(forms::TControl* c, WORD code) {
  SendMessageA(GetParent(c->Handle()), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c->Handle()), code),
               reinterpret_cast<LPARAM>(c->Handle()));
}
// CB_SETCURSEL changes the selection without notifying the parent, so the CBN_SELCHANGE a user's
// pick would cause is sent afterwards by hand.
void Pick(TComboBox* list, int index) {
  SendMessageA(list->Handle(), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  Notify(list, CBN_SELCHANGE);
}
// Replaces the combo box's edit text, then raises CBN_EDITCHANGE as typing would; the text need
// not match any entry.
void TypeInto(TComboBox* list, const char* text) {
  SetWindowTextA(list->Handle(), text);
  Notify(list, CBN_EDITCHANGE);
}
// Selects the whole field first, so the keys replace its contents from the first position; each
// character arrives as a WM_CHAR, which lets the field's mask accept or refuse it.
void TypeDelay(TMaskEdit* field, const char* keys) {
  SendMessageA(field->Handle(), EM_SETSEL, 0, -1);
  for (const char* k = keys; *k; ++k) SendMessageA(field->Handle(), WM_CHAR, *k, 0);
}

// Waits up to 10 s for `done`; a helper thread never waits forever for a window that failed.
bool WaitUntil(const std::function<bool()>& done) {
  // The unsigned DWORD subtraction stays correct when the tick count wraps; polling every 1 ms
  // bounds the wait at about 10 s.
  for (DWORD start = GetTickCount(); GetTickCount() - start < 10000; Sleep(1)) {
    if (done()) return true;
  }
  return false;
}

// Each test gets a freshly created window, a settings file holding a valid connect sequence, and
// two peers: peerA reads what the window writes after picking rt::kPortA, which opens
// TestComs()[0], and peerB does the same for rt::kPortB. Message boxes are answered by `boxes`,
// which also records their texts.
class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two port pairs are needed: peerA listens on index 1 and peerB on index 3.
    ASSERT_GE(rt::TestComs().size(), 4u) << "run through vcom.py (BRX_TEST_COMS unset)";
    rt::WriteIni(rt::IniWithSequence());
    peerA = std::make_unique<rt::TPeer>(rt::TestComs()[1]);
    peerB = std::make_unique<rt::TPeer>(rt::TestComs()[3]);
    ASSERT_TRUE(peerA->IsOpen() && peerB->IsOpen());
    // The end of an earlier test's window may have left its disconnect frame on the line.
    peerA->Drain(30);
    peerB->Drain(30);
    // The window is made only after the peers are open and drained, so the test sees every byte
    // the window writes.
    MakeWindow();
  }
  void TearDown() override {
    DestroyWindowUnderTest();
    rt::RemoveIni();
  }
  void MakeWindow() {
    forms::Application->Initialize();
    forms::Application->CreateForm(w);
    w->Show();
  }
  void DestroyWindowUnderTest() {
    // Deleting the form can itself write the disconnect frame when connected, which several tests
    // read after this call; pumping afterwards lets queued messages run before the next check.
    delete w;
    w = nullptr;
    // The global form pointer is cleared as WinMain does, so no later code sees a deleted form.
    frmSelvaneTrevolt = nullptr;
    forms::Application->ProcessMessages();
  }
  // Port 3 open and connected; the peer has taken the connect sequence.
  void Connect() {
    Pick(w->cmbComPort, rt::kPortA);
    ASSERT_TRUE(w->chkComPortOpen->Checked());
    Click(w->btnConnect);
    // The connect sequence is eleven bytes, matching the count ConnectSequence is read with; Tag 1
    // is how the form marks itself connected.
    ASSERT_EQ(Hex(peerA->Read(11)), Hex(rt::kSequence));
    ASSERT_EQ(w->btnConnect->Tag, 1);
  }
  std::string Lists() {
    // The five lists show the first five bytes of the last frame as "$XX"; the check byte is never
    // shown.
    return w->cmbSL->Text() + " " + w->cmbCM0->Text() + " " + w->cmbCM1->Text() + " " +
           w->cmbCM2->Text() + " " + w->cmbCM3->Text();
  }
  void ExpectCycleButtonsAtRest() {
    // Captions are compared exactly, trailing spaces of the SL caption included.
    const char* captions[5] = {"Cycle SL   ", "Cycle CM0", "Cycle CM1", "Cycle CM2", "Cycle CM3"};
    TButton* buttons[5] = {w->btnTestSL, w->btnTestCM0, w->btnTestCM1, w->btnTestCM2, w->btnTestCM3};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(buttons[i]->Caption(), captions[i]);
      EXPECT_TRUE(buttons[i]->Visible()) << captions[i];
    }
    EXPECT_FALSE(w->TestRunning());
  }
  // Runs a cycle started by `button`; `during` runs on a thread of its own while the cycle
  // loops on this one, and must end it.
  void RunCycle(TButton* button, const std::function<void()>& during) {
    // Click is synchronous and the cycle runs inside the click handler, so Click returns only
    // after `during` has stopped the cycle; the helper is started first so it can already be
    // reading the peer.
    std::thread helper(during);
    Click(button);
    helper.join();
  }

  TfrmSelvaneTrevolt* w = nullptr;
  std::unique_ptr<rt::TPeer> peerA, peerB;
  rt::TBoxAnswerer boxes;
};

TEST_F(WindowTest, StartState) {
  // The start state: a 480×480 window, the lists at C0 53 5A 00 00, no port, disconnected, test
  // controls hidden, and delay 0500.
  RECT r{};
  GetWindowRect(w->Handle(), &r);
  EXPECT_EQ(r.right - r.left, 480);
  EXPECT_EQ(r.bottom - r.top, 480);
  EXPECT_EQ(w->Caption(), "Kovarro Selvane K21-4 / Trevolt RQ70 remote control");
  EXPECT_EQ(Lists(), "$C0 $53 $5A $00 $00");
  // Each list has 256 entries whose index is the byte value, so index 0xC0 shows "$C0".
  EXPECT_EQ(w->cmbSL->ItemIndex(), 0xC0);
  EXPECT_EQ(w->cmbCM1->ItemIndex(), 0x5A);
  EXPECT_EQ(w->cmbSL->ItemCount(), 256);
  EXPECT_EQ(w->cmbComPort->Text(), "None");
  // The port list shows "None" with no entry selected; index 0 is the "None" entry, as the later
  // picks of 0 show.
  EXPECT_EQ(w->cmbComPort->ItemIndex(), -1);
  EXPECT_EQ(w->cmbComPort->ItemCount(), 10);
  EXPECT_FALSE(w->chkComPortOpen->Checked());
  EXPECT_FALSE(w->chkComPortOpen->Enabled());
  EXPECT_EQ(w->chkComPortOpen->Caption(), "Com port is open:  ");
  EXPECT_FALSE(w->chkComError->Checked());
  EXPECT_FALSE(w->chkComError->Enabled());
  EXPECT_EQ(w->btnConnect->Caption(), "Connect");
  EXPECT_EQ(w->btnConnect->Tag, 0);
  EXPECT_FALSE(w->btnSendManual->Visible());
  EXPECT_FALSE(w->grpTest->Visible());
  EXPECT_FALSE(w->pnlTest->Visible());
  EXPECT_FALSE(w->chkTestOn->Checked());
  EXPECT_EQ(w->mskTestDelay->Text(), "0500");
  EXPECT_FALSE(w->btnServiceMode->Enabled()) << "no ServiceModeFrame in the settings file";
  EXPECT_EQ(hComPort, INVALID_HANDLE_VALUE);
  ExpectCycleButtonsAtRest();
  EXPECT_EQ(boxes.Count(), 0u);

  // The test checkbox toggles the visibility of both the test group and its panel.
  Click(w->chkTestOn);
  EXPECT_TRUE(w->grpTest->Visible());
  EXPECT_TRUE(w->pnlTest->Visible());
  Click(w->chkTestOn);
  EXPECT_FALSE(w->grpTest->Visible());
  EXPECT_FALSE(w->pnlTest->Visible());
}

TEST_F(WindowTest, DelayFieldKeepsItsMaskUnderTheKeyboard) {
  HWND field = w->mskTestDelay->Handle();
  // Emptied with Delete, then 20 typed: positions without input show 0.
  SendMessageA(field, EM_SETSEL, 0, -1);
  SendMessageA(field, WM_KEYDOWN, VK_DELETE, 0);
  EXPECT_EQ(w->mskTestDelay->Text(), "0000");
  SendMessageA(field, WM_CHAR, '2', 0);
  SendMessageA(field, WM_CHAR, '0', 0);
  EXPECT_EQ(w->mskTestDelay->Text(), "2000");
  // Letters are refused; Backspace blanks the position before the caret.
  SendMessageA(field, WM_CHAR, 'x', 0);
  EXPECT_EQ(w->mskTestDelay->Text(), "2000");
  // Caret after the first position: Backspace blanks the "2", which reads as 0.
  SendMessageA(field, EM_SETSEL, 1, 1);
  SendMessageA(field, WM_CHAR, '\b', 0);
  EXPECT_EQ(w->mskTestDelay->Text(), "0000");
  // Text set from outside is fitted into the four positions.
  SetWindowTextA(field, "12345");
  // Five characters set from outside keep only the first four.
  EXPECT_EQ(w->mskTestDelay->Text(), "1234");
}

TEST_F(WindowTest, EveryCommandButtonSendsItsFrameByteExact) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  struct Row {
    // A pointer to member lets one table name both the button and the exact six bytes it must put
    // on the line.
    TButton* TfrmSelvaneTrevolt::*button;
    const char* wire;
  };
  const Row rows[] = {
      {&TfrmSelvaneTrevolt::btnSourceAnalogRGB, "C0 53 16 02 00 47"},
      {&TfrmSelvaneTrevolt::btnSourceDigitalRGB, "C0 53 16 03 00 46"},
      {&TfrmSelvaneTrevolt::btnSourceSVideo, "C0 53 16 04 00 41"},
      {&TfrmSelvaneTrevolt::btnSourceHDTV, "C0 53 16 05 00 40"},
      {&TfrmSelvaneTrevolt::btnSourceCVBS1, "C0 53 16 06 00 43"},
      {&TfrmSelvaneTrevolt::btnSourceCVBS2, "C0 53 16 07 00 42"},
      {&TfrmSelvaneTrevolt::btnSourceTuner, "C0 53 16 08 00 4D"},
      {&TfrmSelvaneTrevolt::btnSourceComponent, "C0 53 16 09 00 4C"},
      {&TfrmSelvaneTrevolt::btnColor5000K, "C0 53 18 03 00 48"},
      {&TfrmSelvaneTrevolt::btnColor6500K, "C0 53 18 01 00 4A"},
      {&TfrmSelvaneTrevolt::btnColor9300K, "C0 53 18 00 00 4B"},
      {&TfrmSelvaneTrevolt::btnPowerOn, "C0 53 23 00 00 70"},
      {&TfrmSelvaneTrevolt::btnPowerOff, "C0 53 24 00 00 77"},
      {&TfrmSelvaneTrevolt::btnResetNVRAM, "C0 53 16 01 00 44"},
      {&TfrmSelvaneTrevolt::btnSaveData1, "C0 53 17 00 00 44"},
      {&TfrmSelvaneTrevolt::btnSaveData2, "C0 53 18 17 00 5C"},
  };
  for (const Row& row : rows) {
    TButton* b = w->*row.button;
    SCOPED_TRACE(b->Caption());
    Click(b);
    const std::string wire = row.wire;
    // Each byte occupies three characters of `wire` ("XX "), hence offsets 0, 3, 6, 9 and 12 for
    // the five list texts.
    EXPECT_EQ(Hex(peerA->Read(6)), wire);
    // The lists show the frame just sent.
    EXPECT_EQ(Lists(), "$" + wire.substr(0, 2) + " $" + wire.substr(3, 2) + " $" +
                           wire.substr(6, 2) + " $" + wire.substr(9, 2) + " $" + wire.substr(12, 2));
  }
  // Repeated after the table so the lists move from the last row's frame back to a known one.
  Click(w->btnSourceTuner);
  EXPECT_EQ(Hex(peerA->Read(6)), "C0 53 16 08 00 4D");
  EXPECT_EQ(Lists(), "$C0 $53 $16 $08 $00");
  EXPECT_FALSE(w->chkComError->Checked());
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(WindowTest, ConnectAndDisconnect) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(w->btnConnect->Caption(), "Disconnect");
  EXPECT_TRUE(w->btnSendManual->Visible());
  EXPECT_FALSE(w->chkComError->Checked());
  Click(w->btnPowerOn);
  EXPECT_EQ(Hex(peerA->Read(6)), "C0 53 23 00 00 70");

  Click(w->btnConnect);
  // Disconnect writes C0 53 5A 00 00 09 (check 53^5A^00^00 = 09) and resets the lists to that
  // frame, which is also their start state.
  EXPECT_EQ(Hex(peerA->Read(6)), "C0 53 5A 00 00 09");
  EXPECT_EQ(w->btnConnect->Caption(), "Connect");
  EXPECT_EQ(w->btnConnect->Tag, 0);
  EXPECT_FALSE(w->btnSendManual->Visible());
  EXPECT_EQ(Lists(), "$C0 $53 $5A $00 $00");

  // Connect again sends the sequence again, as it stands.
  Click(w->btnConnect);
  EXPECT_EQ(Hex(peerA->Read(11)), Hex(rt::kSequence));
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(WindowTest, FailedDisconnectStillDisconnects) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  {
    rt::TRecordingScope rec;
    // A failed write during Disconnect sets the error indicator but still leaves the form
    // disconnected, and nothing reaches the line.
    TRecordingCalls::FailWrite = true;
    Click(w->btnConnect);
  }
  EXPECT_TRUE(w->chkComError->Checked());
  EXPECT_EQ(w->btnConnect->Caption(), "Connect");
  EXPECT_EQ(w->btnConnect->Tag, 0);
  EXPECT_FALSE(w->btnSendManual->Visible());
  EXPECT_EQ(Lists(), "$C0 $53 $5A $00 $00");
  EXPECT_TRUE(peerA->Drain().empty());
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(WindowTest, FailedConnectSequenceWriteStaysDisconnected) {
  Pick(w->cmbComPort, rt::kPortA);
  {
    rt::TRecordingScope rec;
    // ShortBy=1 makes the single eleven-byte WriteFile write one byte fewer; the form neither
    // retries nor counts itself connected.
    TRecordingCalls::ShortBy = 1;
    Click(w->btnConnect);
    EXPECT_EQ(TRecordingCalls::Log(), (std::vector<std::string>{"WriteFile 11"}));
  }
  EXPECT_TRUE(w->chkComError->Checked());
  EXPECT_EQ(w->btnConnect->Tag, 0);
  EXPECT_EQ(w->btnConnect->Caption(), "Connect");
  EXPECT_EQ(peerA->Drain().size(), 10u) << "a short write is not completed";
  // The next success clears the indicator.
  Click(w->btnConnect);
  EXPECT_EQ(Hex(peerA->Read(11)), Hex(rt::kSequence));
  EXPECT_FALSE(w->chkComError->Checked());
}

TEST_F(WindowTest, NotConnectedShowsTheMessageAndSendsNothing) {
  // With no port, and with a port open but not connected.
  for (int port : {0, rt::kPortA}) {
    SCOPED_TRACE(port);
    Pick(w->cmbComPort, port);
    boxes.Clear();
    Click(w->btnPowerOn);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kNotConnected});
    EXPECT_TRUE(w->chkComError->Checked());
    EXPECT_EQ(Lists(), "$C0 $53 $5A $00 $00");
    EXPECT_TRUE(peerA->Drain().empty());
  }
}

TEST_F(WindowTest, ConnectWithoutAUsableSequenceWritesNothingAndSaysWhy) {
  struct Case {
    const char* name;
    const char* ini;  // nullptr: no file
    const char* says;
  };
  // nullptr removes the settings file; the other cases show that the section, the key, the byte
  // count and every item's form are checked before anything is written.
  const Case cases[] = {
      {"no file", nullptr, "could not be read"},
      {"no section", "[Other]\nConnectSequence=5A A5 01 FE 00 7F 80 C0 53 09 33\n",
       "has no section [Remote]"},
      {"no key", "[Remote]\nConnect=5A A5 01 FE 00 7F 80 C0 53 09 33\n", "has no key ConnectSequence"},
      {"ten bytes", "[Remote]\nConnectSequence=5A A5 01 FE 00 7F 80 C0 53 09\n",
       "is not valid: it holds 10 bytes"},
      {"not hex", "[Remote]\nConnectSequence=5A A5 01 FE 00 7F 80 C0 53 09 3X\n",
       "is not valid: item 11 is not a two-digit hexadecimal number"},
  };
  Pick(w->cmbComPort, rt::kPortA);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ini)
      rt::WriteIni(c.ini);
    else
      rt::RemoveIni();
    // Picking a port that opens clears the error indicator left by the previous case, so each case
    // starts with it off.
    Pick(w->cmbComPort, rt::kPortA);
    ASSERT_FALSE(w->chkComError->Checked());
    boxes.Clear();
    Click(w->btnConnect);
    ASSERT_EQ(boxes.Count(), 1u);
    const std::string text = boxes.Texts()[0];
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find(rt::IniPath()), std::string::npos) << text;
    EXPECT_NE(text.find("[Remote]"), std::string::npos) << text;
    EXPECT_NE(text.find("ConnectSequence"), std::string::npos) << text;
    // Messages name the file path, the section and the key, but never any bytes of the value.
    EXPECT_EQ(text.find("A5 01 FE"), std::string::npos) << "the sequence is never shown";
    EXPECT_TRUE(w->chkComError->Checked());
    EXPECT_EQ(w->btnConnect->Tag, 0);
    EXPECT_EQ(w->btnConnect->Caption(), "Connect");
    EXPECT_TRUE(peerA->Drain().empty());
  }
}

TEST_F(WindowTest, PortSelection) {
  // Every pick closes first, also when the same port is picked again: never opened twice.
  {
    rt::TRecordingScope rec;
    Pick(w->cmbComPort, rt::kPortA);
    Pick(w->cmbComPort, rt::kPortA);
    const auto& log = TRecordingCalls::Log();
    // One open logs CreateFile, GetCommState, SetCommState and SetCommTimeouts (log[0..3]); the
    // second pick closes first (log[4]) and then reopens (log[5]). rfind(prefix, 0) == 0 is a
    // prefix test.
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0].rfind("CreateFile \\\\.\\COM" + std::to_string(rt::TestComs()[0]), 0), 0u);
    EXPECT_EQ(log[4], "CloseHandle");
    EXPECT_EQ(log[5].rfind("CreateFile \\\\.\\COM" + std::to_string(rt::TestComs()[0]), 0), 0u);
  }
  EXPECT_TRUE(w->chkComPortOpen->Checked());
  EXPECT_FALSE(w->chkComError->Checked());

  struct Step {
    const char* name;
    std::function<void()> act;
    bool portOpen, error;
  };
  const Step steps[] = {
      {"a port that does not open", [&] { Pick(w->cmbComPort, 9); }, false, true},
      {"None keeps the error indicator", [&] { Pick(w->cmbComPort, 0); }, false, true},
      {"a port opens and clears it", [&] { Pick(w->cmbComPort, rt::kPortA); }, true, false},
      {"None after success", [&] { Pick(w->cmbComPort, 0); }, false, false},
      {"port again", [&] { Pick(w->cmbComPort, rt::kPortB); }, true, false},
      {"typed text that names no entry", [&] { TypeInto(w->cmbComPort, "COMX"); }, false, true},
      {"typed text that names an entry", [&] { TypeInto(w->cmbComPort, "com3"); }, true, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(w->chkComPortOpen->Checked(), s.portOpen);
    EXPECT_EQ(hComPort != INVALID_HANDLE_VALUE, s.portOpen);
    EXPECT_EQ(w->chkComError->Checked(), s.error);
  }
  EXPECT_TRUE(peerA->Drain().empty());
  EXPECT_TRUE(peerB->Drain().empty());
}

TEST_F(WindowTest, ConnectionOutlivesThePort) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // "None" while connected: still connected, writes fail quietly.
  Pick(w->cmbComPort, 0);
  EXPECT_EQ(w->btnConnect->Tag, 1);
  EXPECT_EQ(w->btnConnect->Caption(), "Disconnect");
  Click(w->btnPowerOn);
  EXPECT_TRUE(w->chkComError->Checked());
  EXPECT_EQ(Lists(), "$C0 $53 $5A $00 $00");
  // Disconnect with no port: nothing happens but the indicator.
  Click(w->btnConnect);
  EXPECT_EQ(w->btnConnect->Tag, 1);
  EXPECT_EQ(boxes.Count(), 0u);
  // Another port opens: still connected, and no connect sequence is sent there.
  Pick(w->cmbComPort, rt::kPortB);
  EXPECT_FALSE(w->chkComError->Checked());
  Click(w->btnPowerOff);
  EXPECT_EQ(Hex(peerB->Read(6)), "C0 53 24 00 00 77");
  EXPECT_TRUE(peerA->Drain().empty());
  // The end of the window sends the disconnect frame on the port now open.
  DestroyWindowUnderTest();
  EXPECT_EQ(Hex(peerB->Read(6)), "C0 53 5A 00 00 09");
  EXPECT_EQ(hComPort, INVALID_HANDLE_VALUE);
}

TEST_F(WindowTest, EndOfWindowDisconnectsOnlyWhenConnected) {
  Pick(w->cmbComPort, rt::kPortA);
  // The window was never connected, so its end writes nothing but still closes the port.
  DestroyWindowUnderTest();
  EXPECT_TRUE(peerA->Drain().empty());
  EXPECT_EQ(hComPort, INVALID_HANDLE_VALUE);
  MakeWindow();
  ASSERT_NO_FATAL_FAILURE(Connect());
  DestroyWindowUnderTest();
  EXPECT_EQ(Hex(peerA->Read(6)), "C0 53 5A 00 00 09");
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(WindowTest, ManualSendFollowsTheLists) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  TComboBox* lists[5] = {w->cmbSL, w->cmbCM0, w->cmbCM1, w->cmbCM2, w->cmbCM3};
  const int values[5] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  // Each pick's index is the byte value; the check is 34^56^78^9A = 80, and the first byte is left
  // out.
  for (int i = 0; i < 5; ++i) Pick(lists[i], values[i]);
  Click(w->btnSendManual);
  EXPECT_EQ(Hex(peerA->Read(6)), "12 34 56 78 9A 80");
  // Text that names no entry gives 0xFF; after the send the list shows it.
  TypeInto(w->cmbSL, "hello");
  TypeInto(w->cmbCM3, "$ff");
  Click(w->btnSendManual);
  EXPECT_EQ(Hex(peerA->Read(6)), "FF 34 56 78 FF E5");
  EXPECT_EQ(Lists(), "$FF $34 $56 $78 $FF");
  // A command button's frame replaces the hand-made one in the lists.
  Click(w->btnSourceTuner);
  EXPECT_EQ(Hex(peerA->Read(6)), "C0 53 16 08 00 4D");
  EXPECT_EQ(Lists(), "$C0 $53 $16 $08 $00");
}

TEST_F(WindowTest, ServiceModeSendsTheFrameOfTheSettingsFile) {
  DestroyWindowUnderTest();
  // The optional five-byte ServiceModeFrame enables the Service mode button; the form adds the
  // check byte itself (53^44^01^00 = 16).
  rt::WriteIni(rt::IniWithSequence() + "ServiceModeFrame=C0 53 44 01 00\r\n");
  MakeWindow();
  EXPECT_TRUE(w->btnServiceMode->Enabled());
  EXPECT_EQ(w->btnServiceMode->Caption(), "Service mode");
  ASSERT_NO_FATAL_FAILURE(Connect());
  Click(w->btnServiceMode);
  EXPECT_EQ(Hex(peerA->Read(6)), "C0 53 44 01 00 16");
  Click(w->btnResetNVRAM);
  EXPECT_EQ(Hex(peerA->Read(6)), "C0 53 16 01 00 44");
  EXPECT_EQ(boxes.Count(), 0u);

  // An invalid value: the button stays disabled and the start says why.
  DestroyWindowUnderTest();
  // Consumes the disconnect frame written by destroying the connected window.
  peerA->Read(6);
  // A three-byte value is refused when the window is made: the button stays disabled and one box
  // explains why.
  rt::WriteIni(rt::IniWithSequence() + "ServiceModeFrame=C0 53 44\r\n");
  boxes.Clear();
  MakeWindow();
  EXPECT_FALSE(w->btnServiceMode->Enabled());
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_NE(boxes.Texts()[0].find("ServiceModeFrame"), std::string::npos) << boxes.Texts()[0];
  EXPECT_NE(boxes.Texts()[0].find("it holds 3 bytes"), std::string::npos) << boxes.Texts()[0];
}

// ---- cycle test -------------------------------------------------------------------------------

// Splits what the peer read into frames; every one must carry a correct check byte.
std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& wire) {
  // A split frame would mean a write that is not whole.
  EXPECT_EQ(wire.size() % 6, 0u) << "only whole 6-byte frames are written";
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i + 6 <= wire.size(); i += 6) {
    std::vector<uint8_t> f(wire.begin() + i, wire.begin() + i + 6);
    // The check byte is the XOR of bytes 1 to 4, skipping the first; for example, C0 53 23 00 00
    // gives 53^23 = 70.
    EXPECT_EQ(f[5], f[1] ^ f[2] ^ f[3] ^ f[4]) << "frame " << i / 6;
    frames.push_back(f);
  }
  return frames;
}

TEST_F(WindowTest, CycleOnCm2WrapsFromFe) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Click(w->chkTestOn);
  // Start value FE with delay 0: frame i carries uint8_t(0xFE + i) in CM2, so frame 0 is FE, frame
  // 1 is FF and frame 2 is 00, which proves the wrap.
  Pick(w->cmbCM2, 0xFE);
  TypeDelay(w->mskTestDelay, "0");
  ASSERT_EQ(w->mskTestDelay->Text(), "0000");
  std::vector<uint8_t> seen;
  bool busyDuring = false;
  RunCycle(w->btnTestCM2, [&] {
    // Past one full wrap, then the Stop button (the clicked one, now captioned "Stop").
    seen = peerA->Read(6 * 300, 20000, 0);
    // While the cycle runs, the other cycle buttons are hidden and only the clicked one, captioned
    // Stop, is visible.
    busyDuring = !IsWindowVisible(w->btnTestSL->Handle()) && IsWindowVisible(w->btnTestCM2->Handle());
    PostClick(w->btnTestCM2);
  });
  // Frames written between the Stop click and the end of the cycle are added before the check.
  std::vector<uint8_t> rest = peerA->Drain();
  seen.insert(seen.end(), rest.begin(), rest.end());
  auto frames = Frames(seen);
  ASSERT_GE(frames.size(), 300u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(Hex({frames[i].begin(), frames[i].begin() + 3}), "C0 53 5A") << i;
    EXPECT_EQ(frames[i][3], uint8_t(0xFE + i)) << "frame " << i;
    EXPECT_EQ(frames[i][4], 0x00) << i;
  }
  EXPECT_TRUE(busyDuring) << "during the cycle only the Stop button shows";
  ExpectCycleButtonsAtRest();
  char last[4];
  std::snprintf(last, sizeof last, "$%02X", frames.back()[3]);
  // The last frame sent is the one the lists show when the cycle ends.
  EXPECT_EQ(w->cmbCM2->Text(), last) << "the lists follow each frame";
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(WindowTest, CycleFromSlUsesTheDelayFieldAndKeepsTheOtherBytes) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Click(w->chkTestOn);
  TComboBox* lists[5] = {w->cmbSL, w->cmbCM0, w->cmbCM1, w->cmbCM2, w->cmbCM3};
  const int values[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
  for (int i = 0; i < 5; ++i) Pick(lists[i], values[i]);
  // A delay of 0001 is accepted; the cycle still writes frames one after another.
  TypeDelay(w->mskTestDelay, "0001");
  ASSERT_EQ(w->mskTestDelay->Text(), "0001");
  std::vector<uint8_t> seen;
  RunCycle(w->btnTestSL, [&] {
    seen = peerA->Read(6 * 3, 10000, 0);
    // A list changed by the user during the cycle does not reach its frames.
    PostMessageA(w->cmbCM0->Handle(), CB_SETCURSEL, 0x77, 0);
    auto more = peerA->Read(6 * 3, 10000, 0);
    seen.insert(seen.end(), more.begin(), more.end());
    PostClick(w->btnTestSL);
  });
  auto rest = peerA->Drain();
  seen.insert(seen.end(), rest.begin(), rest.end());
  auto frames = Frames(seen);
  ASSERT_GE(frames.size(), 6u);
  for (size_t i = 0; i < frames.size(); ++i) {
    // SL steps from its start value 01: frame i carries 01 + i.
    EXPECT_EQ(frames[i][0], uint8_t(0x01 + i)) << "the first frame carries the start value";
    EXPECT_EQ(Hex({frames[i].begin() + 1, frames[i].begin() + 5}), "02 03 04 05");
  }
  ExpectCycleButtonsAtRest();
}

TEST_F(WindowTest, InvalidDelaysLeaveTheCycleButtonsAlone) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Click(w->chkTestOn);
  // The mask lets spaces and a minus sign through, as the text check shows; with any of these
  // delays Cycle does nothing, writes nothing and shows no message.
  for (const char* keys : {"0 12", "-050", "12  ", "    "}) {
    SCOPED_TRACE(keys);
    TypeDelay(w->mskTestDelay, keys);
    ASSERT_EQ(w->mskTestDelay->Text(), keys);
    Click(w->btnTestCM1);
    ExpectCycleButtonsAtRest();
    EXPECT_TRUE(peerA->Drain().empty());
  }
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(WindowTest, CycleGoesOnWhileTheStopButtonIsHidden) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Click(w->chkTestOn);
  TypeDelay(w->mskTestDelay, "0");
  size_t framesWhileHidden = 0;
  RunCycle(w->btnTestCM3, [&] {
    peerA->Read(6 * 3, 10000, 0);
    // Unchecking hides the test group, Stop button included, while the cycle keeps running on the
    // window thread.
    PostClick(w->chkTestOn);  // hides the test group and its Stop button
    WaitUntil([&] { return !IsWindowVisible(w->grpTest->Handle()); });
    // Discards frames in flight around the hide, so the next read counts only frames written while
    // hidden.
    peerA->Drain(20);
    framesWhileHidden = peerA->Read(6 * 20, 10000, 0).size() / 6;
    PostClick(w->chkTestOn);
    // Stop is clicked only once it is visible again.
    WaitUntil([&] { return IsWindowVisible(w->btnTestCM3->Handle()) != FALSE; });
    PostClick(w->btnTestCM3);
  });
  EXPECT_GE(framesWhileHidden, 20u);
  ExpectCycleButtonsAtRest();
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(WindowTest, CycleWhileDisconnectedShowsOneMessagePerStep) {
  Pick(w->cmbComPort, rt::kPortA);
  Click(w->chkTestOn);
  TypeDelay(w->mskTestDelay, "0");
  RunCycle(w->btnTestCM0, [&] {
    // Disconnected, each step of the cycle shows the not-connected box, which the answering thread
    // closes; three boxes prove the cycle keeps going after a failed send.
    WaitUntil([&] { return boxes.Count() >= 3; });
    PostClick(w->btnTestCM0);
  });
  const auto texts = boxes.Texts();
  ASSERT_GE(texts.size(), 3u);
  for (const auto& t : texts) EXPECT_EQ(t, kNotConnected);
  EXPECT_TRUE(peerA->Drain().empty());
  ExpectCycleButtonsAtRest();
}

TEST_F(WindowTest, ExitOrClosingDuringACycleEndsItAndTheWindowDisconnects) {
  struct Case {
    const char* name;
    std::function<void(TfrmSelvaneTrevolt*)> end;
  };
  const Case cases[] = {
      {"Exit", [](TfrmSelvaneTrevolt* w) { PostClick(w->btnExit); }},
      {"system menu Close", [](TfrmSelvaneTrevolt* w) { PostMessageA(w->Handle(), WM_CLOSE, 0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // DestroyWindowUnderTest at the end of each case sets w to null, so the second case makes a
    // new window.
    if (!w) MakeWindow();
    ASSERT_NO_FATAL_FAILURE(Connect());
    Click(w->chkTestOn);
    TypeDelay(w->mskTestDelay, "0");
    RunCycle(w->btnTestCM1, [&] {
      peerA->Read(6 * 5, 10000, 0);
      c.end(w);
    });
    // Exit or Close posted during the cycle ends it, and the application is then marked
    // terminated.
    forms::Application->ProcessMessages();
    EXPECT_TRUE(forms::Application->Terminated());
    ExpectCycleButtonsAtRest();
    // Discards the cycle's frames, so the next read sees only the disconnect frame written when
    // the window ends.
    peerA->Drain();
    DestroyWindowUnderTest();
    EXPECT_EQ(Hex(peerA->Read(6)), "C0 53 5A 00 00 09");
  }
  EXPECT_EQ(boxes.Count(), 0u);
}

}  // namespace
