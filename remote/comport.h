// The remote control's one serial port: opened synchronously at 19200 baud 8N1, written to with
// one WriteFile per frame and flushed, never read. Everything here runs on the window's thread;
// no other thread touches hComPort.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "remote/frames.h"

// The open port, or INVALID_HANDLE_VALUE when none is open. Owned by the window: it opens and
// closes it through the functions below.
extern HANDLE hComPort;

// Opens the port of port-list entry `n` (1 to 9 for COM1 to COM9; -1 opens nothing), sets it to
// 19200 baud, 8 data bits, no parity, one stop bit, binary, and its time-outs. True when the
// port opened, even if the system refused its settings. The caller closes an open port first.
bool OpenComPort(int n);

// Closes the open port, if any; afterwards hComPort is INVALID_HANDLE_VALUE.
void CloseComPort();

// Writes `count` bytes with one synchronous WriteFile and flushes them. True only when every
// byte was written and the flush succeeded. False at once, with no system call, when no port is
// open; a short write is neither completed nor retried. May block until the driver took the
// bytes (the write time-out is zero).
bool WriteComPort(const uint8_t* bytes, uint32_t count);

// Sends `frame` as six bytes: its first five and the computed check byte, in one WriteComPort.
// The caller's frame is not changed.
bool WriteFrame(const TRemoteFrame& frame);

// The system calls the port makes, so a test can record them or make one fail.
struct TComPortCalls {
  HANDLE(WINAPI* CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* GetCommState)(HANDLE, LPDCB);
  BOOL(WINAPI* SetCommState)(HANDLE, LPDCB);
  BOOL(WINAPI* SetCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
  BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* FlushFileBuffers)(HANDLE);
  BOOL(WINAPI* CloseHandle)(HANDLE);
};

// The real calls of the system.
extern const TComPortCalls SystemComPortCalls;

// Makes the port use `calls` (must outlive its use) and returns the previous table.
const TComPortCalls* SetComPortCalls(const TComPortCalls* calls);

// The name CreateFileA opens for port-list entry `n`. The program links app_env.cpp (ComPortName:
// "COM" and n); the window tests link their own, which maps entries onto virtual ports.
std::string RemoteComDeviceName(int n);
