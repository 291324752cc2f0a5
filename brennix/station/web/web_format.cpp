/*
 * Builds the JSON objects and CSV lines the web side answers with, from the station's view and
 * record structs. Optional fields go through OrNull, so an absent value becomes JSON null.
 * HeadJson also reads an empty file name and a negative seconds-left as absent. JSON leaves as
 * text through DumpJson and CSV text through CsvCell; both repair invalid UTF-8. Numbers in the
 * CSV are written directly and never pass the formula guard.
 */
#include "brennix/station/web/web_format.h"

#include <cstdio>

#include "brennix/production/csv_text.h"

using nlohmann::json;

namespace {

// A set optional becomes its value and an empty one becomes JSON null. For example, a unit with no
// exit code gets "exit_code": null.
template <typename T>
json OrNull(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// A number the program wrote itself: never guarded, never quoted.
std::string CsvNumber(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

json HeadJson(const CHeadView& head) {
  return json{
      {"head", head.head},
      {"port", head.port},
      {"state", head.state},
      {"file", head.file.empty() ? json(nullptr) : json(head.file)},
      {"percent", head.percent},
      {"rate", head.bytesPerSecond},
      {"seconds_left", head.secondsLeft < 0 ? json(nullptr) : json(head.secondsLeft)},
      {"units", head.units},
      {"passed", head.passed},
      {"failed", head.failed},
      {"last_result", OrNull(head.lastResult)},
      {"last_message", head.lastMessage},
      {"last_data", head.lastData},
      {"next_serial", OrNull(head.nextSerial)},
      {"pause_requested", head.pauseRequested},
      {"reason", head.reason},
  };
}

json UnitJson(const CUnitRecord& unit) {
  // Starts as an empty array, so a unit without items gives "items": [] rather than null.
  json items = json::array();
  for (const CUnitItem& item : unit.items) {
    items.push_back(json{{"file", item.file},
                         {"bytes", item.bytes},
                         {"retries", item.retries},
                         {"exit_code", item.exitCode},
                         {"target_line", item.targetLine}});
  }
  return json{
      {"id", unit.id},
      {"station", unit.station},
      {"head", unit.head},
      {"port", unit.port},
      {"kit", unit.kit},
      {"kit_sha256", unit.kitSha256},
      {"mode", unit.mode},
      {"serial", OrNull(unit.serial)},
      {"started", unit.started},
      {"ended", OrNull(unit.ended)},
      {"seconds", unit.seconds},
      {"bytes", unit.bytes},
      {"exit_code", OrNull(unit.exitCode)},
      {"result", OrNull(unit.result)},
      {"message", unit.message},
      {"items", std::move(items)},
      {"data", unit.data},
      {"values", unit.values},
  };
}

json StatsJson(const std::string& station, const CStationTotals& totals) {
  json hours = json::array();
  for (const CHourCount& hour : totals.lastHours) {
    hours.push_back(json{{"hour", hour.hour}, {"units", hour.units}, {"passed", hour.passed}});
  }
  return json{
      {"station", station},
      {"units", totals.units},
      {"passed", totals.passed},
      {"failed", totals.failed},
      {"cancelled", totals.cancelled},
      {"interrupted", totals.interrupted},
      {"yield", totals.units > 0
                    ? json(static_cast<double>(totals.passed) / static_cast<double>(totals.units))
                    : json(nullptr)},
      {"hours", std::move(hours)},
  };
}

json KitJson(const CKitView& kit) {
  return json{
      {"path", kit.path}, {"sha256", kit.sha256}, {"mode", kit.mode}, {"plan", kit.planLines}};
}

json StationJson(const std::string& station, const std::optional<CFactoryView>& factory) {
  // The factory key is always present: null without a factory view, an object with one.
  json j{{"station", station}, {"factory", nullptr}};
  if (factory) {
    j["factory"] = json{{"connected", factory->connected},
                        {"waiting", factory->waiting},
                        {"oldest_waiting_seconds", factory->oldestWaitingSeconds},
                        {"set_aside", factory->setAside},
                        {"sent", factory->sent},
                        {"last_error", factory->lastError},
                        {"last_state", factory->lastState},
                        {"last_message", factory->lastMessage},
                        {"last_error_since", factory->lastErrorSince}};
  }
  return j;
}

json ErrorJson(int status, const std::string& code, const std::string& detail) {
  return json{{"error", {{"status", status}, {"code", code}, {"detail", detail}}}};
}

std::string DumpJson(const json& j) {
  // This is the one path every JSON text takes out, so the UTF-8 repair and the single-line form
  // apply to all of it.
  return DumpValidJson(j);
}

std::string CsvCell(const std::string& text) {
  // ValidUtf8 runs first, so CsvText sees only valid UTF-8 and a U+FFFD counts like any other
  // character.
  return CsvText(ValidUtf8(text), CsvStyle::kSheet);
}

std::string CsvHeaderLine() {
  return "id,station,head,port,kit,kit_sha256,mode,serial,started,ended,seconds,bytes,exit_code,"
         "result,message,items,data,values\r\n";
}

// Each item's target line is left out of the CSV, although UnitJson carries it.
std::string CsvUnitLine(const CUnitRecord& unit) {
  std::string items;
  for (const CUnitItem& item : unit.items) {
    if (!items.empty()) items += "; ";
    items += item.file + ":" + std::to_string(item.bytes) + ":" + std::to_string(item.retries) +
             ":" + std::to_string(item.exitCode);
  }
  std::string line;
  line += CsvCell(unit.id) + ",";
  line += CsvCell(unit.station) + ",";
  line += std::to_string(unit.head) + ",";
  line += CsvCell(unit.port) + ",";
  line += CsvCell(unit.kit) + ",";
  line += CsvCell(unit.kitSha256) + ",";
  line += CsvCell(unit.mode) + ",";
  // A missing value gives an empty, unquoted cell, which the header's rule for missing values
  // expects.
  line += (unit.serial ? CsvCell(*unit.serial) : std::string()) + ",";
  line += CsvCell(unit.started) + ",";
  line += (unit.ended ? CsvCell(*unit.ended) : std::string()) + ",";
  // Numbers skip CsvCell, so a negative value such as an exit code of -1 stays -1 and gets no
  // leading '.
  line += CsvNumber(unit.seconds) + ",";
  line += std::to_string(unit.bytes) + ",";
  line += (unit.exitCode ? std::to_string(*unit.exitCode) : std::string()) + ",";
  line += (unit.result ? CsvCell(*unit.result) : std::string()) + ",";
  line += CsvCell(unit.message) + ",";
  // The joined items are guarded as one text cell, because file names come from a kit.
  line += CsvCell(items) + ",";
  line += CsvCell(UnitDataText(unit.data)) + ",";
  // Only the last cell carries the CRLF line end.
  line += CsvCell(UnitValuesText(unit.values)) + "\r\n";
  return line;
}
