/*
 * Builds the production log's text: the header, one CSV line per CLogRecord in the header's column
 * order, one-line box messages, and the log's path.
 */
#include "brennix/production/production_log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

std::string Number(long long value) { return std::to_string(value); }

std::string CsvField(const std::string& text) { return CsvText(text, CsvStyle::kLog); }

}  // namespace

std::string ProductionLogHeader() {
  return "time,record,port,baud,description,file,mode,image_bytes,blocks,retries,seconds,"
         "bytes_per_second,result,target_line,exit_code,message\r\n";
}

std::string ProductionLogLine(const CLogRecord& r) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
  // Example: 65536 bytes in 2.5 s gives 26214.4, rounded to 26214. Zero or negative seconds give 0
  // instead of a division.
  const long long rate =
      r.seconds > 0 ? std::llround(static_cast<double>(r.imageBytes) / r.seconds) : 0;
  std::string line;
  line += CsvField(r.time) + ',';
  line += CsvField(r.kind) + ',';
  line += CsvField(r.port) + ',';
  line += Number(r.baudRate) + ',';
  line += CsvField(r.description) + ',';
  line += CsvField(r.file) + ',';
  line += CsvField(r.mode) + ',';
  line += Number(r.imageBytes) + ',';
  line += Number(r.blocks) + ',';
  line += Number(r.retries) + ',';
  line += std::string(seconds) + ',';
  line += Number(rate) + ',';
  line += CsvField(r.result) + ',';
  line += CsvField(r.targetLine) + ',';
  // Item and message lines leave the exit_code column empty rather than writing 0.
  line += (r.hasExitCode ? Number(r.exitCode) : std::string()) + ',';
  line += CsvField(r.message);
  return line + "\r\n";
}

std::string BoxLine(const std::string& caption, const std::string& text) {
  std::string line = caption.empty() ? std::string() : caption + ": ";
  // blank starts true, so leading whitespace is dropped. Example: "a\r\n  b" becomes "a b". A
  // single trailing blank is trimmed below.
  bool blank = true;  // collapses a line break (and the blanks around it) into one blank
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
      if (!blank) line += ' ';
      blank = true;
    } else {
      line += c;
      blank = false;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string LogPathFrom(const std::string& workDir, const std::string& path) {
  if (path.empty()) return path;
  // A ':' second counts as a drive, so "C:log.csv" is kept as given. "logs/x.csv" becomes workDir
  // + "logs/x.csv", which needs workDir to end in a separator.
  const bool absolute = path[0] == '\\' || path[0] == '/' || (path.size() >= 2 && path[1] == ':');
  return absolute ? path : workDir + path;
}
