// Fitting the logo picture into the button's item rectangle.
#include <gtest/gtest.h>

#include <ostream>

#include "brennix/controls/picture_fit.h"

// Found by argument-dependent lookup, so it sits beside CPictureRect in the global namespace.
static std::ostream& operator<<(std::ostream& os, const CPictureRect& r) {
  // Streams a rectangle as {left, top, right, bottom} so that a failed EXPECT_EQ prints both
  // rectangles readably.
  return os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

namespace {

// One row: the item rectangle, the picture's width and height, and the rectangle FitPicture should
// return; what labels the row in failure output.
struct FitCase {
  const char* what;
  CPictureRect item;
  int w, h;
  CPictureRect expected;
};

// In these rows a picture wider than it is high fills the item's width and is centred vertically.
// Any other picture fills the height and is centred horizontally, spilling over both sides. A zero
// width or height returns the item unchanged. Example: in a 60 by 240 item, 400 by 100 scales to
// 100*60/400 = 15 high at top (240-15)/2 = 112.
const FitCase kCases[] = {
    {"wide: 60 wide, 15 high, centred at y 112 (225 / 2 truncates)",
     {0, 0, 60, 240}, 400, 100, {0, 112, 60, 127}},
    {"tall: 240 high, 120 wide, 30 cut off on each side",
     {0, 0, 60, 240}, 200, 400, {-30, 0, 90, 240}},
    {"square takes the full height", {0, 0, 60, 240}, 100, 100, {-90, 0, 150, 240}},
    {"wide, item away from the origin", {20, 30, 80, 270}, 400, 100, {20, 142, 80, 157}},
    {"tall, item away from the origin", {20, 30, 80, 270}, 200, 400, {-10, 30, 110, 270}},
    {"wide, fractional height truncates", {0, 0, 61, 240}, 300, 100, {0, 110, 61, 130}},
    {"tall, odd negative offset truncates toward zero, not down",
     {0, 0, 61, 240}, 3, 7, {-20, 0, 82, 240}},
    {"tall, new right below zero truncates toward zero",
     {-110, 0, -50, 240}, 3, 7, {-131, 0, -28, 240}},
    {"(7 / 10) * 90 is a hair under 63 in double: 62 rows, not 63",
     {0, 0, 90, 240}, 10, 7, {0, 89, 90, 151}},
    {"wide bitmap in a wide item fills the width", {0, 0, 200, 100}, 400, 100, {0, 25, 200, 75}},
    {"no width: nothing to fit", {5, 6, 65, 246}, 0, 100, {5, 6, 65, 246}},
    {"no height: nothing to fit", {5, 6, 65, 246}, 100, 0, {5, 6, 65, 246}},
    {"no size at all: nothing to fit", {5, 6, 65, 246}, 0, 0, {5, 6, 65, 246}},
};

// EXPECT_EQ does not stop the test, so every row runs, and each mismatch is labelled by its row.
TEST(PictureFit, Table) {
  for (const FitCase& c : kCases) {
    EXPECT_EQ(FitPicture(c.item, c.w, c.h), c.expected) << c.what;
  }
}

}  // namespace
