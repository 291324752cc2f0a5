#include "brennix/description/flash_description.h"

#include <cstdio>
#include <memory>

#include "brennix/description/description_platform.h"

bool IsDescriptionSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view TrimDescriptionSpace(std::string_view text) {
  while (!text.empty() && IsDescriptionSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsDescriptionSpace(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

// One field as a description stores it: trimmed, then one quote off each end.
std::string CleanField(std::string_view raw) {
  std::string_view t = TrimDescriptionSpace(raw);
  if (!t.empty() && t.front() == '"') t.remove_prefix(1);
  if (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return false;
  char chunk[16384];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.append(chunk, got);
  // A folder opens on some systems but cannot be read: it is no file to read either.
  return !std::ferror(file.get());
}

bool CFlashDescription::Load(const std::string& path) {
  m_lines.clear();
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return false;
  LoadText(bytes);
  return true;
}

void CFlashDescription::LoadText(std::string_view bytes) {
  m_lines.clear();
  size_t start = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      AddLine(bytes.substr(start, i - start));
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // The last line counts without a line end too: dropping it would silently leave its file out
  // of the download while the file list shows it, and move the reset bit to the line above.
  if (start < bytes.size()) AddLine(bytes.substr(start));
}

void CFlashDescription::AddLine(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  text = TrimDescriptionSpace(text);
  if (text.empty() || text.front() == ';') return;
  m_lines.emplace_back(text);
}

bool CFlashDescription::GetLine(int64_t index, std::string& text) const {
  if (index < 0 || index >= static_cast<int64_t>(m_lines.size())) return false;
  text = m_lines[static_cast<size_t>(index)];
  return true;
}

bool CFlashDescription::ParseSectionName(const std::string& line, std::string& name) {
  if (line.empty() || line.front() != '[') return false;
  const size_t close = line.find(']', 1);
  if (close == std::string::npos) {
    name.clear();
    return false;
  }
  name = line.substr(1, close - 1);
  return true;
}

bool CFlashDescription::FindSectionLine(const std::string& section, int32_t& index) const {
  std::string name;
  for (size_t i = 0; i < m_lines.size(); ++i) {
    if (ParseSectionName(m_lines[i], name) && TextEqualNoCase(name, section)) {
      index = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

bool CFlashDescription::FindSection(const std::string& section, const std::string& key,
                                    DescriptionPos& pos) const {
  pos = DescriptionPos{};
  if (!FindSectionLine(section, pos.sectionLine)) return false;
  if (!key.empty()) return FindKey(pos, key);
  pos.offset = 1;
  return true;
}

bool CFlashDescription::FindKey(DescriptionPos& pos, const std::string& key) const {
  std::string field;
  for (DescriptionPos at{pos.sectionLine, pos.offset + 1};; ++at.offset) {
    if (!GetField(at, 0, field)) return false;
    if (TextEqualNoCase(field, key)) {
      pos.offset = at.offset;
      return true;
    }
  }
}

bool CFlashDescription::NextEntry(DescriptionPos& pos) const {
  std::string field;
  const DescriptionPos next{pos.sectionLine, pos.offset + 1};
  if (!GetField(next, 0, field)) return false;
  pos = next;
  return true;
}

bool CFlashDescription::GetField(const DescriptionPos& pos, int n, std::string& text) const {
  text.clear();
  const int64_t index = static_cast<int64_t>(pos.sectionLine) + pos.offset;
  if (index < 0 || index >= static_cast<int64_t>(m_lines.size()) || n < 0) return false;
  const std::string_view line = m_lines[static_cast<size_t>(index)];
  if (line.front() == '[') return false;
  size_t sep = line.find('=');
  if (sep == std::string_view::npos) return false;
  if (n == 0) {
    text = CleanField(line.substr(0, sep));
    return true;
  }
  // The first separator is the "=", every later one a ",".
  size_t begin = 0;
  for (int i = 0; i < n; ++i) {
    if (sep == std::string_view::npos) return false;
    begin = sep + 1;
    sep = line.find(',', begin);
  }
  text = CleanField(line.substr(begin, sep == std::string_view::npos ? std::string_view::npos
                                                                      : sep - begin));
  return true;
}

bool CFlashDescription::GetValue(const std::string& section, const std::string& key,
                                 std::string& value) const {
  DescriptionPos pos;
  if (!FindSection(section, key, pos)) return false;
  value.clear();
  std::string line;
  if (!GetLine(static_cast<int64_t>(pos.sectionLine) + pos.offset, line) || line.front() == '[' ||
      line.find('=') == std::string::npos) {
    return false;  // only with an empty key, which names no entry line
  }
  // One pass over the values instead of GetField per value, which would rescan the line for
  // every field; the texts are the same.
  std::string_view rest = line;
  rest.remove_prefix(rest.find('=') + 1);
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string field = CleanField(rest.substr(0, comma));
    if (!value.empty()) value += ',';
    value += field;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}
