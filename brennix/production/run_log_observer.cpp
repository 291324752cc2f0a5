/*
 * Turns the run engine's events into the production log's lines through a CRunRecorder: run and
 * item starts open records, item and run ends write lines, and after each write a log failure is
 * handed to onLogFailure. m_itemLogged links the two ends: with onlyUnits, a run line is written
 * only when a display answered and an item line of that run was written.
 */
#include "brennix/production/run_log_observer.h"

CRunLogObserver::CRunLogObserver(CRunContext context, CRunLogSettings settings,
                                 std::function<uint64_t()> nowMs)
    : m_context(std::move(context)),
      m_settings(std::move(settings)),
      m_record(CRecorderSinks{std::move(nowMs), nullptr}) {
  // The log's lines only: a console of their own is the front end's.
  m_record.Configure(m_settings.logPath, /*unattended=*/false, /*titleStatus=*/false);
  if (m_settings.failureNotice) m_record.ShareFailureNotice(*m_settings.failureNotice);
}

void CRunLogObserver::OnRunStarted(int) {
  m_record.BeginRun();
  m_itemLogged = false;
}

void CRunLogObserver::OnItemStarted(size_t, const CKitItem& item) {
  m_record.BeginItem(item.item.fileName);
}

void CRunLogObserver::OnItemEnded(const CItemEnd& end) {
  // Station mode: an item ended while its head still waited leaves no line.
  if (m_settings.onlyUnits && !end.displayAnswered) return;
  CItemOutcome outcome;
  outcome.imageBytes = end.bytes;
  outcome.blocks = end.blocks;
  outcome.retries = end.retries;
  outcome.targetLine = end.targetLine;
  m_record.EndItem(m_context, end.result, end.logMessage, outcome);
  m_itemLogged = true;
  ReportLogFailure();
}

void CRunLogObserver::OnRunEnded(const CRunEnd& end) {
  // Cleared before the check, so a skipped run does not carry its flag into the next one.
  const bool logged = m_itemLogged;
  m_itemLogged = false;
  if (m_settings.onlyUnits && !(end.displayAnswered && logged)) return;
  m_record.EndRun(m_context, end.result, end.logMessage, end.exitCode);
  ReportLogFailure();
}

void CRunLogObserver::ReportLogFailure() {
  if (!m_settings.onLogFailure) return;
  std::string error;
  // Only a failure the recorder hands over is reported, so nothing is said when the last write
  // went through.
  if (m_record.TakeLogFailure(error)) m_settings.onLogFailure(m_record.LogPath(), error);
}
