/*
 * Builds and drives the window that sends remote commands to the display over a serial port.
 * CreateControls lays out and binds every control in code. FormCreate seeds the manual lists from
 * the disconnect frame and loads the optional service-mode frame. The click handlers turn buttons
 * into frames. Connection state lives in hComPort and in btnConnect->Tag (1 connected, 0 not).
 * SendFrame checks the tag, writes the frame and mirrors its bytes into the five manual lists. The
 * test cycle runs inside a nested message loop, so FTestRunning is what stops it: Exit and the
 * close and destroy handlers clear it.
 */
#include "remote/SelvaneTrevoltUnit1.h"

#include <array>
#include <cstdio>

#include "remote/config.h"
#include "remote/cycle.h"

TfrmSelvaneTrevolt* frmSelvaneTrevolt = nullptr;

namespace {

const char kCaption[] = "Kovarro Selvane K21-4 / Trevolt RQ70 remote control";
const char kNotConnected[] = "You need to open a communication port and use Connect first.";
// Captions the five cycle buttons get at creation and again when a cycle ends, indexed as
// CycleButton: SL first, then CM0 to CM3.
const char* const kCycleCaptions[5] = {"Cycle SL   ", "Cycle CM0", "Cycle CM1", "Cycle CM2",
                                       "Cycle CM3"};

// Turns left, top, width and height into a RECT with right and bottom: R(8, 6, 232, 134) gives {8,
// 6, 240, 140}.
RECT R(int left, int top, int width, int height) { return {left, top, left + width, top + height}; }

// Pixels of the layout: buttons in the command groups, their pitch, the first row in a group.
constexpr int kButtonH = 21;
// A row takes the button height plus a 2-pixel gap, so row i of a group sits at kFirstRow + i *
// 23.
constexpr int kPitch = 23;
constexpr int kFirstRow = 18;

}  // namespace

// Controls must exist before FormCreate, which reads and sets several of them.
TfrmSelvaneTrevolt::TfrmSelvaneTrevolt()
    : TForm("TfrmSelvaneTrevolt", kCaption, R(338, 174, 480, 480)) {
  CreateControls();
  FormCreate(this);
}

// FormDestroy runs before the components go, so it can still read btnConnect and send the
// disconnect frame.
TfrmSelvaneTrevolt::~TfrmSelvaneTrevolt() {
  FormDestroy(this);
  DestroyComponents();
}

