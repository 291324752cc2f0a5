// The logo button on a real owner-drawn BUTTON: loading bitmap files (absolute, relative, the
// current-folder retry at any folder length, failures, no leaked bitmaps), drawing into a memory
// DC the way WM_DRAWITEM hands it over, and the subclass (no erasing, clicks still arrive).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brennix/controls/picture_button.h"

namespace {

const int kLogoId = 1019;
const COLORREF kRed = RGB(255, 0, 0);
// The tall test picture: columns 0..44 kLeftEdge, 45..154 kMiddle, 155..199 kRightEdge. Fitted
// into 60 x 240 it spans x -30..90 at scale 0.6, so exactly source columns 50..150 are visible:
// only kMiddle shows when the overflow is cut equally on both sides.
const COLORREF kLeftEdge = RGB(0, 0, 255);
const COLORREF kMiddle = RGB(0, 160, 80);
const COLORREF kRightEdge = RGB(255, 255, 0);
// Paint of the target before drawing; must survive wherever the drawing may not reach.
const COLORREF kSentinel = RGB(1, 2, 3);

COLORREF TallColumn(int x) { return x < 45 ? kLeftEdge : x < 155 ? kMiddle : kRightEdge; }

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// A 24-bit bottom-up BMP file whose colour depends on the column only.
void WriteBmp(const std::string& path, int w, int h, const std::function<COLORREF(int)>& column) {
  const uint32_t stride = (static_cast<uint32_t>(w) * 3 + 3) & ~3u;
  const uint32_t pixelBytes = stride * static_cast<uint32_t>(h);
  std::vector<uint8_t> b;
  b.push_back('B');
  b.push_back('M');
  Put32(b, 14 + 40 + pixelBytes);
  Put32(b, 0);
  Put32(b, 14 + 40);
  Put32(b, 40);
  Put32(b, static_cast<uint32_t>(w));
  Put32(b, static_cast<uint32_t>(h));
  Put16(b, 1);
  Put16(b, 24);
  Put32(b, 0);  // BI_RGB
  Put32(b, pixelBytes);
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, 0);
  Put32(b, 0);
  std::vector<uint8_t> row(stride, 0);
  for (int x = 0; x < w; ++x) {
    const COLORREF c = column(x);
    row[x * 3] = GetBValue(c);
    row[x * 3 + 1] = GetGValue(c);
    row[x * 3 + 2] = GetRValue(c);
  }
  for (int y = 0; y < h; ++y) b.insert(b.end(), row.begin(), row.end());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
  std::fclose(f);
}

std::string CurrentDir() {
  char buf[1024] = {};
  const DWORD n = GetCurrentDirectoryA(sizeof(buf), buf);
  return n > 0 && n < sizeof(buf) ? std::string(buf, n) : std::string();
}

// A 32-bit top-down DIB section in a memory DC: the DC that WM_DRAWITEM would hand over.
class CTarget {
public:
  CTarget(int w, int h) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    m_dc = CreateCompatibleDC(nullptr);
    m_bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    m_old = SelectObject(m_dc, m_bitmap);
    RECT all = {0, 0, w, h};
    HBRUSH brush = CreateSolidBrush(kSentinel);
    FillRect(m_dc, &all, brush);
    DeleteObject(brush);
  }
  ~CTarget() {
    SelectObject(m_dc, m_old);
    DeleteObject(m_bitmap);
    DeleteDC(m_dc);
  }
  HDC Dc() const { return m_dc; }
  COLORREF At(int x, int y) const { return GetPixel(m_dc, x, y); }

private:
  HDC m_dc = nullptr;
  HBITMAP m_bitmap = nullptr;
  HGDIOBJ m_old = nullptr;
};

bool Inside(const RECT& r, int x, int y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// Checks every pixel of target: kSentinel outside clip; inside clip the picture colour inside
// picture and the button face elsewhere. Stops at the first wrong pixel.
void ExpectPixels(const CTarget& target, int w, int h, const RECT& clip, const RECT& picture,
                  COLORREF pictureColour, const char* what) {
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const COLORREF want =
          !Inside(clip, x, y) ? kSentinel : Inside(picture, x, y) ? pictureColour : face;
      const COLORREF got = target.At(x, y);
      if (got != want) {
        ADD_FAILURE() << what << ": pixel " << x << "," << y << " is 0x" << std::hex << got
                      << ", want 0x" << want;
        return;
      }
    }
  }
}

CPictureButton* g_drawButton = nullptr;
int g_clicks = 0;

LRESULT CALLBACK HostProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DRAWITEM:
      if (wParam == kLogoId && g_drawButton != nullptr) {
        g_drawButton->DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
      }
      break;
    case WM_COMMAND:
      if (LOWORD(wParam) == kLogoId && HIWORD(wParam) == BN_CLICKED) ++g_clicks;
      return 0;
  }
  return DefWindowProcA(hWnd, msg, wParam, lParam);
}

class PictureButtonTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_startDir = CurrentDir();
    char temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    m_dir = std::string(temp) + "brx_logo_" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(m_dir.c_str(), nullptr)) << GetLastError();
    m_folders.push_back(m_dir);
    m_wide = AddFile("wide.bmp");
    WriteBmp(m_wide, 400, 100, [](int) { return kRed; });
    m_tall = AddFile("tall.bmp");
    WriteBmp(m_tall, 200, 400, TallColumn);
    m_text = AddFile("text.bmp");
    FILE* f = std::fopen(m_text.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("BM but not a bitmap at all\r\n", f);
    std::fclose(f);

    WNDCLASSA wc = {};
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "BrxLogoTestHost";
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    RegisterClassA(&wc);  // fails harmlessly when an earlier test registered it
    m_host = CreateWindowExA(0, "BrxLogoTestHost", "logo test", WS_POPUP | WS_CAPTION, 50, 50,
                             200, 300, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(m_host, nullptr);
    m_button = CreateWindowExA(0, "BUTTON", "<logo>", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 10,
                               10, 60, 240, m_host, reinterpret_cast<HMENU>(kLogoId),
                               GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(m_button, nullptr);
    ShowWindow(m_host, SW_SHOWNOACTIVATE);
    g_clicks = 0;
  }

  void TearDown() override {
    g_drawButton = nullptr;
    if (m_host != nullptr) DestroyWindow(m_host);
    SetCurrentDirectoryA(m_startDir.c_str());
    for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) DeleteFileA(it->c_str());
    for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it) {
      RemoveDirectoryA(it->c_str());
    }
  }

  std::string AddFile(const std::string& name, const std::string& dir = std::string()) {
    m_files.push_back((dir.empty() ? m_dir : dir) + "\\" + name);
    return m_files.back();
  }

  // Runs DrawItem the way the dialog does, on a target of w x h with item rectangle item and,
  // unless clip is null, the DC clipped to *clip (the update region of a real paint).
  void Draw(CPictureButton& button, CTarget& target, const RECT& item, const RECT* clip) {
    if (clip != nullptr) {
      HRGN rgn = CreateRectRgnIndirect(clip);
      SelectClipRgn(target.Dc(), rgn);
      DeleteObject(rgn);
    }
    DRAWITEMSTRUCT dis = {};
    dis.CtlType = ODT_BUTTON;
    dis.CtlID = kLogoId;
    dis.itemAction = ODA_DRAWENTIRE;
    dis.itemState = ODS_SELECTED | ODS_FOCUS;  // states must not change the drawing
    dis.hwndItem = m_button;
    dis.hDC = target.Dc();
    dis.rcItem = item;
    button.DrawItem(dis);
  }

  std::string m_startDir, m_dir, m_wide, m_tall, m_text;
  std::vector<std::string> m_files, m_folders;
  HWND m_host = nullptr;
  HWND m_button = nullptr;
};

TEST_F(PictureButtonTest, LoadsByAbsoluteAndRelativeName) {
  CPictureButton button;
  EXPECT_FALSE(button.HasBitmap());
  EXPECT_EQ(button.GetBitmapWidth(), 0);
  EXPECT_EQ(button.GetBitmapHeight(), 0);

  ASSERT_TRUE(button.LoadBitmapFile(m_wide));
  EXPECT_TRUE(button.HasBitmap());
  EXPECT_EQ(button.GetBitmapWidth(), 400);
  EXPECT_EQ(button.GetBitmapHeight(), 100);
  DIBSECTION ds = {};
  EXPECT_EQ(GetObjectA(button.GetBitmap(), sizeof(ds), &ds), static_cast<int>(sizeof(ds)))
      << "loaded as a DIB section";

  ASSERT_TRUE(SetCurrentDirectoryA(m_dir.c_str()));
  ASSERT_TRUE(button.LoadBitmapFile("tall.bmp"));
  EXPECT_EQ(button.GetBitmapWidth(), 200);
  EXPECT_EQ(button.GetBitmapHeight(), 400);
}

