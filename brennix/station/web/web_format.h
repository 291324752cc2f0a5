// The shapes the station's web side answers with: the JSON of the API and the event stream, and
// the units' CSV. Field and column names are contracts the line's own software relies on: a
// field may be added, never renamed or given another meaning.
//
// Text from a target or a file is data: JSON and CSV carry it escaped, as valid UTF-8 (bytes that
// are not become U+FFFD), and a CSV cell never reaches a spreadsheet as a formula.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "brennix/records/utf8_text.h"
#include "brennix/station/station_view.h"

// {"head","port","state","file","percent","rate","seconds_left","units","passed","failed",
//  "last_result","last_message","last_data":{field:text},"next_serial","pause_requested",
//  "reason"}; file, seconds_left, last_result and next_serial are null when the head has none;
//  last_data is {} without unit data.
nlohmann::json HeadJson(const CHeadView& head);
// {"id","station","head","port","kit","kit_sha256","mode","serial","started","ended","seconds",
//  "bytes","exit_code","result","message","items":[{"file","bytes","retries","exit_code",
//  "target_line"}],"data":{field:text},"values":{pool:number}}; serial, ended, exit_code and
//  result are null when the unit has none; data and values are {} without unit data.
nlohmann::json UnitJson(const CUnitRecord& unit);
// {"station","units","passed","failed","cancelled","interrupted","yield","hours":[{"hour",
//  "units","passed"}]}; yield is passed / units, null while there is no unit.
nlohmann::json StatsJson(const std::string& station, const CStationTotals& totals);
// {"path","sha256","mode","plan":[lines]}
nlohmann::json KitJson(const CKitView& kit);
// /api/station: {"station": name, "factory": null or {"connected", "waiting",
// "oldest_waiting_seconds", "set_aside", "sent", "last_error"}}.
nlohmann::json StationJson(const std::string& station, const std::optional<CFactoryView>& factory);
// The one shape of every error: {"error":{"status","code","detail"}}.
nlohmann::json ErrorJson(int status, const std::string& code, const std::string& detail);

// The text of j on one line (no line ends, so it fits an event's data field), valid UTF-8
// whatever bytes its strings hold.
std::string DumpJson(const nlohmann::json& j);


// The units' CSV (RFC 4180, lines end in CRLF). The columns: id, station, head, port, kit,
// kit_sha256, mode, serial, started, ended, seconds, bytes, exit_code, result, message, items,
// data, values; items is "file:bytes:retries:exit_code" per item, joined by "; "; data and values
// as UnitDataText and UnitValuesText (unit_store.h) write them. A missing value is an empty cell.
std::string CsvHeaderLine();
std::string CsvUnitLine(const CUnitRecord& unit);
// One text cell: valid UTF-8 (ValidUtf8, utf8_text.h), then CsvText's kSheet style
// (csv_text.h): a leading ' when it starts with = + - @ TAB or CR, so a
// spreadsheet shows it as text instead of running it; quoted (with "" for ") when it holds a
// comma, a quote, CR or LF.
std::string CsvCell(const std::string& text);
