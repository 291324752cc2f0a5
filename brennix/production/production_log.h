// Lines of the production log: a CSV file that production lines and scripts keep, one line
// per download item and one per flash run, appended by every copy of the program that is told
// to. This file only builds the text; production_file.h appends it to the file.
// Platform-free pure functions; any thread may call them.
#pragma once

#include <string>

#include "brennix/production/csv_text.h"
#include "brennix/production/iso_time.h"

// What a line records. kind "item" for one download item, "run" for a flash run (its totals
// and the run's exit code), "message" for a box an unattended run wrote instead of showing.
struct CLogRecord {
  std::string time;         // local time with its offset (LocalTimeText)
  std::string kind;         // "item", "run" or "message"
  std::string port;         // "COM3:" or "USB"
  int baudRate = 0;
  std::string description;  // the flash description's path
  std::string file;         // the item's file as the description writes it; empty on a run line
  std::string mode;         // "Flash", "Verify" or "Erase"
  long long imageBytes = 0; // bytes of the download image(s) acknowledged by the target
  int blocks = 0;           // blocks acknowledged
  int retries = 0;          // blocks and end-of-transfer bytes sent again
  double seconds = 0;       // from the item's (the run's) start to its end
  std::string result;       // "success", "failed" or "cancelled"; empty on a message line
  std::string targetLine;   // the target's last result line
  bool hasExitCode = false; // run lines: the run's own exit code (the program's contract)
  int exitCode = 0;
  std::string message;      // what the program said: a box's caption and text, an error
};

// The header line, ending in CR LF.
std::string ProductionLogHeader();

// One line for record, ending in CR LF, its text fields as CsvText's kLog style writes them
// (csv_text.h; the times through iso_time.h's LocalTimeText). Text fields are quoted when
// they hold a comma, a double quote or blanks at either end (quotes doubled); line breaks and other control
// characters become blanks, so a record is always exactly one line. A text field that begins
// with '=', '+', '-' or '@' gets a leading apostrophe, so a spreadsheet that opens the log
// shows a target's line or a file name as text instead of running it as a formula.
// Seconds are written with 3 decimals; bytes per second is imageBytes / seconds, rounded, 0
// when no time passed.
std::string ProductionLogLine(const CLogRecord& record);

// Where the log is: path as given when it is absolute (a drive, or a leading '\' or '/'),
// else relative to workDir (which ends in a separator), the working folder at start: the
// current folder moves to each description's folder as the program lists it. Empty stays
// empty (the log is off).
std::string LogPathFrom(const std::string& workDir, const std::string& path);

// One line for a box an unattended run does not show: "caption: text" ("text" alone when
// caption is empty), every run of line breaks and blanks in the text made one blank.
std::string BoxLine(const std::string& caption, const std::string& text);
