/*
 * Replaces invalid UTF-8 in text and in every string and key of a JSON value, so nlohmann's dump,
 * which throws on invalid UTF-8 by default, gets valid input.
 */
#include "brennix/records/utf8_text.h"

#include <utf8cpp/utf8.h>

#include <iterator>

// replace_invalid swaps each invalid sequence for U+FFFD and copies valid bytes as they are.
std::string ValidUtf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
  return valid;
}

namespace {

template <typename Json>
Json Cleaned(const Json& json) {
  if (json.is_string()) return Json(ValidUtf8(json.template get_ref<const std::string&>()));
  if (json.is_array()) {
    Json out = Json::array();
    for (const Json& item : json) out.push_back(Cleaned(item));
    return out;
  }
  if (json.is_object()) {
    Json out = Json::object();
    // Keys that differ only in invalid bytes can clean to the same key, and the later one then
    // overwrites the earlier.
    for (auto it = json.begin(); it != json.end(); ++it) out[ValidUtf8(it.key())] = Cleaned(it.value());
    return out;
  }
  return json;
}

}  // namespace

std::string DumpValidJson(const nlohmann::json& json, int indent) {
  return Cleaned(json).dump(indent);
}

std::string DumpValidJson(const nlohmann::ordered_json& json, int indent) {
  return Cleaned(json).dump(indent);
}
