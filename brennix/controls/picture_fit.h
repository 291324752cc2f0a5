// Where the logo button draws its picture: the bitmap's longer side fills the matching side of
// the item and the other side keeps the bitmap's proportions, centred. Platform-free, so the
// arithmetic is tested natively; the Win32 button (picture_button.h) calls it from DrawItem.
// Pure functions: any thread.
#pragma once

// A rectangle in pixels with the same meaning as a Win32 RECT: right and bottom are exclusive.
struct CPictureRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

inline bool operator==(const CPictureRect& a, const CPictureRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The rectangle, in the item's own coordinates, onto which a bitmap of bitmapWidth by
// bitmapHeight pixels is stretched inside item. The result may stick out of item on the short
// side's axis (a tall bitmap in a narrow item): the caller's clip box cuts the overflow off
// equally on both sides, nothing is shrunk further.
//   wider than tall:  newBottom = trunc((h / w) * W + top)   (double, in that order)
//                     offset = (top + H - newBottom) / 2     (integer, toward zero)
//                     -> left, top + offset, right, newBottom + offset
//   otherwise:        newRight = trunc((w / h) * H + left)
//                     offset = (left + W - newRight) / 2
//                     -> left + offset, top, newRight + offset, bottom
// The order of the floating-point operations is part of the contract: (h / w) * W can land a
// hair under a whole number where h * W / w would not, and the pixel rows follow from it.
// A bitmap without a size (either side 0 or negative) has nothing to fit: item comes back
// unchanged.
CPictureRect FitPicture(const CPictureRect& item, int bitmapWidth, int bitmapHeight);
