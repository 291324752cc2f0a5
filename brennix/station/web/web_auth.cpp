/*
 * Parses Authorization headers, compares a presented token with the loaded ones, and reads the
 * station's token file. LoadTokenFile asks ReadPrivateFile for the text, passing the messages to
 * use when others may access the file or it is missing, then takes one token per line. A request's
 * token goes through BearerToken first and then through TokenMatches, which checks it against the
 * list LoadTokenFile filled.
 */
#include "brennix/station/web/web_auth.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "brennix/production/posix/private_file.h"
#include "brennix/station/web/station_server.h"

namespace {

// The same six characters std::isspace accepts in the C locale, without depending on the current
// locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A token is what an Authorization header can carry: printable ASCII without spaces.
bool IsTokenText(std::string_view token) {
  // The range test rejects the same bytes whether char is signed or not. Bytes of 0x80 and above
  // are negative when char is signed and fail c > ' '; when char is unsigned they fail c < 0x7F.
  // Controls, space and DEL fail either way.
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

}  // namespace

bool BearerToken(std::string_view header, std::string& token) {
  header = Trim(header);
  static const char kScheme[] = "bearer";
  const size_t schemeLength = sizeof kScheme - 1;
  // The header was trimmed first, so "Bearer   " shrinks to "Bearer" and fails the length test.
  // "Bearerabc" fails because the character after the six scheme letters is not a space.
  if (header.size() <= schemeLength || !IsSpace(header[schemeLength])) return false;
  for (size_t i = 0; i < schemeLength; ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return false;
  }
  // This trim drops the spaces between the scheme and the token, for example the three in "BEARER
  // abc".
  const std::string_view value = Trim(header.substr(schemeLength));
  if (value.empty()) return false;
  token.assign(value);
  return true;
}

bool TokenMatches(const std::string& given, const std::vector<std::string>& tokens) {
  // Every token is compared over this one width, the longest of given and all tokens, so each
  // comparison takes the same number of steps.
  size_t width = given.size();
  for (const std::string& token : tokens) width = std::max(width, token.size());
  unsigned matched = 0;
  for (const std::string& token : tokens) {
    // volatile keeps the compiler from turning the loop into an early-exit comparison.
    volatile unsigned char diff = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < width; ++i) {
      const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
      const unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
      diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    // Matches are ORed into matched rather than returned at once, so every token is still compared
    // after a hit.
    matched |= static_cast<unsigned>(diff == 0);
  }
  // An empty given is refused even if it happened to equal a token.
  return matched != 0 && !given.empty();
}

bool LoadTokenFile(const std::string& path, std::vector<std::string>& tokens, std::string& why) {
  // Cleared up front so that every false return leaves tokens empty.
  tokens.clear();
  std::string text;
  if (!ReadPrivateFile(path, "the token file " + path,
                       "; its tokens let anyone change the station: chmod 600 " + path,
                       "create it with one token per line and chmod 600 " + path, text, why)) {
    return false;
  }

  int lineNumber = 0;
  size_t at = 0;
  // The <= also runs the last line when it has no trailing newline. When the text does end in
  // '\n', the final pass sees an empty line at text.size() and skips it.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = Trim(std::string_view(text).substr(at, end - at));
    ++lineNumber;
    // This can reach text.size() + 1, which ends the loop.
    at = end + 1;
    // A '#' counts only after the trim, so indented comments are skipped as well.
    if (line.empty() || line.front() == '#') continue;
    if (!IsTokenText(line)) {
      // Clearing drops the tokens of earlier good lines: one bad line rejects the whole file.
      tokens.clear();
      why = "the token file " + path + ", line " + std::to_string(lineNumber) +
            ": a token is one word of printable ASCII characters without spaces; write one "
            "token per line";
      return false;
    }
    // The tests expect 15 characters to be refused and 16 to be taken.
    if (line.size() < kMinTokenLength) {
      tokens.clear();
      why = "the token file " + path + ", line " + std::to_string(lineNumber) + ": a token of " +
            std::to_string(line.size()) + " characters is too easily guessed; write one of at " +
            "least " + std::to_string(kMinTokenLength) + " random characters, e.g. the output " +
            "of: head -c 24 /dev/urandom | base64";
      return false;
    }
    tokens.emplace_back(line);
  }
  // A file that holds only comments and blank lines gets here.
  if (tokens.empty()) {
    why = "the token file " + path + " holds no token; write one per line (lines that start " +
          "with # are comments)";
    return false;
  }
  return true;
}
