/*
 * Reads the settings file in three steps. ReadTextFile loads it whole, FindIniValue scans the text
 * line by line for one key of one section, and ParseHexBytes turns the value into exactly the
 * expected number of bytes. ReadByteSetting chains the last two and sorts every failure into a
 * TSettingStatus. DescribeSettingProblem turns that status into the user's message without ever
 * quoting the value.
 */
#include "remote/config.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace {

// '\r' counts as a blank, so a line ending in CR LF trims down to its text.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Compares byte by byte without regard to case; the unsigned char cast keeps tolower defined for
// bytes above 0x7F.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key, bool* sectionFound) {
  if (sectionFound) *sectionFound = false;
  // A file saved by Notepad as UTF-8 starts with a byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool inSection = false;
  while (!text.empty()) {
    // Each pass takes one line up to '\n'. The last line need not end with one: an npos end
    // empties the rest of the text.
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // A header without ']' leaves every section, and '[ remote ]' matches Remote after trimming
      // and case folding. A later header of the same name enters the section again, so the key is
      // searched in each occurrence of it.
      inSection = close != std::string_view::npos && SameName(Trim(line.substr(1, close - 1)), section);
      if (inSection && sectionFound) *sectionFound = true;
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The first matching key returns at once, so a repeated key keeps its first value; a line
    // without '=' is skipped.
    if (SameName(Trim(line.substr(0, eq)), key)) return std::string(Trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

// Example with count 2: "0A  f3" gives 0x0A and 0xF3, "0A F" fails at item 2, and "0A F3 00" fails
// as holding 3 bytes. An error names only the item number, never the token, and leaves bytes
// empty.
TByteSetting ParseHexBytes(std::string_view value, size_t count) {
  TByteSetting result;
  result.status = TSettingStatus::Invalid;
  std::vector<uint8_t> bytes;
  size_t item = 0;
  size_t i = 0;
  while (true) {
    while (i < value.size() && IsBlank(value[i])) ++i;
    if (i == value.size()) break;
    size_t start = i;
    while (i < value.size() && !IsBlank(value[i])) ++i;
    std::string_view token = value.substr(start, i - start);
    ++item;
    if (token.size() != 2 || HexDigit(token[0]) < 0 || HexDigit(token[1]) < 0) {
      result.problem = "item " + std::to_string(item) + " is not a two-digit hexadecimal number";
      return result;
    }
    // High digit times 16 plus low digit: 'f','3' gives 15*16+3 = 243.
    bytes.push_back(static_cast<uint8_t>(HexDigit(token[0]) * 16 + HexDigit(token[1])));
  }
  if (bytes.size() != count) {
    result.problem = bytes.empty() ? std::string("it is empty")
                                   : "it holds " + std::to_string(bytes.size()) + " bytes";
    return result;
  }
  result.status = TSettingStatus::Ok;
  result.bytes = std::move(bytes);
  return result;
}

TByteSetting ReadByteSetting(const std::optional<std::string>& fileText, std::string_view key,
                             size_t count) {
  TByteSetting result;
  if (!fileText) {
    result.status = TSettingStatus::FileUnreadable;
    return result;
  }
  bool sectionFound = false;
  std::optional<std::string> value = FindIniValue(*fileText, RemoteIniSection, key, &sectionFound);
  if (!value) {
    // The section flag tells a missing section apart from a section without the key.
    result.status = sectionFound ? TSettingStatus::NoKey : TSettingStatus::NoSection;
    return result;
  }
  return ParseHexBytes(*value, count);
}

// Ok gives an empty string. Each other status appends to `purpose` what is wrong and how to fix
// it, naming the file, section and key but no byte of the value.
std::string DescribeSettingProblem(const TByteSetting& setting, const std::string& path,
                                   std::string_view key, std::string_view countWord,
                                   std::string_view purpose) {
  const std::string section = std::string("[") + RemoteIniSection + "]";
  const std::string form =
      std::string(countWord) + " two-digit hexadecimal bytes separated by blanks (such as 0A F3)";
  std::string text(purpose);
  switch (setting.status) {
    case TSettingStatus::Ok:
      return std::string();
    case TSettingStatus::FileUnreadable:
      text += ", but the file \"" + path + "\" could not be read.\n\nCreate it with a section " +
              section + " and a key " + std::string(key) + " holding " + form + ".";
      break;
    case TSettingStatus::NoSection:
      text += ", but the file \"" + path + "\" has no section " + section + ".\n\nAdd the section " +
              "with a key " + std::string(key) + " holding " + form + ".";
      break;
    case TSettingStatus::NoKey:
      text += ", but section " + section + " of the file \"" + path + "\" has no key " +
              std::string(key) + ".\n\nAdd the key, holding " + form + ".";
      break;
    case TSettingStatus::Invalid:
      text += ", but the key " + std::string(key) + " in section " + section + " of the file \"" +
              path + "\" is not valid: " + setting.problem + ".\n\nIt must hold " + form + ".";
      break;
  }
  return text;
}

// Binary mode keeps the bytes as stored, CR included, and FindIniValue trims them. A failed open
// or a hard read error gives nullopt.
std::optional<std::string> ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}
