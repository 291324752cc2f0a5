/*
 * Turns a flash run's progress into the production log's records, the console lines of an
 * unattended run and the status in the window title. BeginRun clears the run's totals and
 * BeginItem starts an item's clock. EndItem writes the item's record and adds its bytes, blocks
 * and retries to the run. EndRun writes the run's record from those totals and counts the run as
 * passed or failed. Each End call writes nothing unless its Begin came first. Every record goes
 * through WriteRecord, which stamps it and keeps the first append failure for TakeLogFailure,
 * while AddProgress feeds the rate meter that Title reads.
 */
#include "brennix/production/run_record.h"

#include <algorithm>

void CRunRecorder::Configure(const std::string& logPath, bool unattended, bool titleStatus) {
  m_log.SetPath(logPath);
  m_unattended = unattended;
  m_titleStatus = titleStatus;
}

void CRunRecorder::BeginRun() {
  m_runOpen = true;
  m_itemOpen = false;
  m_runStartMs = m_sinks.nowMs();
  m_runBytes = 0;
  m_runBlocks = 0;
  m_runRetries = 0;
  m_runItems = 0;
}

void CRunRecorder::BeginItem(const std::string& file) {
  ++m_runItems;
  m_itemOpen = true;
  m_itemFile = file;
  m_itemStartMs = m_sinks.nowMs();
}

void CRunRecorder::EndItem(const CRunContext& context, const char* result,
                           const std::string& message, const CItemOutcome& outcome) {
  // Closing the item first makes a second EndItem for the same item a no-op, so its counts never
  // reach the run's totals twice.
  if (!m_itemOpen) return;
  m_itemOpen = false;
  CLogRecord record;
  record.kind = "item";
  record.file = m_itemFile;
  record.imageBytes = outcome.imageBytes;
  record.blocks = outcome.blocks;
  record.retries = outcome.retries;
  // Whole milliseconds become seconds with a fraction, e.g. 2500 ms gives 2.5.
  record.seconds = static_cast<double>(ElapsedMs(m_itemStartMs)) / 1000.0;
  record.result = result;
  record.targetLine = outcome.targetLine;
  record.message = message;
  // The run's totals grow only here, so an item that was begun but never ended adds nothing to the
  // run's record.
  m_runBytes += record.imageBytes;
  m_runBlocks += record.blocks;
  m_runRetries += record.retries;
  WriteRecord(context, record);
  std::string line = record.file + ": " + result + ", " + std::to_string(record.imageBytes) +
                     " bytes";
  // The target's own line is shown only when it said something.
  if (!record.targetLine.empty()) line += " (" + BoxLine("target", record.targetLine) + ")";
  Console(context, line);
}

void CRunRecorder::EndRun(const CRunContext& context, const char* result,
                          const std::string& message, int exitCode) {
  if (!m_runOpen) return;
  m_runOpen = false;
  const bool cancelled = std::string(result) == "cancelled";
  CLogRecord record;
  record.kind = "run";
  record.imageBytes = m_runBytes;
  record.blocks = m_runBlocks;
  record.retries = m_runRetries;
  record.seconds = static_cast<double>(ElapsedMs(m_runStartMs)) / 1000.0;
  // A nonzero exit code overrides the result: "success" with exit code 4 is logged "failed",
  // "cancelled" with exit code 4 stays "cancelled", and exit code 0 keeps the result as given.
  record.result = exitCode != 0 && !cancelled ? "failed" : result;
  record.hasExitCode = true;
  record.exitCode = exitCode;
  record.message = message;
  // Only "success" counts as passed, so a cancelled run is counted as failed.
  if (record.result == "success") {
    ++m_runsPassed;
  } else {
    ++m_runsFailed;
  }
  WriteRecord(context, record);
  Console(context, "run " + record.result + ", " + std::to_string(m_runItems) + " items, " +
                       std::to_string(m_runBytes) + " bytes, exit code " +
                       std::to_string(exitCode));
}

void CRunRecorder::WriteMessage(const CRunContext& context, const std::string& line) {
  Console(context, line);
  CLogRecord record;
  record.kind = "message";
  record.message = line;
  WriteRecord(context, record);
}

void CRunRecorder::Console(const CRunContext& context, const std::string& line) const {
  if (!m_unattended || !m_sinks.consoleLine) return;
  // "Brennix COM3: " begins every line this copy writes on the console.
  const std::string& port = context.port;
  // A port without a trailing colon gets one, e.g. "USB" gives "Brennix USB: " before the line.
  m_sinks.consoleLine("Brennix " + port + (!port.empty() && port.back() == ':' ? " " : ": ") +
                   line);
}

// The record is taken by value so the time and context stamps never reach the caller's copy.
void CRunRecorder::WriteRecord(const CRunContext& context, CLogRecord record) {
  // With the log off nothing is written and no failure can be recorded.
  if (!m_log.Enabled()) return;
  record.time = LocalTimeNow();
  record.port = context.port;
  record.baudRate = context.baudRate;
  record.description = context.description;
  // Message records carry no mode.
  if (record.kind != "message") record.mode = context.mode;
  std::string error;
  // Only the first failure's error is kept; later failures leave it, and a later successful append
  // does not clear the flag.
  if (m_log.Append(ProductionLogLine(record), error) || m_logFailed) return;
  m_logFailed = true;
  m_logError = error;
}

bool CRunRecorder::TakeLogFailure(std::string& error) {
  // With a shared notice, only the first recorder to take it reports; every later call on any of
  // those recorders returns false.
  if (!m_logFailed || !m_failureNotice->TakeOnce()) return false;
  error = m_logError;
  return true;
}

long long CRunRecorder::PlannedBytesAfter(int index) const {
  long long bytes = 0;
  // Sums the plan after index: for a plan of 10, 20, 30, 40 and index 2 the result is 40; any
  // index of -1 or below counts the whole plan, and one past the end gives 0.
  for (size_t i = static_cast<size_t>(std::max(index, -1) + 1); i < m_planBytes.size(); ++i) {
    bytes += m_planBytes[i];
  }
  return bytes;
}

bool CRunRecorder::AddProgress(int sent) {
  // Without title status the rate meter is not fed and the title is never due.
  if (!m_titleStatus) return false;
  m_rate.Add(m_sinks.nowMs(), sent);
  // Twice a second is enough for a person and keeps the title from costing the transfer.
  return ElapsedMs(m_lastTitleMs) >= 500;
}

std::string CRunRecorder::Title(const std::string& mainTitle, const CRunContext& context,
                                bool transferring, int sent, int total, int itemIndex) {
  if (!m_titleStatus) return std::string();
  CTitleStatus status;
  status.port = context.port;
  status.continuous = context.continuous;
  status.passed = m_runsPassed;
  status.failed = m_runsFailed;
  status.transferring = transferring;
  if (transferring) {
    status.bytesPerSecond = m_rate.BytesPerSecond();
    status.itemSecondsLeft = SecondsLeft(total - sent, status.bytesPerSecond);
    status.runSecondsLeft =
        SecondsLeft(total - sent + PlannedBytesAfter(itemIndex), status.bytesPerSecond);
    // Restarts the half-second wait that AddProgress measures; only a title with a rate resets it.
    m_lastTitleMs = m_sinks.nowMs();
  }
  return StatusTitle(mainTitle, status);
}
