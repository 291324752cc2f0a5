// The exit codes of Brennix.exe, its one list: scripts and production lines start the program
// (or its plan, -n) and read them. The first failure's code stays until the program ends; a
// later success does not clear it.
#pragma once

enum : int {
  EXIT_OK = 0,                // every item of every run succeeded (a plan: every item ready)
  EXIT_TARGET_REFUSED = -1,   // a target's result line lacked "success" (255 to a shell)
  EXIT_OLE_FAILED = 1,        // the component services could not be initialised
  EXIT_NO_DIALOG = 2,         // the main dialog could not be created
  EXIT_RUN_NOT_STARTED = 3,   // description invalid, or the conflicts question answered No
  EXIT_PORT_FAILED = 4,       // the COM port (or the USB device) could not be opened
  EXIT_FILE_FAILED = 5,       // a firmware file missing, unreadable or unparsable at its start
  EXIT_TRANSFER_FAILED = 6,   // a transfer failed without a result line from the target
  EXIT_CANCELLED = 7,         // the user cancelled a run (or closed the window during one)
  EXIT_NO_ANSWER = 8,         // the target did not answer within the waiting limit (-o, -u)
  EXIT_PORT_LOST = 9,         // the port failed during a run (device gone, line hung up)
};
