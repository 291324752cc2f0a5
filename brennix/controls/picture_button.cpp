#include "brennix/controls/picture_button.h"

#include <commctrl.h>

#include "brennix/controls/picture_fit.h"

namespace {

// Any value unique among the button's subclasses; SetWindowSubclass keys on proc and id.
const UINT_PTR kSubclassId = 1019;

HBITMAP LoadDibFile(const std::string& path) {
  return static_cast<HBITMAP>(LoadImageA(GetModuleHandleA(nullptr), path.c_str(), IMAGE_BITMAP,
                                         0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
}

// The current folder at whatever length it has, or an empty text when it cannot be read. Asked
// again when another thread lengthens the folder between the size query and the read.
std::string CurrentFolder() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD needed = GetCurrentDirectoryA(0, nullptr);  // counts the terminating NUL
    if (needed == 0) return std::string();
    std::string folder(needed, '\0');
    const DWORD got = GetCurrentDirectoryA(needed, folder.data());
    if (got == 0) return std::string();
    if (got < needed) {
      folder.resize(got);
      return folder;
    }
  }
  return std::string();
}

}  // namespace

COffscreenDC::COffscreenDC(HDC target) : m_target(target) {
  if (::GetClipBox(m_target, &m_clip) == ERROR) SetRectEmpty(&m_clip);
  const int width = m_clip.right - m_clip.left;
  const int height = m_clip.bottom - m_clip.top;
  if (width <= 0 || height <= 0) return;  // nothing visible: draw straight on the target
  m_memory = CreateCompatibleDC(m_target);
  if (m_memory == nullptr) return;
  m_bitmap = CreateCompatibleBitmap(m_target, width, height);
  if (m_bitmap == nullptr) {
    DeleteDC(m_memory);
    m_memory = nullptr;
    return;
  }
  m_oldBitmap = SelectObject(m_memory, m_bitmap);
  SetWindowOrgEx(m_memory, m_clip.left, m_clip.top, nullptr);
}

COffscreenDC::~COffscreenDC() {
  if (m_memory == nullptr) return;
  BitBlt(m_target, m_clip.left, m_clip.top, m_clip.right - m_clip.left,
         m_clip.bottom - m_clip.top, m_memory, m_clip.left, m_clip.top, SRCCOPY);
  SelectObject(m_memory, m_oldBitmap);
  DeleteObject(m_bitmap);
  DeleteDC(m_memory);
}

CPictureButton::~CPictureButton() {
  Detach();
  FreeBitmap();
}

bool CPictureButton::Attach(HWND button) {
  Detach();
  if (button == nullptr || !IsWindow(button)) return false;
  // A subclass works only on the window's own thread.
  if (GetWindowThreadProcessId(button, nullptr) != GetCurrentThreadId()) return false;
  if (!SetWindowSubclass(button, SubclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this))) {
    return false;
  }
  m_hWnd = button;
  return true;
}

void CPictureButton::Detach() {
  if (m_hWnd == nullptr) return;
  RemoveWindowSubclass(m_hWnd, SubclassProc, kSubclassId);
  m_hWnd = nullptr;
}

LRESULT CALLBACK CPictureButton::SubclassProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                              UINT_PTR id, DWORD_PTR refData) {
  auto* self = reinterpret_cast<CPictureButton*>(refData);
  switch (msg) {
    case WM_ERASEBKGND:
      // DrawItem paints every pixel; erasing first is what would flicker.
      return FALSE;
    case WM_NCDESTROY:
      // The window goes before its dialog's member object: drop the subclass with it, so the
      // destructor never touches a dead (or reused) window handle.
      RemoveWindowSubclass(hWnd, SubclassProc, id);
      self->m_hWnd = nullptr;
      break;
  }
  return DefSubclassProc(hWnd, msg, wParam, lParam);
}

void CPictureButton::FreeBitmap() {
  if (m_bitmap != nullptr) DeleteObject(m_bitmap);
  m_bitmap = nullptr;
  m_bitmapWidth = 0;
  m_bitmapHeight = 0;
}

bool CPictureButton::LoadBitmapFile(const std::string& fileName) {
  FreeBitmap();
  m_bitmap = LoadDibFile(fileName);
  if (m_bitmap == nullptr) {
    // The name as given resolves against the current folder already; the retry differs for a
    // name that starts with a backslash (root of the current drive the first time, the current
    // folder the second). The folder is read at its full length, so a deep one works too.
    const std::string folder = CurrentFolder();
    if (!folder.empty()) m_bitmap = LoadDibFile(folder + "\\" + fileName);
  }
  if (m_bitmap != nullptr) {
    BITMAP info = {};
    if (GetObjectA(m_bitmap, sizeof(info), &info) != 0) {
      m_bitmapWidth = info.bmWidth;
      m_bitmapHeight = info.bmHeight;
    } else {
      // A handle whose size cannot be read is not one we can draw.
      FreeBitmap();
    }
  }
  if (m_hWnd != nullptr) InvalidateRect(m_hWnd, nullptr, TRUE);
  return m_bitmap != nullptr;
}

void CPictureButton::DrawItem(const DRAWITEMSTRUCT& dis) {
  COffscreenDC offscreen(dis.hDC);
  HDC draw = offscreen.GetSafeHdc();
  FillRect(draw, &offscreen.GetClipBox(), GetSysColorBrush(COLOR_BTNFACE));
  if (m_bitmap == nullptr) return;

  CPictureRect picture = {dis.rcItem.left, dis.rcItem.top, dis.rcItem.right, dis.rcItem.bottom};
  if (m_bStretch) picture = FitPicture(picture, m_bitmapWidth, m_bitmapHeight);

  HDC source = CreateCompatibleDC(draw);
  if (source == nullptr) return;
  HGDIOBJ old = SelectObject(source, m_bitmap);
  // The stretch mode stays the DC's default; HALFTONE would smooth a shrunk logo but change its
  // look.
  StretchBlt(draw, picture.left, picture.top, picture.right - picture.left,
             picture.bottom - picture.top, source, 0, 0, m_bitmapWidth, m_bitmapHeight, SRCCOPY);
  SelectObject(source, old);
  DeleteDC(source);
}
