/*
 * Type and Erase first clamp the selection so that selStart lies in [0, Length] and selEnd lies in
 * [selStart, Length], which turns an inverted selection into an empty one. They then blank or
 * overwrite positions of `text` in place, so it keeps its four characters, while Fit builds a
 * fresh string.
 */
#include "remote/forms/mask_text.h"

#include <algorithm>

namespace forms {

bool TMaskText::Accepts(char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-'; }

std::string TMaskText::Fit(std::string_view s) {
  std::string out(Length, BlankChar);
  for (size_t i = 0; i < Length && i < s.size(); ++i) {
    if (Accepts(s[i])) out[i] = s[i];
  }
  return out;
}

size_t TMaskText::Type(size_t selStart, size_t selEnd, char c) {
  selStart = std::min(selStart, Length);
  selEnd = std::clamp(selEnd, selStart, Length);
  // A caret at Length has no position to overwrite, so the character is dropped: caret 4 with '7'
  // returns 4.
  if (!Accepts(c) || selStart == Length) return selStart;
  std::fill(text.begin() + selStart, text.begin() + selEnd, BlankChar);
  text[selStart] = c;
  return selStart + 1;
}

size_t TMaskText::Erase(size_t selStart, size_t selEnd, bool backspace) {
  selStart = std::min(selStart, Length);
  selEnd = std::clamp(selEnd, selStart, Length);
  if (selEnd > selStart) {
    std::fill(text.begin() + selStart, text.begin() + selEnd, BlankChar);
    return selStart;
  }
  if (backspace) {
    if (selStart == 0) return 0;
    text[selStart - 1] = BlankChar;
    return selStart - 1;
  }
  if (selStart < Length) text[selStart] = BlankChar;
  return selStart;
}

}  // namespace forms
