// Fuzzes the command-line options, the automation start options, path splitting and the
// decimal conversion over arbitrary bytes, checking what must hold for any command line: values
// come from the line, a quoted value never holds a quote, white space in front changes nothing,
// a path splits without loss, the conversion agrees with strtol within the int range.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brennix/app/command_line.h"
#include "brennix/app/start_values.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void CheckOption(const std::string& line, const std::string& option) {
  const bool present = HasOption(line, option);
  const std::string value = GetOptionValue(line, option);
  if (!present) {
    Check(value.empty());
  } else {
    Check(line.find(option) != std::string::npos);
  }
  Check(line.find(value) != std::string::npos);
  if (!value.empty()) {
    // The opening quote is dropped and the closing one ends the value; an unquoted value ends
    // at white space.
    Check(value.front() != '"');
    bool hasSpace = false;
    for (char c : value) hasSpace = hasSpace || IsSpace(c);
    Check(value.find('"') == std::string::npos || !hasSpace);
  }
  // White space in front and text behind never change what an earlier option gives.
  Check(HasOption(" \t" + line, option) == present);
  Check(GetOptionValue(" \t" + line, option) == value);
  if (present) Check(HasOption(line + " -q \"x", option));
}

void CheckPath(const std::string& path) {
  const std::string dir = PathDirectory(path);
  const std::string name = PathFileName(path);
  Check(dir + name == path);
  Check(name.find_first_of("\\/") == std::string::npos);
  if (!dir.empty()) {
    const bool drive = dir.size() == 2 && dir[1] == ':';
    Check(drive || dir.back() == '\\' || dir.back() == '/');
  }
}

void CheckDecimal(const std::string& text) {
  const int value = DecimalValue(text);
  // strtol stops at a NUL as the C run time does; ours sees the same digits before it.
  errno = 0;
  const long long expected = std::strtoll(text.c_str(), nullptr, 10);
  const long long clamped = expected > INT_MAX ? INT_MAX : expected < INT_MIN ? INT_MIN : expected;
  Check(value == clamped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);

  static const char* const kOptions[] = {"-W", "-y", "-g", "-x", "-p", "-b", "-f", "-v", "-r"};
  for (const char* option : kOptions) CheckOption(line, option);
  // An option text taken from the input itself (options hold no white space and no quote).
  const std::string own = line.substr(0, std::min<size_t>(line.size(), 3));
  bool plain = true;
  for (char c : own) plain = plain && !IsSpace(c) && c != '"';
  if (plain) CheckOption(line.substr(own.size()), own);

  Check(HasAutomationOption(line) == HasAutomationOption(AsciiUpper(line)));

  CheckPath(line);
  CheckPath(GetOptionValue(line, "-f"));
  CheckDecimal(line);
  CheckDecimal(GetOptionValue(line, "-y"));

  Check(StartWaitMs(line) >= 0);
  const CStartOptions options = StartOptions(CStoredOptions{line, line, line, line}, line);
  Check(options.resetTime >= 0);
  Check(options.continuous || !HasOption(line, "-r"));
  return 0;
}
