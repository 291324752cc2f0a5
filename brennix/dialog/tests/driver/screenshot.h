// Pictures of what the screen shows: a window's rectangle read back from the screen and saved
// as a PNG file, for a test to keep as evidence or to look at pixels.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace drv {

// An image in memory: 0x00RRGGBB per pixel, rows from the top.
struct CImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // How many different colours the image holds (a blank or unpainted area has one).
  size_t ColourCount() const;
};

// A width x height image painted by `paint` on a memory DC (32-bit DIB, initially black).
CImage Render(int width, int height, const std::function<void(HDC)>& paint);

// What the screen shows in `screenRect` (screen coordinates), read with BitBlt from the
// screen DC. Under Wine with the virtual desktop this gives the real pixels of every process's
// windows; PrintWindow cannot draw another process's window into our DC. Whatever covers the
// area is in the picture too. Throws CDriverError when the rectangle is empty.
CImage CaptureScreen(const RECT& screenRect);

// The window's whole rectangle (frame included) as the screen shows it.
CImage CaptureWindow(HWND window);

// The image as a PNG file: 8-bit RGB, the zlib stream made of stored (uncompressed) deflate
// blocks, each chunk with its CRC-32. Throws CDriverError when the file cannot be written.
std::vector<uint8_t> EncodePng(const CImage& image);
void WritePng(const CImage& image, const std::string& path);

// CaptureWindow + WritePng.
void SaveWindowPng(HWND window, const std::string& path);

}  // namespace drv
