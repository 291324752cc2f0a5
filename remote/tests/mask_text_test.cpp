/*
 * Tests TMaskText, a four-position edit text. Fit forces any text into four positions. Type and
 * Erase edit the text at a selection and return the new caret. Positions left empty or holding a
 * refused character show '0'.
 */
#include "remote/forms/mask_text.h"

#include <gtest/gtest.h>

namespace {

using forms::TMaskText;

TEST(MaskText, FitsTextIntoFourPositions) {
  EXPECT_EQ(TMaskText::Fit("0500"), "0500");
  EXPECT_EQ(TMaskText::Fit("20"), "2000");
  // 'x' is refused and shows as 0, the blank is kept, and everything after the fourth position is
  // dropped.
  EXPECT_EQ(TMaskText::Fit("1x 9-7"), "10 9");
  EXPECT_EQ(TMaskText::Fit(""), "0000");
}

TEST(MaskText, TypingOverwritesAndEmptyPositionsShowZero) {
  struct Step {
    enum { Type, Delete, Backspace } op;
    size_t selStart, selEnd;
    char c;
    const char* text;
    size_t caret;
  };
  struct Case {
    const char* name;
    const char* start;
    std::vector<Step> steps;
  };
  // A selection typed over is first zeroed and then takes the character; typing at position 4
  // changes nothing. Backspace blanks the position before the caret and Delete blanks the one at
  // it, and both show '0'. A typed blank stays a blank.
  const Case cases[] = {
      {"emptied field then 20 shows 2000", "0500",
       {{Step::Delete, 0, 4, 0, "0000", 0}, {Step::Type, 0, 0, '2', "2000", 1},
        {Step::Type, 1, 1, '0', "2000", 2}}},
      {"20 ms is entered as 0020", "0500",
       {{Step::Type, 0, 4, '0', "0000", 1}, {Step::Type, 1, 1, '0', "0000", 2},
        {Step::Type, 2, 2, '2', "0020", 3}, {Step::Type, 3, 3, '0', "0020", 4}}},
      {"refused characters and the end change nothing", "0500",
       {{Step::Type, 1, 1, 'x', "0500", 1}, {Step::Type, 4, 4, '7', "0500", 4}}},
      {"blank, plus and minus are accepted", "0500",
       {{Step::Type, 0, 0, '-', "-500", 1}, {Step::Type, 2, 2, ' ', "-5 0", 3}}},
      {"backspace and delete blank one position", "1234",
       {{Step::Backspace, 2, 2, 0, "1034", 1}, {Step::Backspace, 0, 0, 0, "1034", 0},
        {Step::Delete, 3, 3, 0, "1030", 3}, {Step::Delete, 4, 4, 0, "1030", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMaskText m;
    m.text = c.start;
    for (const Step& s : c.steps) {
      // Erase handles both Delete and Backspace; its flag picks which position is blanked.
      size_t caret = s.op == Step::Type ? m.Type(s.selStart, s.selEnd, s.c)
                                        : m.Erase(s.selStart, s.selEnd, s.op == Step::Backspace);
      EXPECT_EQ(m.text, s.text);
      EXPECT_EQ(caret, s.caret);
    }
  }
}

}  // namespace