void TfrmSelvaneTrevolt::CreateControls() {
  RECT client{};
  GetClientRect(Handle(), &client);
  // When the client rectangle reads as empty, a fixed 472 by 446 client size is used; only the
  // Exit button's placement depends on it.
  const int clientW = client.right > 0 ? client.right : 472;
  const int clientH = client.bottom > 0 ? client.bottom : 446;

  // Top left: the port and the connection.
  grpCommunication = Add<TGroupBox>(this, R(8, 6, 232, 134), "Communication");
  Label1 = Add<TLabel>(grpCommunication, R(12, 25, 56, 13), "Com port:");
  cmbComPort = Add<TComboBox>(grpCommunication, R(76, 21, 148, 21), 220);
  cmbComPort->AddItem("None");
  // An item index equals the port number: 0 is None and 1 to 9 are COM1 to COM9. cmbComPortChange
  // passes that index to OpenComPort.
  for (int i = 1; i <= 9; ++i) cmbComPort->AddItem("COM" + std::to_string(i));
  cmbComPort->SetText("None");
  // Both check boxes are disabled because they only show state that the code sets.
  chkComPortOpen = Add<TCheckBox>(grpCommunication, R(12, 54, 140, 17), "Com port is open:  ", true);
  chkComPortOpen->SetEnabled(false);
  chkComError = Add<TCheckBox>(grpCommunication, R(12, 78, 140, 17), "Communication error:", true);
  chkComError->SetEnabled(false);
  btnConnect = Add<TButton>(grpCommunication, R(12, 102, 212, 25), "Connect");

  // Top right: the note and, with the test functions, the warning. Four lines each, so the
  // texts fit also where the system substitutes a wider font.
  Label8 = Add<TLabel>(this, R(248, 8, 216, 13), "Note:");
  Label7 = Add<TLabel>(this, R(248, 22, 216, 52),
                       "Not all commands are necessarily available! Typically the power must be "
                       "ON to be able to execute commands.",
                       true);
  pnlTest = Add<TPanel>(this, R(244, 76, 224, 66));
  Label9 = Add<TLabel>(pnlTest, R(4, 0, 216, 13), "Important:");
  Label10 = Add<TLabel>(pnlTest, R(4, 14, 216, 52),
                        "Use the 'Test' functions at your own risk! It will increase the selected "
                        "value continuously, taken the delay into account.",
                        true);
  // The panel starts hidden; chkTestOnClick shows it together with grpTest.
  pnlTest->SetVisible(false);

  // Creates count buttons without captions, stacked in a group. The array holds eight, the size of
  // the largest group, and slots past count stay null.
  auto column = [&](TGroupBox* group, int count, int width) {
    std::array<TButton*, 8> made{};
    for (int i = 0; i < count; ++i)
      made[i] = Add<TButton>(group, R(8, kFirstRow + i * kPitch, width, kButtonH), "");
    return made;
  };
  // Height for rows buttons plus 5 pixels below the last one: groupHeight(8) = 18 + 184 + 5 = 207,
  // and groupHeight(3) = 92.
  auto groupHeight = [](int rows) { return kFirstRow + rows * kPitch + 5; };

  // Middle: the command buttons, captioned from the command table.
  const int rowY = 146;
  grpSource = Add<TGroupBox>(this, R(8, rowY, 120, groupHeight(8)), "Source");
  auto source = column(grpSource, 8, 104);
  btnSourceAnalogRGB = source[0];
  btnSourceDigitalRGB = source[1];
  btnSourceSVideo = source[2];
  btnSourceHDTV = source[3];
  btnSourceCVBS1 = source[4];
  btnSourceCVBS2 = source[5];
  btnSourceTuner = source[6];
  btnSourceComponent = source[7];

  grpColor = Add<TGroupBox>(this, R(136, rowY, 128, groupHeight(3)), "Color temperature");
  auto color = column(grpColor, 3, 112);
  btnColor5000K = color[0];
  btnColor6500K = color[1];
  btnColor9300K = color[2];

  // Power sits 6 pixels under the color group: 146 + 92 + 6 = 244.
  const int powerY = rowY + groupHeight(3) + 6;
  grpPower = Add<TGroupBox>(this, R(136, powerY, 128, groupHeight(2)), "Power");
  auto power = column(grpPower, 2, 112);
  btnPowerOn = power[0];
  btnPowerOff = power[1];

  // Right: the switch for the test functions, the settings and the hidden test group.
  chkTestOn = Add<TCheckBox>(this, R(268, 146, 136, 17), "Show test functions:", true);
  const int lowerY = 166;
  // Settings and Test share lowerY = 166, just below the check box at 146.
  grpSettings = Add<TGroupBox>(this, R(268, lowerY, 94, groupHeight(4)), "Settings");
  auto settings = column(grpSettings, 4, 78);
  btnResetNVRAM = settings[0];
  btnServiceMode = settings[1];
  btnSaveData1 = settings[2];
  btnSaveData2 = settings[3];
  // Service mode has no entry in the command table, so its caption is set here. The other three
  // settings buttons get theirs in the binding loop below.
  btnServiceMode->SetCaption("Service mode");

  // The delay row starts 4 pixels under a fifth button slot: 18 + 5 * 23 + 4 = 137. The group
  // height adds the label, the edit and a margin: 137 + 15 + 21 + 6 = 179.
  const int delayY = kFirstRow + 5 * kPitch + 4;
  grpTest = Add<TGroupBox>(this, R(370, lowerY, 94, delayY + 15 + 21 + 6), "Test");
  auto tests = column(grpTest, 5, 78);
  btnTestSL = tests[0];
  btnTestCM0 = tests[1];
  btnTestCM1 = tests[2];
  btnTestCM2 = tests[3];
  btnTestCM3 = tests[4];
  for (int i = 0; i < 5; ++i) CycleButton(i)->SetCaption(kCycleCaptions[i]);
  Label12 = Add<TLabel>(grpTest, R(8, delayY, 60, 13), "Delay:");
  // The starting delay text; btnTestClick reads it through CycleDelayFromText when a cycle starts.
  mskTestDelay = Add<TMaskEdit>(grpTest, R(8, delayY + 15, 44, 21), "0500");
  Label11 = Add<TLabel>(grpTest, R(56, delayY + 19, 20, 13), "ms");
  grpTest->SetVisible(false);

  // Lower right: the frame composed by hand.
  grpManual = Add<TGroupBox>(this, R(136, 350, 328, 64), "Manual commands");
  // Pointers to the member fields let one loop create each label and list and store it in its
  // named field.
  TLabel** labels[5] = {&Label2, &Label3, &Label4, &Label5, &Label6};
  TComboBox** lists[5] = {&cmbSL, &cmbCM0, &cmbCM1, &cmbCM2, &cmbCM3};
  const char* const names[5] = {"SL:", "CM0:", "CM1:", "CM2:", "CM3:"};
  for (int i = 0; i < 5; ++i) {
    *labels[i] = Add<TLabel>(grpManual, R(8 + i * 54, 17, 48, 13), names[i]);
    TComboBox* list = Add<TComboBox>(grpManual, R(8 + i * 54, 32, 50, 21), 200);
    // Each list holds 256 entries in byte order, so an item index equals the byte value.
    // FormCreate, SendFrame and FrameFromLists rely on this through their item indexes.
    for (int v = 0; v < 256; ++v) {
      char item[4];
      std::snprintf(item, sizeof item, "$%02X", v);
      list->AddItem(item);
    }
    // Placeholder text until FormCreate selects the disconnect frame's bytes.
    list->SetText("$XX");
    *lists[i] = list;
  }
  btnSendManual = Add<TButton>(grpManual, R(280, 31, 40, 23), "Send");
  // Send stays hidden until Connect succeeds; btnConnectClick shows it and Disconnect hides it
  // again.
  btnSendManual->SetVisible(false);

  btnExit = Add<TButton>(this, R(8, clientH - 33, clientW - 16, 25), "Exit");

  // Handlers, as the form's designer binds them.
  using Handler = void (TfrmSelvaneTrevolt::*)(TObject*);
  // Wraps a member handler in the button's OnClick, capturing this and the member pointer by
  // value.
  auto bind = [this](TButton* b, Handler h) { b->OnClick = [this, h](TObject* s) { (this->*h)(s); }; };
  cmbComPort->OnChange = [this](TObject* s) { cmbComPortChange(s); };
  bind(btnConnect, &TfrmSelvaneTrevolt::btnConnectClick);
  // This array and commandButtons must both follow CommandTable's order. The loop pairs index i of
  // each with CommandTable[i] for the caption and the handler.
  const Handler commandHandlers[RemoteCommandCount] = {
      &TfrmSelvaneTrevolt::btnSourceAnalogRGBClick, &TfrmSelvaneTrevolt::btnSourceDigitalRGBClick,
      &TfrmSelvaneTrevolt::btnSourceSVideoClick,    &TfrmSelvaneTrevolt::btnSourceHDTVClick,
      &TfrmSelvaneTrevolt::btnSourceCVBS1Click,     &TfrmSelvaneTrevolt::btnSourceCVBS2Click,
      &TfrmSelvaneTrevolt::btnSourceTunerClick,     &TfrmSelvaneTrevolt::btnSourceComponentClick,
      &TfrmSelvaneTrevolt::btnColor5000KClick,      &TfrmSelvaneTrevolt::btnColor6500KClick,
      &TfrmSelvaneTrevolt::btnColor9300KClick,      &TfrmSelvaneTrevolt::btnPowerOnClick,
      &TfrmSelvaneTrevolt::btnPowerOffClick,        &TfrmSelvaneTrevolt::btnResetNVRAMClick,
      &TfrmSelvaneTrevolt::btnSaveData1Click,       &TfrmSelvaneTrevolt::btnSaveData2Click};
  TButton* const commandButtons[RemoteCommandCount] = {
      btnSourceAnalogRGB, btnSourceDigitalRGB, btnSourceSVideo, btnSourceHDTV,
      btnSourceCVBS1,     btnSourceCVBS2,      btnSourceTuner,  btnSourceComponent,
      btnColor5000K,      btnColor6500K,       btnColor9300K,   btnPowerOn,
      btnPowerOff,        btnResetNVRAM,       btnSaveData1,    btnSaveData2};
  for (int i = 0; i < RemoteCommandCount; ++i) {
    commandButtons[i]->SetCaption(CommandTable[i].caption);
    bind(commandButtons[i], commandHandlers[i]);
  }
  bind(btnServiceMode, &TfrmSelvaneTrevolt::btnServiceModeClick);
  bind(btnSendManual, &TfrmSelvaneTrevolt::btnSendManualClick);
  chkTestOn->OnClick = [this](TObject* s) { chkTestOnClick(s); };
  // All five cycle buttons share one handler, which tells them apart by Sender.
  for (int i = 0; i < 5; ++i) bind(CycleButton(i), &TfrmSelvaneTrevolt::btnTestClick);
  bind(btnExit, &TfrmSelvaneTrevolt::btnExitClick);
  OnClose = [this](TObject* s) { FormClose(s); };
}