// A name starting with a backslash means the root of the current drive to the first attempt,
// and the current folder to the retry (folder + "\" + name). That is where the retry decides.
// In a folder deeper than 200 characters the retry must still find the file.
TEST_F(PictureButtonTest, RetryFindsTheFileInTheCurrentFolderAtAnyDepth) {
  const std::string name = "brx_logo_retry_" + std::to_string(GetCurrentProcessId()) + ".bmp";
  ASSERT_EQ(GetFileAttributesA(("\\" + name).c_str()), INVALID_FILE_ATTRIBUTES)
      << "the drive root must not hold the file, or the first attempt would find it";

  std::string deep = m_dir;
  // Deeper than 200 characters, yet with the name inside MAX_PATH, which the ANSI calls need.
  for (int i = 0; deep.size() <= 200; ++i) {
    deep += "\\nested_folder_" + std::to_string(i);
    ASSERT_TRUE(CreateDirectoryA(deep.c_str(), nullptr)) << deep << ": " << GetLastError();
    m_folders.push_back(deep);
  }
  const std::string shallowFile = AddFile(name);
  WriteBmp(shallowFile, 400, 100, [](int) { return kRed; });
  const std::string deepFile = AddFile(name, deep);
  WriteBmp(deepFile, 200, 400, TallColumn);

  struct Case {
    const std::string* folder;
    int w, h;
  } cases[] = {{&m_dir, 400, 100}, {&deep, 200, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.folder);
    ASSERT_TRUE(SetCurrentDirectoryA(c.folder->c_str())) << GetLastError();
    ASSERT_EQ(CurrentDir().size(), c.folder->size());
    CPictureButton button;
    ASSERT_TRUE(button.LoadBitmapFile("\\" + name));
    EXPECT_EQ(button.GetBitmapWidth(), c.w);
    EXPECT_EQ(button.GetBitmapHeight(), c.h);
  }
  EXPECT_GT(deep.size(), 200u);
}

TEST_F(PictureButtonTest, FailuresHoldNothing) {
  const std::string missing = m_dir + "\\missing.bmp";
  const std::string* names[] = {&missing, &m_text};
  for (const std::string* name : names) {
    SCOPED_TRACE(*name);
    CPictureButton button;
    ASSERT_TRUE(button.LoadBitmapFile(m_wide));
    const HBITMAP first = button.GetBitmap();
    EXPECT_FALSE(button.LoadBitmapFile(*name));
    EXPECT_FALSE(button.HasBitmap());
    EXPECT_EQ(button.GetBitmap(), nullptr);
    EXPECT_EQ(button.GetBitmapWidth(), 0);
    EXPECT_EQ(button.GetBitmapHeight(), 0);
    EXPECT_EQ(GetObjectType(first), 0u) << "the first bitmap is deleted before the load";
  }
}

TEST_F(PictureButtonTest, RepeatedLoadsAndDestructionFreeEveryBitmap) {
  const DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  HBITMAP last = nullptr;
  {
    CPictureButton button;
    for (int i = 0; i < 40; ++i) {
      const HBITMAP previous = button.GetBitmap();
      ASSERT_TRUE(button.LoadBitmapFile(i % 2 ? m_wide : m_tall));
      // A GDI handle value carries a reuse counter, so a freed one does not read as valid again.
      if (previous != nullptr) {
        ASSERT_EQ(GetObjectType(previous), 0u) << "load " << i << " kept the previous bitmap";
      }
    }
    last = button.GetBitmap();
    ASSERT_EQ(GetObjectType(last), static_cast<DWORD>(OBJ_BITMAP));
  }
  EXPECT_EQ(GetObjectType(last), 0u) << "the destructor deletes the bitmap";
  // Wine's GetGuiResources always answers 0; on Windows the count must come back level.
  if (before != 0) {
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), before);
  }
}

struct DrawCase {
  const char* what;
  int bitmap;  // 0 none, 1 wide (400 x 100, red), 2 tall (200 x 400, striped)
  bool stretch;
  int targetW, targetH;
  RECT item;
  bool clipped;  // clip the DC to clip, as a real paint's update region does
  RECT clip;
  RECT picture;  // where the picture colour must be (inside the clip)
};

const DrawCase kDrawCases[] = {
    {"wide: 60 x 15 at y 112", 1, true, 60, 240, {0, 0, 60, 240}, false, {0, 0, 60, 240},
     {0, 112, 60, 127}},
    {"tall: overflow cut equally, only the middle shows", 2, true, 60, 240, {0, 0, 60, 240},
     false, {0, 0, 60, 240}, {0, 0, 60, 240}},
    {"no bitmap: button face only", 0, true, 60, 240, {0, 0, 60, 240}, false, {0, 0, 60, 240},
     {0, 0, 0, 0}},
    {"wide, item away from the DC origin", 1, true, 100, 300, {20, 30, 80, 270}, true,
     {20, 30, 80, 270}, {20, 142, 80, 157}},
    {"tall, item away from the DC origin", 2, true, 100, 300, {20, 30, 80, 270}, true,
     {20, 30, 80, 270}, {20, 30, 80, 270}},
    {"partial repaint: only the clip box changes", 1, true, 60, 240, {0, 0, 60, 240}, true,
     {5, 100, 50, 140}, {0, 112, 60, 127}},
    {"no stretch: the whole item", 1, false, 60, 240, {0, 0, 60, 240}, false, {0, 0, 60, 240},
     {0, 0, 60, 240}},
};

