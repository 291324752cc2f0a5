/*
 * Renders or captures pixels into a CImage and writes it as a PNG. Render owns all the GDI work: a
 * top-down 32-bit DIB section is selected into a memory DC, painted by the caller's callback,
 * flushed and copied out. CaptureScreen and CaptureWindow are Render with a BitBlt from the screen
 * DC as the paint. EncodePng builds the file by hand from filtered scan lines, a zlib stream of
 * stored deflate blocks with its Adler-32, and IHDR, IDAT and IEND chunks, each closed by a
 * CRC-32; WritePng and SaveWindowPng put those bytes on disk.
 */
#include "brennix/dialog/tests/driver/screenshot.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "brennix/dialog/tests/driver/gui_driver.h"

namespace drv {

// Counts distinct 0x00RRGGBB values through a set, so an image with no pixels gives 0, not 1.
size_t CImage::ColourCount() const { return std::set<uint32_t>(pixels.begin(), pixels.end()).size(); }

CImage Render(int width, int height, const std::function<void(HDC)>& paint) {
  if (width <= 0 || height <= 0)
    throw CDriverError("Render: empty image " + std::to_string(width) + "x" +
                       std::to_string(height));
  CImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height);
  // The screen DC is only a template for the compatible memory DC and the DIB; it is released
  // after the pixels are copied.
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  // A negative height makes row 0 the top row in memory, the order CImage::At indexes.
  bi.bmiHeader.biHeight = -height;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  // The DIB section starts zeroed, so anything paint leaves untouched reads back as black.
  HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Taken at once, because the GDI calls below may overwrite the last error before the throw at
  // the end uses it.
  DWORD error = GetLastError();
  if (dib && mem) {
    HGDIOBJ old = SelectObject(mem, dib);
    paint(mem);
    // GDI may batch drawing calls; the flush makes sure every one of them has reached `bits`
    // before they are copied.
    GdiFlush();
    // 32 bits per pixel leaves no row padding, so the DIB holds exactly width * height * 4 bytes,
    // as many as the vector.
    std::memcpy(image.pixels.data(), bits, image.pixels.size() * 4);
    // The old bitmap goes back into the DC before DeleteObject, since GDI does not delete a bitmap
    // that is still selected into a DC.
    SelectObject(mem, old);
    DeleteObject(dib);
  }
  if (mem) DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  if (!dib) throw CDriverError("CreateDIBSection failed, error " + std::to_string(error));
  // A DIB pixel read as a little-endian uint32 is 0xXXRRGGBB; the mask clears the fourth byte
  // whatever the paint left in it.
  for (uint32_t& p : image.pixels) p &= 0xFFFFFF;
  return image;
}

CImage CaptureScreen(const RECT& r) {
  bool copied = false;
  // An empty rectangle makes Render throw before any copy is tried.
  CImage image = Render(r.right - r.left, r.bottom - r.top, [&](HDC dc) {
    HDC screen = GetDC(nullptr);
    // The result escapes the lambda through `copied`, so the throw comes after Render has freed
    // its DC and bitmap.
    copied = BitBlt(dc, 0, 0, r.right - r.left, r.bottom - r.top, screen, r.left, r.top,
                    SRCCOPY) != FALSE;
    ReleaseDC(nullptr, screen);
  });
  if (!copied) throw CDriverError("BitBlt from the screen failed, error " +
                                  std::to_string(GetLastError()));
  return image;
}

CImage CaptureWindow(HWND window) {
  RECT r{};
  // GetWindowRect gives screen coordinates with the frame included, which is what CaptureScreen
  // takes.
  if (!GetWindowRect(window, &r))
    throw CDriverError("GetWindowRect failed, error " + std::to_string(GetLastError()));
  return CaptureScreen(r);
}

namespace {

// CRC-32 of PNG chunks (ISO 3309: polynomial 04C11DB7h reflected, init FFFFFFFFh, final XOR
// FFFFFFFFh; check "123456789" -> CBF43926h).
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  // The table is built once, on the first call; static initialisation keeps that safe across
  // threads.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // The inversion on entry and exit lets a caller continue a CRC by passing the previous result as
  // `crc`.
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Adler-32 of the zlib stream (RFC 1950).
uint32_t Adler32(const std::vector<uint8_t>& data) {
  uint32_t a = 1, b = 0;
  for (uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  // The sum over the bytes goes in the high half and the running byte sum, starting at 1, in the
  // low half; an empty input gives 1.
  return (b << 16) | a;
}

void PutBig32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void Chunk(std::vector<uint8_t>& out, const char type[5], const std::vector<uint8_t>& data) {
  PutBig32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers the chunk type and data but not the length, so its span starts after the
  // length.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutBig32(out, Crc32(out.data() + start, out.size() - start));
}

}  // namespace

std::vector<uint8_t> EncodePng(const CImage& image) {
  // Scan lines: filter byte 0 (none), then R, G, B per pixel.
  std::vector<uint8_t> raw;
  // Each row is one filter byte plus 3 bytes per pixel: 100x10 gives 10 * 301 = 3010 bytes.
  raw.reserve(static_cast<size_t>(image.height) * (1 + 3 * static_cast<size_t>(image.width)));
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < image.width; ++x) {
      uint32_t p = image.At(x, y);
      raw.push_back(static_cast<uint8_t>(p >> 16));
      raw.push_back(static_cast<uint8_t>(p >> 8));
      raw.push_back(static_cast<uint8_t>(p));
    }
  }
  // zlib: header 78 01 (deflate, 32 KiB window, no dictionary, check bits), stored blocks of
  // at most 65535 bytes (BFINAL on the last, BTYPE 00, then LEN and its complement, little-
  // endian), Adler-32 big-endian.
  std::vector<uint8_t> z = {0x78, 0x01};
  // With do/while an empty image still emits one final block of length 0 (01 00 00 FF FF), which
  // zlib requires.
  size_t at = 0;
  do {
    // A stored block holds at most 65535 bytes: 200x200 gives 120200 raw bytes, split into 65535
    // and 54665.
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    // NLEN is the ones' complement of LEN: for n = 3010 (0x0BC2) the four bytes are C2 0B 3D F4.
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    at += n;
  } while (at < raw.size());
  // The checksum covers the uncompressed bytes, which here are also the bytes stored.
  PutBig32(z, Adler32(raw));

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutBig32(header, static_cast<uint32_t>(image.width));
  PutBig32(header, static_cast<uint32_t>(image.height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filter 0, no interlace
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

void WritePng(const CImage& image, const std::string& path) {
  std::vector<uint8_t> png = EncodePng(image);
  // CREATE_ALWAYS replaces an existing file; share mode 0 keeps other openers out while it is
  // written.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  bool ok = h != INVALID_HANDLE_VALUE &&
            WriteFile(h, png.data(), static_cast<DWORD>(png.size()), &written, nullptr) &&
            written == png.size();
  // Read before CloseHandle, which could change the last error.
  DWORD error = GetLastError();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) throw CDriverError("writing " + path + " failed, error " + std::to_string(error));
}

void SaveWindowPng(HWND window, const std::string& path) { WritePng(CaptureWindow(window), path); }

}  // namespace drv