// Index 0 is SL and 1 to 4 are CM0 to CM3, the order of kCycleCaptions. The index must be in 0 to
// 4.
TButton* TfrmSelvaneTrevolt::CycleButton(int index) const {
  TButton* const buttons[5] = {btnTestSL, btnTestCM0, btnTestCM1, btnTestCM2, btnTestCM3};
  return buttons[index];
}

// ---- start and end ----------------------------------------------------------------------------

void TfrmSelvaneTrevolt::FormCreate(TObject*) {
  // Start state: no port, not connected, no cycle running. The lists then show the disconnect
  // frame's bytes.
  hComPort = INVALID_HANDLE_VALUE;
  btnConnect->Tag = 0;
  FTestRunning = false;
  cmbSL->SetItemIndex(DisconnectFrame.SL);
  cmbCM0->SetItemIndex(DisconnectFrame.CM0);
  cmbCM1->SetItemIndex(DisconnectFrame.CM1);
  cmbCM2->SetItemIndex(DisconnectFrame.CM2);
  cmbCM3->SetItemIndex(DisconnectFrame.CM3);

  // "Service mode" has no frame of its own in the display's command set that we could ship;
  // it works only when the settings file gives it one.
  const std::string path = RemoteIniPath();
  // Five bytes are expected under ServiceModeFrameKey. A malformed setting shows a message, while
  // any status other than Ok and Invalid shows nothing; either way the button stays disabled.
  TByteSetting service = ReadByteSetting(ReadTextFile(path), ServiceModeFrameKey, 5);
  if (service.status == TSettingStatus::Ok) {
    // Only five bytes come from the file; the frame's last field is set to 0.
    FServiceModeFrame = TRemoteFrame{service.bytes[0], service.bytes[1], service.bytes[2],
                                     service.bytes[3], service.bytes[4], 0};
  } else if (service.status == TSettingStatus::Invalid) {
    forms::ShowMessage(DescribeSettingProblem(service, path, ServiceModeFrameKey, "five",
                                              "The \"Service mode\" button needs its frame"));
  }
  // FormCreate runs once, from the constructor, so an absent or bad setting keeps the button
  // disabled for the whole run.
  btnServiceMode->SetEnabled(FServiceModeFrame.has_value());
}

