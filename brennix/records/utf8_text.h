// Making outside text (a target's line, a file name, a message) valid UTF-8 where it leaves the
// station: the page, the API, units.csv and the factory's PostgreSQL. The station's own records
// keep the bytes as they came; only what is shown or sent is cleaned, and always alike.
//
// The one result, utfcpp's (utf8::replace_invalid): each invalid sequence becomes one U+FFFD.
// An invalid sequence is a byte that starts no sequence (a lone continuation byte, C0, C1,
// F5..FF), or a lead byte with the continuation bytes that follow it when together they are
// cut short, overlong, a surrogate or above U+10FFFF. Valid text comes back unchanged.
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// text with each invalid sequence replaced by U+FFFD (see above).
std::string ValidUtf8(const std::string& text);

// A JSON document as text, every string (keys too) first made valid by ValidUtf8, so JSON
// shows outside text exactly as CSV and PostgreSQL do. indent as nlohmann's dump takes it (-1:
// one line).
std::string DumpValidJson(const nlohmann::json& json, int indent = -1);
std::string DumpValidJson(const nlohmann::ordered_json& json, int indent = -1);
