/*
 * Builds the one-line console texts a run prints for each port: success, failure, cancel, progress
 * and the port's summary, each starting with "port: ". Every exit code shown in them passes
 * through ShellExitCode, so the printed number matches what a shell sees.
 */
#include "brennix/cli/cli_text.h"

#include <cstdio>

#include "brennix/production/run_estimate.h"
#include "brennix/production/run_rules.h"

namespace {

// One decimal, rounded: 2.46 gives "2.5".
std::string OneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

// Keeps the low 8 bits, as a shell sees them: 64 stays 64, 256 becomes 0 and -1 becomes 255.
int ShellExitCode(int code) { return code & 0xFF; }

std::string SuccessLine(const std::string& port, const std::string& file, long long bytes,
                        double seconds, const std::string& targetLine) {
  std::string line = port + ": " + file + ": success, " + std::to_string(bytes) + " bytes in " +
                     OneDecimal(seconds) + " s";
  if (!targetLine.empty()) line += " (" + targetLine + ")";
  return line;
}

std::string FailureLine(const std::string& port, const std::string& file, const std::string& why,
                        int exitCode) {
  // An empty file drops the "file: " part, so a failure before any file is known reads "port:
  // failed: why (exit code N)".
  return port + ": " + (file.empty() ? std::string() : file + ": ") + "failed: " + why +
         " (exit code " + std::to_string(ShellExitCode(exitCode)) + ")";
}

std::string CancelLine(const std::string& port, const std::string& file, long long bytes,
                       int exitCode) {
  return port + ": " + file + ": cancelled after " + std::to_string(bytes) + " bytes (exit code " +
         std::to_string(ShellExitCode(exitCode)) + ")";
}

std::string SummaryLine(const std::string& port, int exitCode, const std::string& why, int runs,
                        int failedRuns) {
  // "run" is singular only for 1, so 3 runs with 1 failed give "(3 runs, 1 failed)".
  const std::string counts = "(" + std::to_string(runs) + (runs == 1 ? " run, " : " runs, ") +
                             std::to_string(failedRuns) + " failed)";
  if (exitCode == 0) return port + ": success " + counts;
  return port + ": failed, exit code " + std::to_string(ShellExitCode(exitCode)) + ": " + why +
         " " + counts;
}

std::string ProgressLine(const std::string& port, const std::string& file, long long sent,
                         long long total, double bytesPerSecond) {
  // A total of 0 shows 0% without calling RunPercent. Both counts are narrowed to int for that
  // call.
  std::string line = port + ": " + file + "  " + std::to_string(sent) + "/" +
                     std::to_string(total) + " bytes  " +
                     std::to_string(total > 0 ? RunPercent(static_cast<int>(sent),
                                                           static_cast<int>(total))
                                              : 0) +
                     "%";
  // Speed and time left appear only once a rate above zero is known. Speed is in kB of 1000 bytes.
  if (bytesPerSecond > 0) {
    line += "  " + OneDecimal(bytesPerSecond / 1000.0) + " kB/s  " +
            DurationText(SecondsLeft(total - sent, bytesPerSecond)) + " left";
  }
  return line;
}

int GangExitCode(const std::vector<int>& portCodes) {
  // The first nonzero code in port order decides, and all zeros give 0.
  for (const int code : portCodes) {
    if (code != 0) return ShellExitCode(code);
  }
  return 0;
}
