/*
 * Builds one CSV field by guarding a formula-like start, blanking control bytes for kLog and
 * quoting when needed; CsvLine joins written fields into a CR LF line, and CsvSplitLine with
 * CsvUnguarded turn a read line back into the texts.
 */
#include "brennix/production/csv_text.h"

namespace {

bool StartsFormula(char c) { return c == '=' || c == '+' || c == '-' || c == '@'; }

}  // namespace

std::string CsvText(const std::string& text, CsvStyle style) {
  std::string field;
  // Room for the apostrophe guard and the two enclosing quotes a field may gain.
  field.reserve(text.size() + 3);
  const bool sheet = style == CsvStyle::kSheet;
  const bool sheetGuard = sheet && !text.empty() && (text[0] == '\t' || text[0] == '\r');
  if (!text.empty() && (StartsFormula(text[0]) || sheetGuard)) {
    field += '\'';
  }
  if (sheet) {
    field += text;
  } else {
    for (char c : text) {
      const unsigned char u = static_cast<unsigned char>(c);
      // Control bytes and DEL become blanks, so "a\tb" is written as a b and the record stays on
      // one line.
      field += (u < 0x20 || u == 0x7F) ? ' ' : c;
    }
  }
  const bool quote =
      sheet ? field.find_first_of(",\"\r\n") != std::string::npos
            : field.find_first_of(",\"") != std::string::npos ||
                  (!field.empty() && (field.front() == ' ' || field.back() == ' '));
  if (!quote) return field;
  std::string quoted = "\"";
  for (char c : field) {
    // Each double quote is doubled inside the quotes: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    line += fields[i];
  }
  return line + "\r\n";
}

bool CsvSplitLine(const std::string& line, std::vector<std::string>& fields, std::string& why) {
  fields.clear();
  size_t at = 0;
  for (;;) {
    std::string field;
    // A field that starts with a quote runs to the first single quote; a doubled quote inside
    // yields one quote.
    if (at < line.size() && line[at] == '"') {
      ++at;
      for (;;) {
        if (at >= line.size()) {
          why = "a quoted field has no closing quote";
          return false;
        }
        if (line[at] == '"') {
          if (at + 1 < line.size() && line[at + 1] == '"') {
            field += '"';
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        field += line[at++];
      }
      if (at < line.size() && line[at] != ',') {
        why = "text follows a quoted field's closing quote";
        return false;
      }
    } else {
      const size_t end = line.find(',', at);
      field = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (field.find('"') != std::string::npos) {
        why = "a field that is not quoted holds a double quote";
        return false;
      }
      at = end == std::string::npos ? line.size() : end;
    }
    fields.push_back(std::move(field));
    // A trailing comma leaves one more pass, so "a," splits into "a" and an empty field, and an
    // empty line gives one empty field.
    if (at >= line.size()) return true;
    ++at;  // the comma
  }
}

std::string CsvUnguarded(const std::string& field) {
  // Only an apostrophe followed by a formula character is dropped; "'x" comes back unchanged.
  if (field.size() >= 2 && field[0] == '\'' && StartsFormula(field[1])) return field.substr(1);
  return field;
}