void TfrmSelvaneTrevolt::FormDestroy(TObject*) {
  FTestRunning = false;
  // The disconnect frame is sent only when the port is open and the connection is up; then the
  // port is closed.
  if (hComPort != INVALID_HANDLE_VALUE) {
    if (btnConnect->Tag == 1) Disconnect();
    CloseComPort();
  }
}

void TfrmSelvaneTrevolt::FormClose(TObject*) {
  // Closing from the system menu ends a running cycle as Exit does; the window itself is
  // destroyed once the message loop has ended.
  FTestRunning = false;
}

// ---- port and connection ----------------------------------------------------------------------

void TfrmSelvaneTrevolt::cmbComPortChange(TObject*) {
  // Any selection first closes the current port. Picking a port reopens it, and None leaves it
  // closed.
  chkComPortOpen->SetChecked(false);
  CloseComPort();
  const int index = cmbComPort->ItemIndex();
  if (index == 0) return;
  // A failed open leaves the port closed and checks the error box.
  if (!OpenComPort(index)) {
    chkComError->SetChecked(true);
    return;
  }
  chkComPortOpen->SetChecked(true);
  chkComError->SetChecked(false);
}

void TfrmSelvaneTrevolt::btnConnectClick(TObject*) {
  // Without an open port, Connect only flags the error.
  if (hComPort == INVALID_HANDLE_VALUE) {
    chkComError->SetChecked(true);
    return;
  }
  // Tag 1 means connected, so the same button serves as Disconnect.
  if (btnConnect->Tag == 1) {
    Disconnect();
    return;
  }
  // Read at every Connect, so a corrected file needs no restart. The sequence is an access code
  // of the display: it goes to the port and nowhere else.
  const std::string path = RemoteIniPath();
  // The sequence is read from the settings file at each click. It must come back Ok with
  // ConnectSequenceSize bytes, or Connect stops with a message.
  TByteSetting sequence = ReadByteSetting(ReadTextFile(path), ConnectSequenceKey, ConnectSequenceSize);
  if (sequence.status != TSettingStatus::Ok) {
    chkComError->SetChecked(true);
    forms::ShowMessage(DescribeSettingProblem(sequence, path, ConnectSequenceKey, "eleven",
                                              "Connect needs the display's connect sequence"));
    return;
  }
  // Only a successful write marks the connection up; on failure Tag stays 0.
  if (!WriteComPort(sequence.bytes.data(), ConnectSequenceSize)) {
    chkComError->SetChecked(true);
    return;
  }
  chkComError->SetChecked(false);
  btnConnect->Tag = 1;
  btnConnect->SetCaption("Disconnect");
  btnSendManual->SetVisible(true);
}

