/*
 * Each of the three record commands passes the parsed options to one records routine and turns its
 * result into output: the report or a count line goes to standard output. Every failure is one
 * "brennix <command>:" line on standard error and exit code 3 through ShellExitCode. Import-log
 * reads the whole log before touching the records, so a log that cannot be read leaves them
 * unchanged.
 */
#include "brennix/cli/records_command.h"

#include <unistd.h>

#include <string>

#include "brennix/cli/cli_text.h"
#include "brennix/cli/console.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/flash_kit.h"
#include "brennix/records/import_log.h"
#include "brennix/records/report.h"
#include "brennix/records/unit_store.h"

int RunReportCommand(const CCliOptions& options) {
  CReportRequest request;
  request.db = options.dbPath;
  request.since = options.since;
  request.until = options.until;
  request.by = options.reportBy;
  request.serial = options.serial;
  request.find = options.find;
  request.format = options.format;
  std::string out, why;
  // RunReport fills either out with the report or why with the reason, so nothing reaches standard
  // output on failure.
  if (!RunReport(request, out, why)) {
    WriteOut(STDERR_FILENO, "brennix report: " + Printable(why) + "\n");
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  WriteOut(STDOUT_FILENO, out);
  return 0;
}

int RunImportLogCommand(const CCliOptions& options) {
  // The log's path arrives in options.kit.
  const std::string& path = options.kit;
  std::string why;
  const CImportResult read = ReadProductionLog(path, options.importStation, why);
  // Only a non-empty why stops the command; lines that could not be read come back as problems and
  // are reported, then skipped.
  if (!why.empty()) {
    WriteOut(STDERR_FILENO, "brennix import-log: " + Printable(why) + "\n");
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  for (const CImportProblem& problem : read.problems) {
    WriteOut(STDERR_FILENO, "brennix import-log: " + Printable(path) + ": line " +
                                std::to_string(problem.line) + " skipped: " +
                                Printable(problem.why) + "\n");
  }
  size_t added = 0;
  // added counts units new to the records, so the summary's "there already" is the rest: 10 runs
  // read with 7 added gives 3.
  if (!ImportUnits(options.dbPath, read.units, added, why)) {
    WriteOut(STDERR_FILENO, "brennix import-log: " + Printable(why) + "\n");
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  WriteOut(STDOUT_FILENO, "brennix import-log: " + Printable(path) + ": " +
                              std::to_string(read.units.size()) + " runs read, " +
                              std::to_string(added) + " new in the records, " +
                              std::to_string(read.units.size() - added) + " there already, " +
                              std::to_string(read.problems.size()) + " lines skipped\n");
  return 0;
}

int RunResendCommand(const CCliOptions& options) {
  // The outbox's own kind of connection: a station may be running on the file, and its open
  // units must stay open (Open would close them as interrupted).
  CUnitStore store;
  std::string why;
  if (!store.OpenForOutbox(options.dbPath, why)) {
    WriteOut(STDERR_FILENO, "brennix resend: " + Printable(why) + "\n");
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  // A negative count means failure with why; 0 is a success with nothing set aside.
  const int64_t resent = store.ResendSetAside(why);
  if (resent < 0) {
    WriteOut(STDERR_FILENO, "brennix resend: the unit records at " + Printable(options.dbPath) +
                                ": " + Printable(why) + "\n");
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  WriteOut(STDOUT_FILENO, "brennix resend: " + std::to_string(resent) +
                              " unit(s) set aside wait in the outbox again; the station's link "
                              "sends them to the factory database\n");
  return 0;
}
