// The editing rules of the delay field's mask "####;1;0", kept apart from the edit control so
// they can be tested without a window: four positions, each a digit, a blank, '+' or '-', none
// required; a position without input shows the mask's blank character, the digit 0. Typing
// overwrites, as in a masked edit of the form framework this layer stands in for.
#pragma once

#include <string>
#include <string_view>

namespace forms {

struct TMaskText {
  static constexpr size_t Length = 4;
  static constexpr char BlankChar = '0';

  std::string text = std::string(Length, BlankChar);

  // Whether `c` may stand in a position.
  static bool Accepts(char c);

  // `s` fitted into the mask: characters it refuses become the blank character, the rest of the
  // positions too.
  static std::string Fit(std::string_view s);

  // The user types `c` with the selection [selStart, selEnd): a selection is blanked first, then
  // `c` overwrites the position at selStart. Returns the new caret position; a refused character
  // or a caret past the end changes nothing.
  size_t Type(size_t selStart, size_t selEnd, char c);

  // Delete (forward) or Backspace with the selection [selStart, selEnd): the selection, or the
  // one position after (Delete) or before (Backspace) the caret, shows the blank character
  // again. Returns the new caret position.
  size_t Erase(size_t selStart, size_t selEnd, bool backspace);
};

}  // namespace forms
