// The remote control's one window: port selection, connect, the command buttons, the manual
// frame and the cycle test. It owns the port (hComPort, comport.h) and the connection state,
// and runs entirely on the program's one thread; the cycle test loops inside its click handler
// and lets every other handler run between two steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "remote/comport.h"
#include "remote/forms/forms.h"
#include "remote/frames.h"

using forms::TButton;
using forms::TCheckBox;
using forms::TComboBox;
using forms::TGroupBox;
using forms::TLabel;
using forms::TMaskEdit;
using forms::TObject;
using forms::TPanel;

class TfrmSelvaneTrevolt : public forms::TForm {
 public:
  // Builds the window with every control in its start state (FormCreate); not yet shown.
  TfrmSelvaneTrevolt();
  // Sends the disconnect frame when connected and closes the port (FormDestroy).
  ~TfrmSelvaneTrevolt() override;

  TGroupBox* grpCommunication;
  TLabel* Label1;
  TComboBox* cmbComPort;
  TCheckBox* chkComPortOpen;
  TCheckBox* chkComError;
  TButton* btnConnect;  // Tag: 0 disconnected, 1 connected

  TLabel* Label8;
  TLabel* Label7;
  TPanel* pnlTest;
  TLabel* Label9;
  TLabel* Label10;

  TGroupBox* grpSource;
  TButton* btnSourceAnalogRGB;
  TButton* btnSourceDigitalRGB;
  TButton* btnSourceSVideo;
  TButton* btnSourceHDTV;
  TButton* btnSourceCVBS1;
  TButton* btnSourceCVBS2;
  TButton* btnSourceTuner;
  TButton* btnSourceComponent;

  TGroupBox* grpColor;
  TButton* btnColor5000K;
  TButton* btnColor6500K;
  TButton* btnColor9300K;

  TGroupBox* grpPower;
  TButton* btnPowerOn;
  TButton* btnPowerOff;

  TCheckBox* chkTestOn;

  TGroupBox* grpSettings;
  TButton* btnResetNVRAM;
  TButton* btnServiceMode;  // enabled only with a valid ServiceModeFrame in the settings file
  TButton* btnSaveData1;
  TButton* btnSaveData2;

  TGroupBox* grpTest;
  TButton* btnTestSL;
  TButton* btnTestCM0;
  TButton* btnTestCM1;
  TButton* btnTestCM2;
  TButton* btnTestCM3;
  TLabel* Label12;
  TMaskEdit* mskTestDelay;
  TLabel* Label11;

  TGroupBox* grpManual;
  TLabel* Label2;
  TLabel* Label3;
  TLabel* Label4;
  TLabel* Label5;
  TLabel* Label6;
  TComboBox* cmbSL;
  TComboBox* cmbCM0;
  TComboBox* cmbCM1;
  TComboBox* cmbCM2;
  TComboBox* cmbCM3;
  TButton* btnSendManual;

  TButton* btnExit;

  // The handlers, bound to their controls by the constructor; each runs on the window's thread
  // when its control is clicked or changed, and may run nested inside a running cycle.
  // FormCreate: the start state and the Service mode frame from the settings file.
  // FormDestroy: the disconnect frame when connected, then the port closed.
  // FormClose: a close request from the system menu; ends a running cycle.
  void FormCreate(TObject* Sender);
  void FormDestroy(TObject* Sender);
  void FormClose(TObject* Sender);
  // Closes the port and opens the picked one; the connection state stays as it is.
  void cmbComPortChange(TObject* Sender);
  // Connect (writes the connect sequence from the settings file) or Disconnect (sends the
  // disconnect frame; the window is disconnected whatever the result). Without a port: only the
  // error indicator.
  void btnConnectClick(TObject* Sender);
  // The command buttons: SendFrame with the button's row of the command table.
  void btnSourceAnalogRGBClick(TObject* Sender);
  void btnSourceDigitalRGBClick(TObject* Sender);
  void btnSourceSVideoClick(TObject* Sender);
  void btnSourceHDTVClick(TObject* Sender);
  void btnSourceCVBS1Click(TObject* Sender);
  void btnSourceCVBS2Click(TObject* Sender);
  void btnSourceTunerClick(TObject* Sender);
  void btnSourceComponentClick(TObject* Sender);
  void btnColor5000KClick(TObject* Sender);
  void btnColor6500KClick(TObject* Sender);
  void btnColor9300KClick(TObject* Sender);
  void btnPowerOnClick(TObject* Sender);
  void btnPowerOffClick(TObject* Sender);
  void btnResetNVRAMClick(TObject* Sender);
  void btnServiceModeClick(TObject* Sender);
  void btnSaveData1Click(TObject* Sender);
  void btnSaveData2Click(TObject* Sender);
  // SendFrame with the frame of the five manual lists (an empty selection gives 0xFF).
  void btnSendManualClick(TObject* Sender);
  // Shows or hides the warning panel and the test group.
  void chkTestOnClick(TObject* Sender);
  // Starts a cycle on the clicked button's byte, or, while one runs, stops it. Returns only when
  // the cycle has ended.
  void btnTestClick(TObject* Sender);
  // Ends a running cycle and the program.
  void btnExitClick(TObject* Sender);

  // The one path by which a frame leaves the window. Disconnected: sets the error indicator,
  // shows "You need to open a communication port and use Connect first." and writes nothing.
  // Connected: writes the frame (WriteFrame); on success clears the error indicator and selects
  // the frame's five values in the manual lists, on failure sets the indicator. True when the
  // frame was written.
  bool SendFrame(const TRemoteFrame& frame);

  // Whether a cycle test is running (for tests and the end of the window).
  bool TestRunning() const { return FTestRunning; }

 private:
  void CreateControls();
  TRemoteFrame FrameFromLists() const;
  void Disconnect();
  TButton* CycleButton(int index) const;

  bool FTestRunning = false;
  std::optional<TRemoteFrame> FServiceModeFrame;
};

extern TfrmSelvaneTrevolt* frmSelvaneTrevolt;

// Where Selvane_Trevolt.ini is read from. The program links app_env.cpp (the program's own
// folder); the window tests link their own.
std::string RemoteIniPath();
