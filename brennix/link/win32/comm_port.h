// CCommPort: the serial port engine. Drives one COM port with overlapped I/O and two threads of
// its own, so that callers never block on the device:
//  - the reader thread keeps one read of up to 512 bytes pending while the port is open, appends
//    what arrives to the receive queue and posts WM_PORT_NOTIFY (PN_RECEIVED) to the owner;
//  - the writer thread empties the write queue onto the line, at most 1024 bytes per write.
// The owner takes received bytes with TakeReceived when the notification arrives. The engine is
// the base of CCommChannel and CTargetLink (target_link.h), which is how the program uses it.
//
// Threads: open, close, SetBaudRate and TakeReceived run on the owner's thread; Write on any one
// producer thread (the download worker); the reader and writer threads are the engine's own.
// Locks: m_writeLock guards m_writeQueue; m_readLock guards m_readQueue and m_notifyPending;
// m_errorLock guards m_lastError, m_portFailure, and every change of m_portFailed, of its event
// and (in OpenPort) of m_openGeneration and m_isOpen to open. No two of them are ever held
// together.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brennix/link/win32/cmd_target.h"
#include "brennix/link/link_defs.h"
#include "brennix/link/sys_error.h"
#include "brennix/link/win32/win_util.h"

class CUsbDevice;

// Test-only view of the engine's device I/O: which reads and writes it made. Called on the
// reader thread (OnRead) and on the thread that writes a chunk, the writer thread or a caller
// of Write (OnWriteChunk); the observer must be thread-safe.
class CCommIoObserver {
public:
  virtual ~CCommIoObserver() = default;
  virtual void OnRead(size_t bytes) = 0;  // one read that brought bytes, after they were queued
  virtual void OnWriteChunk(size_t bytes) = 0;  // one chunk taken from the write queue
};

class CCommPort : public CCmdTarget {
public:
  CCommPort();
  // Closes the port (ClosePort), ends both threads (waiting for them, however idle they are)
  // and releases every handle. Must run on the owner's thread.
  ~CCommPort() override;

  // Creates the engine's events and its reader and writer threads; they idle until the port
  // opens. Notifications go to `window`, or, when it is null, to the calling thread's queue
  // (PostThreadMessage). Call once, on the owner's thread. FALSE when an event or a thread could
  // not be made (LastError says which call failed); the destructor still cleans up.
  BOOL StartThreads(HWND window);

  // Chooses the port "\\.\COM<n>" for the next open. FALSE (nothing changes) while the port is
  // open. A number below 1 means none: an open then fails without touching any device.
  BOOL SetPortNumber(int n);

  // Whether a port handle is held.
  BOOL IsOpen() const;

  // TRUE: OpenPort, refused (FALSE) when the port is already open or no port number is set.
  // FALSE: ClosePort. Owner's thread.
  BOOL Connect(BOOL open);

  // Stores `baud` for the next open and, on an open port, applies it at once. TRUE at once for
  // a USB link; otherwise the result of ApplySettings, which is FALSE while the port is closed.
  BOOL SetBaudRate(int baud);

  // Opens the port with the line settings (8N1 at m_baudRate, no flow control, DTR and RTS off),
  // read time-outs of 1 ms between bytes, no write time-out and driver queues of 2048 bytes,
  // then wakes the threads. Bytes queued while the port was closed are discarded. FALSE when
  // the port is open, no number is set, or a step fails; a failed open leaves the port closed.
  // TRUE at once for a USB link. Owner's thread.
  BOOL OpenPort();

  // Puts back the time-outs found at open, purges both directions and closes the handle; the
  // threads go idle. TRUE for a USB link or a closed port; FALSE when putting back the time-outs
  // or the purge failed (the port is closed anyway). Owner's thread.
  BOOL ClosePort();

  // Applies the line settings with `baud` to the open port. FALSE while closed or when reading
  // or writing the settings or the time-outs fails.
  BOOL ApplySettings(int baud);

  // Appends `count` bytes to the write queue and wakes the writer; always TRUE. A caller other
  // than the owner's thread that finds no write under way writes the queue itself instead and
  // returns once the port has taken it (one thread's wake-up less before a block leaves).
  // Otherwise, when more than 1024 bytes are waiting afterwards, it holds the caller until the
  // queue drained or 500 ms passed, so a fast producer cannot run far ahead of the line. Bytes
  // written while the port is closed are discarded by the next open. One producer thread at a
  // time.
  BOOL Write(const uint8_t* bytes, size_t count);

  // Waits up to 500 ms until the write queue is empty (or the engine is ending). TRUE if the
  // queue drained.
  BOOL WaitWriteDrained();

  // Moves every received byte into `out` (replacing its contents; empty if nothing arrived) and
  // allows the next WM_PORT_NOTIFY. Owner's thread, in answer to WM_PORT_NOTIFY.
  void TakeReceived(std::vector<uint8_t>& out);

