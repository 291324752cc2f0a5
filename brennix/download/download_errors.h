// Error codes of a download and the texts the job records for them. Platform-free, so the
// image readers (which return codes 2 to 4) and the Win32 download job share one list.
#pragma once

#include <string>

enum : int {
  DJE_NONE = 0,
  DJE_START = 1,           // worker still running, stop event or thread not created, USB reopen failed
  DJE_FILE_NOT_FOUND = 2,  // the firmware file cannot be opened
  DJE_FILE_READ = 3,       // the file could not be read whole into memory (short read, too large, out of memory)
  DJE_PARSE = 4,           // an Intel HEX line is not a valid record
  DJE_FORMAT = 5,          // reserved: no reader reports it
  DJE_TARGET = 6,          // the target cancelled; its result line says why
  DJE_DOWNLOAD = 7,        // the transfer failed (time-out, or cancelled by the target without a line)
  DJE_PORT_FAILED = 8,     // the port itself failed during the transfer (device gone, line hung up)
  DJE_NO_ANSWER = 9,       // the target did not answer within the run's waiting limit
};

namespace dlcore {

// The text recorded for an error code. targetText is the target's last result line; it is the
// text of DJE_TARGET when not empty. Codes without a text of their own (1, 3 and any unknown
// code) read "Unknown error occured: <code>". Never fails; pure function, any thread.
std::string DownloadErrorText(int code, const std::string& targetText);

// What a code means, in a technician's words; every code has one ("" for DJE_NONE, and for a
// code outside the list "Error <code>"). DownloadErrorText keeps the texts the job has always
// recorded, two of which say only "Unknown error occured"; the production log names a failure
// with this one.
std::string DownloadErrorMeaning(int code);

// The text of DJE_PORT_FAILED for the port as the user knows it ("COM3"); it says what to do.
std::string PortFailedText(const std::string& port);

// The text of DJE_NO_ANSWER: "The target did not answer within <seconds> s".
std::string NoAnswerText(int seconds);

}  // namespace dlcore
