// The remote control's one settings file, Selvane_Trevolt.ini beside the program. It holds what
// the program must not carry built in: the display's connect sequence (an access code) and,
// optionally, the frame of the "Service mode" button. Platform-free: the window reads the file
// and shows the messages built here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr char RemoteIniFileName[] = "Selvane_Trevolt.ini";
constexpr char RemoteIniSection[] = "Remote";
constexpr char ConnectSequenceKey[] = "ConnectSequence";
constexpr char ServiceModeFrameKey[] = "ServiceModeFrame";

// The value of `key` in `[section]` of the ini text `text`, trimmed of blanks; names compare
// without regard to case, lines starting with ';' or '#' are comments, the first occurrence
// wins. `sectionFound` (may be null) tells whether the section exists at all.
std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key, bool* sectionFound = nullptr);

enum class TSettingStatus { Ok, FileUnreadable, NoSection, NoKey, Invalid };

// A setting of `count` bytes written as two-digit hexadecimal numbers separated by blanks.
// `problem` says what is wrong with an invalid value without repeating any of it: the value
// may be a secret of the display.
struct TByteSetting {
  TSettingStatus status = TSettingStatus::FileUnreadable;
  std::vector<uint8_t> bytes;  // `count` bytes when status is Ok, empty otherwise
  std::string problem;         // only for Invalid
};

// Parses `value` as exactly `count` two-digit hexadecimal bytes separated by blanks or tabs.
TByteSetting ParseHexBytes(std::string_view value, size_t count);

// Looks `key` up in the [Remote] section of the file's text (nullopt: the file could not be
// read) and parses it as `count` bytes.
TByteSetting ReadByteSetting(const std::optional<std::string>& fileText, std::string_view key,
                             size_t count);

// The user's message for a setting that is not Ok: names the file `path`, the section and the
// key, says what is wrong and what the value must look like. `purpose` opens the message
// ("Connect needs the display's connect sequence"); `countWord` spells the byte count.
std::string DescribeSettingProblem(const TByteSetting& setting, const std::string& path,
                                   std::string_view key, std::string_view countWord,
                                   std::string_view purpose);

// The whole file at `path`, or nullopt if it cannot be opened or read.
std::optional<std::string> ReadTextFile(const std::string& path);
