// The pre-flight plan of a flash kit: reads a flash description the way a flash run reads it
// (LoadKit, flash_kit.h: the file list as the dialog loads it, then the download list, then each
// item's image) and describes what the run would send, without opening a port, showing a box or
// writing the registry. A production engineer checks a kit with it before the kit goes to the line.
// Platform-free. BuildFlightPlan makes the description's folder the process's current folder
// while it works (relative firmware names resolve against it, as in a run) and restores the
// folder before it returns: call it on the main thread, before any other thread relies on the
// current folder (the command line, before the dialog opens).
#pragma once

#include <string>

#include "brennix/link/link_defs.h"
#include "brennix/production/exit_codes.h"

// A plan ends with the code a run that meets the same problem would: EXIT_OK when every item
// would be sent as planned, EXIT_RUN_NOT_STARTED when the run would show "INF File Invalid" or
// stop at the conflicts question (an unattended run answers it No), EXIT_FILE_FAILED when a
// firmware file is missing, unreadable or not valid.

// What to plan.
struct CPlanRequest {
  std::string folder;  // the description's folder, ending in its separator (like m_directory);
                       // absolute, as the dialog holds it, or empty for the current folder
  std::string name;    // the description's file name (like m_flashFile)
  std::string port;    // "COM3:" or "USB": shown only; no port is ever opened
  int baudRate = kDefaultBaudRate;
  int blockSize = 1024;  // bytes of image data a block: the target chooses 128 or 1024 on the
                         // wire, so the plan states which it assumed
  int mode = 0;          // MODE_FLASH, MODE_VERIFY or MODE_ERASE (description_host.h); another
                         // value is planned as the run would take it: as Flash
  bool resetAfterDownload = false;  // the reset bit on the last item whatever the description's
                                    // RESET line says (the command-line flasher's -r)
};

struct CPlanResult {
  int exitCode = EXIT_OK;  // an EXIT_* code
  std::string text;                // the plan: printable ASCII lines, each ending in "\n"
};

// The plan of request's kit, in this order:
//   "flight plan: <path>  port <port> (not opened)  <baud> baud  <n>-byte blocks ...  mode <m>"
//   "each item: ..." (what the numbers of an item line are)
//   "item <n>: flags 0x<NN>  file <name>  ranges <start>-<end>[, ...]  image <bytes> bytes
//    crc 0x<CRC-16/MODBUS>  <seconds> s", one per item of the download list in the run's
//    order; instead of the numbers after the file, what stops it: a failed file check, "passed
//    over" (the file list shows the file missing) or an image that cannot be built
//   "conflict: <file> <start>-<end> overlaps or touches <file> <start>-<end>", for each range
//    the file list marks as conflicting
//   "missing: <name>: <why>", for each file that cannot be opened (or is empty)
//   "total: ..." (items, image bytes, seconds at the baud rate)
//   "Ready to flash." or "Not ready: <reason> (exit code <n>)"
// A description the run would reject before looking at any firmware file (no such folder or
// file, no Class=Firmware in [Version], no usable [DownloadFiles] section) gives the first line
// and "Not ready: INF File Invalid: <why> (exit code 3)" alone. Outside text (paths, names,
// port) is shown with bytes outside printable ASCII written as \xNN. Never fails; never
// changes a file; the current folder is the same after the call as before it.
CPlanResult BuildFlightPlan(const CPlanRequest& request);

// Estimated seconds to send an image of imageBytes at baudRate with blockSize-byte blocks on a
// serial line: blocks = ceil(imageBytes / blockSize), each blockSize + 5 bytes on the wire, then
// one EOT byte; 10 bits a byte (8N1). imageBytes 0 gives no block but still the EOT byte. The
// target's waits (its reset, flash writes, the result line) are not in it: a lower bound.
// -1 when imageBytes is negative or baudRate or blockSize is not positive.
double EstimatedSeconds(long long imageBytes, int baudRate, int blockSize);