  // Discards the receive queue; TRUE. (CTargetLink also empties its own buffer.)
  virtual BOOL FlushInput();

  // Posts `message` to the notification window, or to the notification thread when there is
  // no window. Returns the post's result. Any thread.
  BOOL Notify(UINT message, WPARAM wParam, LPARAM lParam);

  // The last failure of the engine: the call that failed and its error number. Any thread.
  CSysError LastError() const;

  // Whether the open port failed under the engine: a read or write ended with an error that
  // neither a close of ours nor a time-out explains (the device went away, the line hung up).
  // The engine then stops using the port until the next open, which clears this. Any thread.
  bool PortFailed() const { return m_portFailed.load(); }
  // What failed (the call and its error number); meaningful while PortFailed(). Any thread.
  CSysError PortFailure() const;
  // Manual-reset event, signalled exactly while PortFailed(): waits can wake on it. Valid after
  // StartThreads.
  HANDLE PortFailedEvent() const { return m_portFailedEvent.Get(); }
  // The port's name as the user knows it ("COM3").
  std::string PortName() const;

  // Test-only: sees every read and written chunk. Set before StartThreads, keep it alive
  // until the engine is destroyed.
  void SetIoObserverForTests(CCommIoObserver* observer) { m_ioObserver = observer; }

  // Connection kind (LK_NONE, LK_SERIAL, LK_USB). With LK_USB the COM operations above do
  // nothing and succeed. Written by the owner's thread only.
  int m_kind;
  // The USB device of a USB link; owned by the link (CCommChannel::Close, the link's destructor).
  CUsbDevice* m_usbDevice;

protected:
  // Reader thread: appends to the receive queue and posts one WM_PORT_NOTIFY unless one is
  // already outstanding.
  void OnBytesReceived(const uint8_t* bytes, size_t count);
  // Writes the next chunk (at most 1024 bytes) of the write queue; `ov` holds the writing
  // thread's event. Under m_chunkLock. `callWriter`: a chunk that leaves bytes behind wakes the
  // writer thread for them (a caller of Write that writes the rest itself says no).
  void WriteChunk(OVERLAPPED& ov, bool callWriter = true);

  void RecordError(const char* call, DWORD code);
  // Reader or writer thread: `call`, started during open `generation` (m_openGeneration),
  // failed with `code`. Unless the port was closed (or reopened) by its owner meanwhile, the
  // port is marked failed.
  void MarkPortFailed(const char* call, DWORD code, uint32_t generation);

  HWND m_notifyWindow;
  DWORD m_notifyThread;
  int m_portNumber;
  std::atomic<HANDLE> m_handle;  // read by the engine's threads, changed by the owner's thread
  BOOL m_timeoutsSaved;
  COMMTIMEOUTS m_savedTimeouts;
  int m_baudRate;
  // Reader thread only, after start-up:
  DWORD m_modemStatus;
  DWORD m_eventMask;
  COMSTAT m_comStat;
  DWORD m_commErrors;

  CWinHandle m_writeRequest;  // auto-reset: bytes were queued for writing
  CWinHandle m_shutdown;      // manual-reset: the engine is ending
  CWinHandle m_writeDrained;  // manual-reset, made signalled: the write queue is empty
  // Manual-reset, signalled exactly while m_isOpen is set. Idle threads wait on it together
  // with m_shutdown, so an open that happens just as a thread goes idle is never missed and
  // destruction always reaches an idle thread.
  CWinHandle m_portOpened;
  std::atomic<bool> m_isOpen;
  // Counts opens, so a thread notices a close and reopen that happened between two of its turns.
  std::atomic<uint32_t> m_openGeneration;
  CWinHandle m_readerThread;
  CWinHandle m_writerThread;

  CLock m_writeLock;
  std::vector<uint8_t> m_writeQueue;
  // One chunk at a time goes to the device, in queue order, whichever thread writes it: the
  // writer thread, or a caller of Write that found no write under way (Write).
  CLock m_chunkLock;
  CWinHandle m_directWriteEvent;  // manual-reset: the OVERLAPPED event of a caller's write
  CLock m_readLock;
  std::vector<uint8_t> m_readQueue;
  BOOL m_notifyPending;

  mutable CLock m_errorLock;
  CSysError m_lastError;
  CSysError m_portFailure;  // under m_errorLock
  std::atomic<bool> m_portFailed;  // read anywhere; changed under m_errorLock
  CWinHandle m_portFailedEvent;  // manual-reset, set and reset with m_portFailed (PortFailedEvent)

  CCommIoObserver* m_ioObserver;

private:
  static unsigned __stdcall ReaderMain(void* self);
  static unsigned __stdcall WriterMain(void* self);
  void ReaderLoop();
  void WriterLoop();
  // Waits while the port is closed; false when the engine is ending.
  bool WaitWhileClosed();
  // Closes a handle whose open failed half-way, putting back the time-outs if they were read.
  void AbandonOpen();
};
