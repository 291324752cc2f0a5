#include "brennix/production/iso_time.h"

#include <date/date.h>

#include <cstdlib>
#include <sstream>

namespace {

// text read whole with one of date::parse's formats into at; false when it does not fit or
// leaves anything over.
template <typename Duration>
bool ParseWhole(const std::string& text, const char* format,
                std::chrono::time_point<std::chrono::system_clock, Duration>& at) {
  std::istringstream in(text);
  in >> date::parse(format, at);
  return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

}  // namespace

std::string UtcText(CUtcMs at) { return date::format("%FT%TZ", at); }

std::string UtcHourText(CUtcMs at) {
  return date::format("%FT%H", std::chrono::floor<std::chrono::hours>(at));
}

std::string UtcNowText() {
  return UtcText(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

std::string LocalTimeText(int year, int month, int day, int hour, int minute, int second,
                          int offsetMinutes) {
  const date::local_seconds local =
      date::local_days{date::year{year} / month / day} + std::chrono::hours{hour} +
      std::chrono::minutes{minute} + std::chrono::seconds{second};
  const int offset = std::abs(offsetMinutes);
  // The offset by hand: date's %z needs a zone, and the platform's clock gives minutes.
  char zone[8] = {offsetMinutes < 0 ? '-' : '+',
                  static_cast<char>('0' + offset / 600 % 10),
                  static_cast<char>('0' + offset / 60 % 10),
                  ':',
                  static_cast<char>('0' + offset % 60 / 10),
                  static_cast<char>('0' + offset % 10),
                  '\0'};
  return date::format("%FT%T", local) + zone;
}

std::optional<CUtcMs> ParseIsoTime(const std::string& text, IsoZones zones) {
  CUtcMs at;
  if (zones == IsoZones::kUtc) {
    for (const char* format : {"%Y-%m-%d", "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%MZ"}) {
      if (ParseWhole(text, format, at)) return at;
    }
    return std::nullopt;
  }
  // %Ez reads "+01:00" and subtracts it, so at is UTC. It takes any two digits, so the offset's
  // hours and minutes (its last five characters) are held to a clock's.
  if (ParseWhole(text, "%Y-%m-%dT%H:%M:%S%Ez", at)) {
    const std::string zone = text.substr(text.size() - 5);
    if (zone.compare(0, 2, "23") > 0 || zone.compare(3, 2, "59") > 0) return std::nullopt;
    return at;
  }
  for (const char* format : {"%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S"}) {
    if (ParseWhole(text, format, at)) return at;
  }
  return std::nullopt;
}
