#include "brennix/station/web/web_format.h"

#include <cstdio>

using nlohmann::json;

namespace {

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
      {"next_serial", OrNull(head.nextSerial)},
      {"pause_requested", head.pauseRequested},
      {"reason", head.reason},
  };
}

json UnitJson(const CUnitRecord& unit) {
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
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ValidUtf8(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range (RFC 3629's table)
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    }
    bool ok = length > 0 && i + length <= n;
    for (size_t k = 1; ok && k < length; ++k) {
      const unsigned char b = s[i + k];
      ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(text, i, length);
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

std::string CsvCell(const std::string& text) {
  std::string cell = ValidUtf8(text);
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' ||
                        cell[0] == '\t' || cell[0] == '\r')) {
    cell.insert(cell.begin(), '\'');
  }
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string CsvHeaderLine() {
  return "id,station,head,port,kit,kit_sha256,mode,serial,started,ended,seconds,bytes,exit_code,"
         "result,message,items\r\n";
}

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
  line += (unit.serial ? CsvCell(*unit.serial) : std::string()) + ",";
  line += CsvCell(unit.started) + ",";
  line += (unit.ended ? CsvCell(*unit.ended) : std::string()) + ",";
  line += CsvNumber(unit.seconds) + ",";
  line += std::to_string(unit.bytes) + ",";
  line += (unit.exitCode ? std::to_string(*unit.exitCode) : std::string()) + ",";
  line += (unit.result ? CsvCell(*unit.result) : std::string()) + ",";
  line += CsvCell(unit.message) + ",";
  line += CsvCell(items) + "\r\n";
  return line;
}
