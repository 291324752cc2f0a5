// The target link: the byte channel between the flash utility and the target's loader.
//
// CCommChannel binds the port engine (CCommPort) to an owner window, opens and closes it by port
// number (or stands for a USB link), and turns the engine's WM_PORT_NOTIFY into a call of
// OnDataReceived. CTargetLink keeps the received bytes in a locked buffer with a data event and
// offers what the download needs: send bytes, receive a number of bytes or one line with a
// time-out in seconds and a stop event, while the calling thread's messages keep flowing.
//
// Use (owner = the main dialog, on its thread):
//   auto* link = new CTargetLink;
//   link->Attach(hwnd);            // starts the engine's threads
//   link->SetBaudRate(115200);     // FALSE while closed, but remembered for the open
//   if (!link->Open(port)) ...     // "Unable to open the specified port. ..."
//   ... in the window procedure: case WM_PORT_NOTIFY: link->OnPortNotify(wp, lp); return 0;
//   ... the download worker: SendBytes / Receive / ReceiveLine
//   link->Close(); delete link;    // stop the worker first; deleting ends the engine's threads
// A WM_PORT_NOTIFY may still be queued when the link is deleted: the owner must drop it when it
// has no link.
//
// Threads: Attach, SetBaudRate, Open, Close, OnPortNotify, OnDataReceived and FlushInput run on
// the owner's thread; SendByte, SendBytes, Receive and ReceiveLine on the download worker (or on
// the owner's thread itself: Receive pumps that thread's messages while it waits).
// m_lock guards m_rxBuffer; no other lock is taken while it is held.
//
// The receive buffer is bounded (CRxBuffer, rx_buffer.h): a line that has not ended keeps its
// first LINK_MAX_LINE_CHARS bytes, at most 1 MiB is kept beyond what a waiting count request
// needs, and what is dropped is counted (DroppedBytes).
//
// Time-outs are in seconds; tests shorten the second with SetLinkSecondMsForTests (link_time.h).
// After a failed Open, LastError() (CCommPort) names the call that failed and its error number,
// for developers; the owner's message to the user stays its own fixed text.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brennix/link/win32/comm_port.h"
#include "brennix/link/link_defs.h"
#include "brennix/link/link_time.h"
#include "brennix/link/rx_buffer.h"

class CCommChannel : public CCommPort {
public:
  CCommChannel();
  ~CCommChannel() override;

  // Remembers the owner and, unless the link is of kind LK_USB, starts the engine's threads
  // with `owner` as the window that receives WM_PORT_NOTIFY (a null owner: the calling thread's
  // queue gets it). Returns whether the threads started; TRUE for a USB link. Call once.
  BOOL Attach(HWND owner);

  // Forwards to the engine: stores the rate for the next open and applies it to an open port.
  // FALSE while the port is closed (the rate is still used by the next open); TRUE for USB.
  BOOL SetBaudRate(int baud);

  // Makes the link serial and opens "\\.\COM<port>", closing the port first if it is open.
  // The owner passes the index of the chosen port plus 1. FALSE when the port cannot be opened
  // or configured (the owner then shows its "Unable to open the specified port..." message), or
  // when `port` is below 1: a USB reopen with -1 therefore fails, and the owner shows "Could not
  // open USB device.". Never throws.
  BOOL Open(int port);

  // USB link: deletes the device object. Serial link: closes the port if it is open. TRUE.
  // Never throws.
  BOOL Close();

  // The owner window's handler of WM_PORT_NOTIFY calls this with the message's parameters (and
  // returns 0). With PN_RECEIVED it takes all bytes from the engine and hands them to
  // OnDataReceived, even when there are none; any other wParam is ignored. Owner's thread.
  void OnPortNotify(WPARAM wParam, LPARAM lParam);

  // Receives the bytes of one notification, in arrival order. Owner's thread.
  virtual void OnDataReceived(const std::vector<uint8_t>& bytes) = 0;

protected:
  HWND m_owner;  // set by Attach; its window receives the engine's notifications
};

class CTargetLink : public CCommChannel {
public:
  CTargetLink();
  // Deletes the USB device if there is one, then closes the port and ends the engine's threads.
  // The download worker must have stopped using the link.
  ~CTargetLink() override;

  // Creates the data event (FALSE if that fails), then CCommChannel::Attach.
  BOOL Attach(HWND owner);

  // Appends the bytes to the receive buffer, under its bound, and sets the data event. Owner's
  // thread.
  void OnDataReceived(const std::vector<uint8_t>& bytes) override;

  // Discards the engine's receive queue and everything in the receive buffer, and resets the
  // data event. Bytes still on their way (read but not yet notified) are not affected.
  BOOL FlushInput() override;

  // Hand bytes to the engine's write queue (see CCommPort::Write: may hold the caller up to
  // 500 ms when more than 1024 bytes wait). Always TRUE. Worker thread.
  BOOL SendByte(uint8_t byte);
  BOOL SendBytes(const uint8_t* bytes, size_t count);

  // Waits until the receive buffer holds what is asked for and moves it to `out`:
  //  - lineMode TRUE: one line, up to and including its first CR or NUL (count is ignored);
  //  - otherwise exactly `count` bytes, or, with count 0, whatever has arrived (possibly none).
  // Later bytes stay in the buffer for the next call. `timeoutSeconds` -1 waits without limit;
  // otherwise the call gives up after that many whole seconds (0: at most the rest of the
  // current second). `stopEvent` (may be null) ends the wait. Returns Done, TimedOut (also
  // when the wait failed), Stopped or PortFailed (the port failed, see CCommPort::PortFailed;
  // reported within 200 ms of the failure, after any bytes that came before it); on any but
  // Done `out` is empty and the bytes that did arrive stay buffered. Pumps
  // the calling thread's window messages while it waits.
  RxResult Receive(std::vector<uint8_t>& out, HANDLE stopEvent, size_t count,
                   int timeoutSeconds, BOOL lineMode);

  // Receive with count 0; on RxResult::Done the bytes become `text`, cleaned by CleanLine. On any other
  // result `text` is empty.
  RxResult ReceiveLine(std::string& text, HANDLE stopEvent, int timeoutSeconds, BOOL lineMode);

  // Whole time-out seconds since an arbitrary origin, the clock of Receive's time-outs. A
  // monotonic clock, so that setting the computer's clock during a download neither cuts a wait
  // short nor stretches it by hours. Any thread.
  static int64_t NowInSeconds();
  // Index in the receive buffer of the first CR or NUL, or -1. Any thread.
  int FindLineEnd();
  // Bytes the receive buffer's bound dropped since the link was made. Any thread.
  uint64_t DroppedBytes();

  // Dispatches the window messages waiting in the calling thread's queue; stops when it meets
  // WM_QUIT and leaves the quit request in the queue for the thread's own loop.
  void PumpMessages();

  // Cuts `text` to 32768 characters, removes every LF, turns runs of CRs into one CR.
  static void CleanLine(std::string& text);

private:
  // Dispatches waiting messages; true (with the exit code) when it took WM_QUIT off the queue.
  static bool DispatchWaitingMessages(int* quitCode);

protected:
  HANDLE m_dataEvent;  // auto-reset; set whenever bytes are added to m_rxBuffer
  CRxBuffer m_rxBuffer;
  CLock m_lock;
};
