#include "brennix/controls/picture_fit.h"

CPictureRect FitPicture(const CPictureRect& item, int bitmapWidth, int bitmapHeight) {
  // 0 / 0 would be NaN, whose conversion to int is undefined.
  if (bitmapWidth <= 0 || bitmapHeight <= 0) return item;

  const int itemWidth = item.right - item.left;
  const int itemHeight = item.bottom - item.top;
  const double w = bitmapWidth;
  const double h = bitmapHeight;
  CPictureRect picture = item;
  if (bitmapWidth > bitmapHeight) {
    // static_cast truncates toward zero, which the pixel rows depend on.
    const int newBottom = static_cast<int>(h / w * itemWidth + item.top);
    const int offset = (item.top + itemHeight - newBottom) / 2;
    picture.top = item.top + offset;
    picture.bottom = newBottom + offset;
  } else {
    const int newRight = static_cast<int>(w / h * itemHeight + item.left);
    const int offset = (item.left + itemWidth - newRight) / 2;
    picture.left = item.left + offset;
    picture.right = newRight + offset;
  }
  return picture;
}
