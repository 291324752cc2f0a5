// The flash-time view of a flash description (".inf"): its kept lines, split into sections and
// entry lines, and the lookups the download list is built from. Platform-free. The main dialog
// owns one (m_description, inside CDownloadListBuilder) and reloads it at every flash run; it is
// used on the dialog's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A position in a CFlashDescription: the line meant is kept line sectionLine + offset, offset 1
// being the first line below the section's header.
struct DescriptionPos {
  int32_t sectionLine = 0;
  int32_t offset = 0;
};

class CFlashDescription {
 public:
  virtual ~CFlashDescription() = default;

  // Reads the file at path as raw bytes and replaces the kept lines with its lines (see
  // LoadText). False only when the file cannot be opened or read; an empty file gives true and
  // no lines.
  bool Load(const std::string& path);

  // Replaces the kept lines with the lines of bytes. A line ends at CR, LF or CR LF; the text
  // after the last line end is a line too. A NUL byte ends its line's text.
  void LoadText(std::string_view bytes);

  // Trims text of white space at both ends and keeps it unless it is empty or a ";" comment.
  void AddLine(std::string_view text);

  // Copies kept line index into text. False when index is negative or not below GetLineCount.
  bool GetLine(int64_t index, std::string& text) const;

  int GetLineCount() const { return static_cast<int>(m_lines.size()); }

  // The name of a header line: the text between "[" and the first "]" after it, as written.
  // False (name emptied only when the "]" is missing) for a line that is not a header.
  static bool ParseSectionName(const std::string& line, std::string& name);

  // Index of the first header line whose name equals section ignoring case. False when none.
  bool FindSectionLine(const std::string& section, int32_t& index) const;

  // With an empty key: pos becomes (header of section, 1). With a key: pos becomes the first
  // entry line of the section with that key (ignoring case). False when the section or the key
  // is missing; pos then holds what was found so far.
  bool FindSection(const std::string& section, const std::string& key, DescriptionPos& pos) const;

  // Searches the entry lines below pos for key (ignoring case) and moves pos there. False, pos
  // unchanged, at the end of the section.
  bool FindKey(DescriptionPos& pos, const std::string& key) const;

  // Moves pos one line down when that line is an entry line of the same section.
  bool NextEntry(DescriptionPos& pos) const;

  // Field n of the entry line at pos: 0 the key, n >= 1 the n-th comma-separated value, each
  // trimmed and stripped of one double quote at either end. False (text emptied) when the line
  // is missing, is a header, has no "=", or has fewer than n values.
  bool GetField(const DescriptionPos& pos, int n, std::string& text) const;

  // All values of key in section, each as GetField gives it, joined with ",". True also when
  // the value is empty; false when the section or key is missing.
  bool GetValue(const std::string& section, const std::string& key, std::string& value) const;

 private:
  std::vector<std::string> m_lines;
};

// Reads the whole file at path as raw bytes into bytes. False when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& bytes);

// White space as the description's readers trim it: space, tab, CR, LF, vertical tab, form feed.
bool IsDescriptionSpace(char c);

// text without leading and trailing white space (IsDescriptionSpace).
std::string_view TrimDescriptionSpace(std::string_view text);
