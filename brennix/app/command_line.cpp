#include "brennix/app/command_line.h"

#include <climits>
#include <cstddef>
#include <string_view>

namespace {

// White space as the C run time's isspace sees it in the "C" locale. One set for argument
// starts, value ends and the decimal conversion, so a tab separates arguments as a blank does.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Letters of the program's options, for the detached-value rule of GetOptionValue: the
// window's nine, then the production line's (unattended, log, title status, plan, time-out).
constexpr std::string_view kOptionLetters = "Wygxpbfvrultno";

// Position of the first argument start (see command_line.h) at which matches(position) holds,
// or npos. Quotes toggle a quoted stretch wherever they stand, so a blank inside "a b" or
// inside an attached -f"a b" never starts an argument.
template <typename Match>
size_t FindArgumentStart(const std::string& commandLine, Match matches) {
  bool quoted = false;
  for (size_t i = 0; i < commandLine.size(); ++i) {
    if (!quoted && (i == 0 || IsSpace(commandLine[i - 1])) && matches(i)) return i;
    if (commandLine[i] == '"') quoted = !quoted;
  }
  return std::string::npos;
}

size_t FindOption(const std::string& commandLine, const std::string& option) {
  if (option.empty()) return std::string::npos;
  return FindArgumentStart(commandLine, [&](size_t i) {
    return commandLine.compare(i, option.size(), option) == 0;
  });
}

bool IsOptionArgument(std::string_view text) {
  return text.size() >= 2 && text[0] == '-' && kOptionLetters.find(text[1]) != std::string_view::npos;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

size_t DriveLength(const std::string& path) { return path.size() >= 2 && path[1] == ':' ? 2 : 0; }

size_t NameStart(const std::string& path) {
  const size_t drive = DriveLength(path);
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos || separator < drive ? drive : separator + 1;
}

}  // namespace

bool HasOption(const std::string& commandLine, const std::string& option) {
  return FindOption(commandLine, option) != std::string::npos;
}

std::string GetOptionValue(const std::string& commandLine, const std::string& option) {
  const size_t at = FindOption(commandLine, option);
  if (at == std::string::npos) return std::string();
  const std::string_view line(commandLine);
  size_t begin = at + option.size();
  const size_t attached = begin;
  while (begin < line.size() && IsSpace(line[begin])) ++begin;
  std::string_view rest = line.substr(begin);
  if (!rest.empty() && rest[0] == '"') {
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find('"')));
  }
  size_t end = 0;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  const std::string_view value = rest.substr(0, end);
  if (begin != attached && IsOptionArgument(value)) return std::string();
  return std::string(value);
}

bool HasAutomationOption(const std::string& commandLine) {
  static constexpr std::string_view kWords[] = {"/Automation", "-Automation", "/Embedding",
                                                "-Embedding"};
  const std::string_view line(commandLine);
  return FindArgumentStart(commandLine, [&](size_t i) {
           for (const std::string_view word : kWords) {
             const size_t end = i + word.size();
             if (end <= line.size() && EqualNoCaseAscii(line.substr(i, word.size()), word) &&
                 (end == line.size() || IsSpace(line[end]))) {
               return true;
             }
           }
           return false;
         }) != std::string::npos;
}

std::string PathDirectory(const std::string& path) { return path.substr(0, NameStart(path)); }

std::string PathFileName(const std::string& path) { return path.substr(NameStart(path)); }

int DecimalValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Saturates one past INT_MAX so that the negated value still reaches INT_MIN exactly.
  constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
  long long magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kLimit) magnitude = kLimit;
  }
  const long long value = negative ? -magnitude : magnitude;
  if (value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}