// SendFrame runs while Tag is still 1. It refuses to send at Tag 0, so clearing the tag first
// would show the not-connected message and send nothing.
void TfrmSelvaneTrevolt::Disconnect() {
  SendFrame(DisconnectFrame);
  btnConnect->Tag = 0;
  btnConnect->SetCaption("Connect");
  btnSendManual->SetVisible(false);
}

// ---- frames -----------------------------------------------------------------------------------

bool TfrmSelvaneTrevolt::SendFrame(const TRemoteFrame& frame) {
  // When not connected, nothing is written and the user is told.
  if (btnConnect->Tag == 0) {
    chkComError->SetChecked(true);
    forms::ShowMessage(kNotConnected);
    return false;
  }
  if (!WriteFrame(frame)) {
    chkComError->SetChecked(true);
    return false;
  }
  chkComError->SetChecked(false);
  // After a successful send the lists show the frame just sent. Send then repeats it, and a cycle
  // started next begins from it.
  cmbSL->SetItemIndex(frame.SL);
  cmbCM0->SetItemIndex(frame.CM0);
  cmbCM1->SetItemIndex(frame.CM1);
  cmbCM2->SetItemIndex(frame.CM2);
  cmbCM3->SetItemIndex(frame.CM3);
  return true;
}

// Reads the five list selections, SL then CM0 to CM3, into a frame through FrameFromIndexes.
TRemoteFrame TfrmSelvaneTrevolt::FrameFromLists() const {
  return FrameFromIndexes({cmbSL->ItemIndex(), cmbCM0->ItemIndex(), cmbCM1->ItemIndex(),
                           cmbCM2->ItemIndex(), cmbCM3->ItemIndex()});
}

// Each command button sends its fixed frame, looked up in CommandTable by its command index.
void TfrmSelvaneTrevolt::btnSourceAnalogRGBClick(TObject*) { SendFrame(CommandTable[cmdSourceAnalogRGB].frame); }
void TfrmSelvaneTrevolt::btnSourceDigitalRGBClick(TObject*) { SendFrame(CommandTable[cmdSourceDigitalRGB].frame); }
void TfrmSelvaneTrevolt::btnSourceSVideoClick(TObject*) { SendFrame(CommandTable[cmdSourceSVideo].frame); }
void TfrmSelvaneTrevolt::btnSourceHDTVClick(TObject*) { SendFrame(CommandTable[cmdSourceHDTV].frame); }
void TfrmSelvaneTrevolt::btnSourceCVBS1Click(TObject*) { SendFrame(CommandTable[cmdSourceCVBS1].frame); }
void TfrmSelvaneTrevolt::btnSourceCVBS2Click(TObject*) { SendFrame(CommandTable[cmdSourceCVBS2].frame); }
void TfrmSelvaneTrevolt::btnSourceTunerClick(TObject*) { SendFrame(CommandTable[cmdSourceTuner].frame); }
void TfrmSelvaneTrevolt::btnSourceComponentClick(TObject*) { SendFrame(CommandTable[cmdSourceComponent].frame); }
void TfrmSelvaneTrevolt::btnColor5000KClick(TObject*) { SendFrame(CommandTable[cmdColor5000K].frame); }
void TfrmSelvaneTrevolt::btnColor6500KClick(TObject*) { SendFrame(CommandTable[cmdColor6500K].frame); }
void TfrmSelvaneTrevolt::btnColor9300KClick(TObject*) { SendFrame(CommandTable[cmdColor9300K].frame); }
void TfrmSelvaneTrevolt::btnPowerOnClick(TObject*) { SendFrame(CommandTable[cmdPowerOn].frame); }
void TfrmSelvaneTrevolt::btnPowerOffClick(TObject*) { SendFrame(CommandTable[cmdPowerOff].frame); }
void TfrmSelvaneTrevolt::btnResetNVRAMClick(TObject*) { SendFrame(CommandTable[cmdResetNVRAM].frame); }
void TfrmSelvaneTrevolt::btnSaveData1Click(TObject*) { SendFrame(CommandTable[cmdSaveData1].frame); }
void TfrmSelvaneTrevolt::btnSaveData2Click(TObject*) { SendFrame(CommandTable[cmdSaveData2].frame); }