TEST_F(PictureButtonTest, DrawItemPixels) {
  for (const DrawCase& c : kDrawCases) {
    SCOPED_TRACE(c.what);
    CPictureButton button;
    button.m_bStretch = c.stretch;
    if (c.bitmap != 0) {
      ASSERT_TRUE(button.LoadBitmapFile(c.bitmap == 1 ? m_wide : m_tall));
    }
    CTarget target(c.targetW, c.targetH);
    Draw(button, target, c.item, c.clipped ? &c.clip : nullptr);
    ExpectPixels(target, c.targetW, c.targetH, c.clip, c.picture,
                 c.bitmap == 1 ? kRed : kMiddle, c.what);
  }
}

// The dialog's road: the button asks its parent to draw (WM_DRAWITEM), the parent forwards to
// DrawItem. WM_PRINTCLIENT makes the button paint into a DC of ours.
TEST_F(PictureButtonTest, DrawsThroughWmDrawItem) {
  CPictureButton button;
  ASSERT_TRUE(button.Attach(m_button));
  button.m_bStretch = true;
  ASSERT_TRUE(button.LoadBitmapFile(m_wide));
  g_drawButton = &button;
  CTarget target(60, 240);
  SendMessageA(m_button, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(target.Dc()), PRF_CLIENT);
  ExpectPixels(target, 60, 240, {0, 0, 60, 240}, {0, 112, 60, 127}, kRed, "WM_PRINTCLIENT");
}

TEST_F(PictureButtonTest, SubclassSkipsErasingAndKeepsClicks) {
  CPictureButton button;
  ASSERT_TRUE(button.Attach(m_button));
  EXPECT_EQ(button.GetHwnd(), m_button);

  CTarget target(60, 240);
  EXPECT_EQ(SendMessageA(m_button, WM_ERASEBKGND, reinterpret_cast<WPARAM>(target.Dc()), 0), 0);
  ExpectPixels(target, 60, 240, {0, 0, 0, 0}, {0, 0, 0, 0}, kRed, "erasing left the DC alone");

  SendMessageA(m_button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 100));
  SendMessageA(m_button, WM_LBUTTONUP, 0, MAKELPARAM(20, 100));
  EXPECT_EQ(g_clicks, 1) << "a click reaches the parent as BN_CLICKED";

  button.Detach();
  EXPECT_EQ(button.GetHwnd(), nullptr);
  SendMessageA(m_button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 100));
  SendMessageA(m_button, WM_LBUTTONUP, 0, MAKELPARAM(20, 100));
  EXPECT_EQ(g_clicks, 2) << "the button still works after Detach";
}

TEST_F(PictureButtonTest, LoadRepaintsTheAttachedWindow) {
  CPictureButton button;
  ASSERT_TRUE(button.Attach(m_button));
  RedrawWindow(m_host, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  ValidateRect(m_button, nullptr);
  ASSERT_FALSE(GetUpdateRect(m_button, nullptr, FALSE));
  ASSERT_TRUE(button.LoadBitmapFile(m_wide));
  EXPECT_TRUE(GetUpdateRect(m_button, nullptr, FALSE));
}

TEST_F(PictureButtonTest, AttachRules) {
  CPictureButton button;
  EXPECT_FALSE(button.Attach(nullptr));
  EXPECT_EQ(button.GetHwnd(), nullptr);

  // A window of another thread cannot be subclassed.
  HWND foreign = nullptr;
  HANDLE created = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread other([&] {
    foreign = CreateWindowExA(0, "BUTTON", "x", WS_POPUP | BS_OWNERDRAW, 0, 0, 10, 10, nullptr,
                              nullptr, GetModuleHandleA(nullptr), nullptr);
    SetEvent(created);
    WaitForSingleObject(release, INFINITE);
    DestroyWindow(foreign);
  });
  WaitForSingleObject(created, INFINITE);
  ASSERT_NE(foreign, nullptr);
  EXPECT_FALSE(button.Attach(foreign));
  EXPECT_EQ(button.GetHwnd(), nullptr);
  SetEvent(release);
  other.join();
  CloseHandle(created);
  CloseHandle(release);

  // Destroying the window while attached detaches; the object may outlive it.
  {
    CPictureButton attached;
    ASSERT_TRUE(attached.Attach(m_button));
    DestroyWindow(m_button);
    EXPECT_EQ(attached.GetHwnd(), nullptr);
    EXPECT_FALSE(attached.LoadBitmapFile(m_dir + "\\missing.bmp"));
  }
}

}  // namespace
