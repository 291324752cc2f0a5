// The POSIX edge of a station's head: its own stop (a flag the transfer reads and a pipe that
// every wait of its port watches), its port on the serial device with that stop, the name of
// its thread, and the one place the station writes a whole line to stderr. Kept thin: the
// head's rules live in station.cpp.
//
// Threads: a head's stop is asked for from any thread (a web request, the station's end) and
// cleared by the head's own thread; the port is used by the head's thread only.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "brennix/production/posix/posix_run_port.h"

// What a head's stop value holds beside 0 (none): a pause between units, or the station's end.
constexpr int kStopPause = 1000;
constexpr int kStopEnd = 1001;

// The stop text of a pause (which never cancels a unit: this names one a pause cut before it
// began).
extern const char* const kPauseStopText;

// A head's own stop. The pipe stays readable until the head clears it.
class CHeadStop {
 public:
  CHeadStop();
  ~CHeadStop();
  CHeadStop(const CHeadStop&) = delete;
  CHeadStop& operator=(const CHeadStop&) = delete;

  // False when the pipe could not be made (the head cannot start).
  bool Ready() const { return m_readFd >= 0; }
  // Asks for a stop (kStopPause or kStopEnd). The station's end is never turned into a pause.
  void Request(int why);
  // Takes back a pause's stop (never the end's). True when it did.
  bool ClearPause();
  int Value() const { return m_value.load(); }

  int ReadFd() const { return m_readFd; }
  const std::atomic<int>& Flag() const { return m_value; }

 private:
  int m_readFd = -1;
  int m_writeFd = -1;
  std::atomic<int> m_value{0};
};

// The head's port: the POSIX serial port with the head's own stop, which names its cause.
class CHeadRunPort : public CPosixRunPort {
 public:
  // endText: the station's end's words ("cancelled by SIGTERM"), asked when a stop is named.
  CHeadRunPort(const std::string& device, int baudRate, CHeadStop& stop,
               std::function<std::string()> endText);
  std::string StopText() const override;

 private:
  CHeadStop& m_stop;
  std::function<std::string()> m_endText;
};

// Names the calling thread (at most 15 characters are kept), so a line engineer and the
// benchmark can tell the heads' time from the web side's.
void NameThisThread(const std::string& name);

// Writes text and a line end to stderr whole (the service's journal keeps it as one line).
void WriteStderrLine(const std::string& text);
