#include "remote/comport.h"

HANDLE hComPort = INVALID_HANDLE_VALUE;

const TComPortCalls SystemComPortCalls{&::CreateFileA,      &::GetCommState, &::SetCommState,
                                       &::SetCommTimeouts,  &::WriteFile,    &::FlushFileBuffers,
                                       &::CloseHandle};

namespace {
const TComPortCalls* g_calls = &SystemComPortCalls;
}

const TComPortCalls* SetComPortCalls(const TComPortCalls* calls) {
  const TComPortCalls* previous = g_calls;
  g_calls = calls;
  return previous;
}

bool OpenComPort(int n) {
  const std::string name = RemoteComDeviceName(n);
  hComPort = g_calls->CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
  if (hComPort == INVALID_HANDLE_VALUE) return false;

  // Only the line format is ours; flow control and the rest stay as the system keeps them for
  // the port. A refused setting is ignored: the port is used as it is.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  g_calls->GetCommState(hComPort, &dcb);
  dcb.BaudRate = CBR_19200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  g_calls->SetCommState(hComPort, &dcb);

  // Nothing ever reads; the zero write values mean writes have no time-out.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 10;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 1000;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  g_calls->SetCommTimeouts(hComPort, &timeouts);
  return true;
}

void CloseComPort() {
  if (hComPort != INVALID_HANDLE_VALUE) g_calls->CloseHandle(hComPort);
  hComPort = INVALID_HANDLE_VALUE;
}

bool WriteComPort(const uint8_t* bytes, uint32_t count) {
  if (hComPort == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  if (!g_calls->WriteFile(hComPort, bytes, count, &written, nullptr) || written != count)
    return false;
  return g_calls->FlushFileBuffers(hComPort) != FALSE;
}

bool WriteFrame(const TRemoteFrame& frame) {
  const TWireFrame wire = FrameToWire(frame);
  return WriteComPort(wire.data(), static_cast<uint32_t>(wire.size()));
}
