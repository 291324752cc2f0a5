/*
 * Records one unit per run, opening it at the run's first display answer and handing the filled
 * record to the writer when the run ends. OnRunStarted clears the record, OnDisplayAnswered opens
 * it through BeginUnit, OnItemEnded appends items and sums bytes, and OnRunEnded sets the result
 * and closes it. m_lock guards only the pending serial and the open state that other threads read.
 */
#include "brennix/station/unit_recorder.h"

#include <utility>


CUnitRecorder::CUnitRecorder(CUnitSource source, CUnitWriter& writer)
    : m_source(std::move(source)), m_writer(writer) {}

void CUnitRecorder::SetNextSerial(const std::string& serial) {
  std::lock_guard<std::mutex> guard(m_lock);
  // An empty serial clears any pending one instead of storing "".
  if (serial.empty()) {
    m_nextSerial.reset();
  } else {
    m_nextSerial = serial;
  }
}

std::optional<std::string> CUnitRecorder::OpenUnitId() const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_open) return std::nullopt;
  return m_unit.id;
}

void CUnitRecorder::OnRunStarted(int) {
  m_unit = CUnitRecord();
  m_open = false;
}

void CUnitRecorder::OnDisplayAnswered(size_t) {
  if (!m_open) BeginUnit();
}

void CUnitRecorder::OnItemEnded(const CItemEnd& end) {
  if (!m_open) return;
  m_unit.items.push_back({end.file, end.bytes, end.retries, end.exitCode, end.targetLine});
  m_unit.bytes += end.bytes;
}

void CUnitRecorder::OnRunEnded(const CRunEnd& end) {
  if (!m_open) return;  // no display began this run
  const std::string result = end.result;
  // "success" becomes "passed", "cancelled" stays, and any other result, e.g. "error", becomes
  // "failed".
  m_unit.result = result == "success" ? "passed" : result == "cancelled" ? "cancelled" : "failed";
  m_unit.exitCode = end.exitCode;
  m_unit.message = end.why;
  m_unit.ended = UtcNowIso8601();
  m_unit.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  m_writer.End(m_unit, m_listener);
  std::lock_guard<std::mutex> guard(m_lock);
  m_open = false;
}

void CUnitRecorder::BeginUnit() {
  m_unit.id = NewUuid();
  m_unit.started = UtcNowIso8601();
  m_unit.station = m_source.station;
  m_unit.head = m_source.head;
  m_unit.port = m_source.port;
  m_unit.kit = m_source.kit;
  m_unit.kitSha256 = m_source.kitSha256;
  m_unit.mode = m_source.mode;
  m_start = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The exchange empties the pending serial, so the next unit carries none unless one is set
    // again.
    m_unit.serial = std::exchange(m_nextSerial, std::nullopt);
    m_open = true;
  }
  // The hook runs before Begin so what it adds is in the writer's first write.
  if (m_beginHook) m_beginHook(m_unit);
  m_writer.Begin(m_unit, m_listener);
}
