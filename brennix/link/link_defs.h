// Constants shared by the serial port engine, the target link and the windows that own a link.
// Platform-free, so that platform-free callers (and their native tests) can name them too.
#pragma once

// The baud rate a run uses when nothing (command line, setting, Baud Rate box) names one.
inline constexpr int kDefaultBaudRate = 115200;

// Connection kinds of a link (CCommPort::m_kind).
enum : int {
  LK_NONE = 0,    // no connection chosen yet (a new link)
  LK_SERIAL = 1,  // a COM port; set by CCommChannel::Open
  LK_USB = 2,     // a USB device; set by the owner on a new link, the COM port is left alone
};

// Posted by the port engine's reader thread to the owner window (or thread) when bytes arrived.
// The owner answers it by calling CCommChannel::OnPortNotify(wParam, lParam) on its own thread
// and returning 0. The value is WM_USER + 0x100.
constexpr unsigned WM_PORT_NOTIFY = 0x500;
// wParam of WM_PORT_NOTIFY: bytes wait in the engine's receive queue. lParam is 0.
constexpr unsigned PN_RECEIVED = 2;

// Results of CTargetLink::Receive and ReceiveLine.
enum class RxResult : int {
  Done = 0,        // the request was met
  TimedOut = 1,    // the time-out passed, or the wait failed
  Stopped = 2,     // the caller's stop event was signalled
  PortFailed = 3,  // the port itself failed (device gone, line hung up): no wait helps
};