void TfrmSelvaneTrevolt::btnServiceModeClick(TObject*) {
  // The button is disabled without a frame; a click that still arrives sends nothing.
  if (FServiceModeFrame) SendFrame(*FServiceModeFrame);
}

// Sends whatever bytes the five lists currently select.
void TfrmSelvaneTrevolt::btnSendManualClick(TObject*) { SendFrame(FrameFromLists()); }

// ---- test functions ---------------------------------------------------------------------------

void TfrmSelvaneTrevolt::chkTestOnClick(TObject*) {
  // The panel and the group follow the check box together; hiding them does not stop a running
  // cycle.
  pnlTest->SetVisible(chkTestOn->Checked());
  grpTest->SetVisible(chkTestOn->Checked());
}

// A click while a cycle runs comes from the Stop button, handled inside the running call's
// ProcessMessages. It only clears FTestRunning, and the outer call ends its loop when control
// returns to it.
void TfrmSelvaneTrevolt::btnTestClick(TObject* Sender) {
  if (FTestRunning) {
    FTestRunning = false;
    return;
  }
  // A delay text that does not convert starts nothing.
  const std::optional<uint32_t> delay = CycleDelayFromText(mskTestDelay->Text());
  if (!delay) return;
  TRemoteFrame frame = FrameFromLists();

  // Sender picks the byte to cycle; a sender that matches no cycle button falls back to index 0.
  int cycling = 0;
  for (int i = 0; i < 5; ++i) {
    if (CycleButton(i) == Sender) cycling = i;
  }
  TButton* stop = CycleButton(cycling);
  // All five become Stop and are hidden. Then only the cycling one is shown, so it is the one
  // button that can stop the cycle.
  for (int i = 0; i < 5; ++i) {
    CycleButton(i)->SetCaption("Stop");
    CycleButton(i)->SetVisible(false);
  }
  // The cycle starts from the byte the list currently selects for that position.
  uint8_t value = FrameByte(frame, cycling);

  // The flag is set before the first ProcessMessages, so a Stop click handled there ends the cycle
  // before any frame goes out.
  FTestRunning = true;
  stop->SetVisible(true);
  forms::Application->ProcessMessages();

  // Every handler may run inside ProcessMessages below, including this one again (Stop), Exit,
  // Disconnect and port changes: the loop reads only FTestRunning and, through SendFrame, the
  // connection state afresh at every step.
  while (FTestRunning) {
    // Each step writes the current value into the frame and sends it. A failed send does not end
    // the loop.
    SetFrameByte(frame, cycling, value);
    SendFrame(frame);
    // The window handles no input during the delay; clicks wait for the ProcessMessages after it.
    Sleep(*delay);
    // With the test group hidden the Stop button cannot take the focus; the cycle goes on and
    // can be stopped once the group is shown again, or by Exit.
    stop->SetFocus();
    forms::Application->ProcessMessages();
    // The byte wraps from 255 to 0 through the uint8_t cast, and the cycle goes on.
    value = static_cast<uint8_t>(value + 1);
  }

  // Whichever handler cleared the flag, the captions are restored and all five buttons are shown
  // again.
  FTestRunning = false;
  for (int i = 0; i < 5; ++i) {
    CycleButton(i)->SetCaption(kCycleCaptions[i]);
    CycleButton(i)->SetVisible(true);
  }
}

// Clearing the flag lets a running cycle leave its loop, as Terminate asks the application's loop
// to end.
void TfrmSelvaneTrevolt::btnExitClick(TObject*) {
  FTestRunning = false;
  forms::Application->Terminate();
}
