// The logo button of the main dialog: an owner-drawn BUTTON that shows a bitmap file scaled into
// its area, painted through an off-screen bitmap so repainting does not flicker. Win32 only.
//
// How the dialog uses it (all on the dialog's UI thread):
//   WM_INITDIALOG:  m_logo.Attach(GetDlgItem(hDlg, 1019));   // the BS_OWNERDRAW button
//                   m_logo.m_bStretch = true;                  // before the first drawing
//                   m_logo.LoadBitmapFile("Brennix.bmp");      // result may be ignored
//   WM_DRAWITEM:    if (wParam == 1019) {
//                     m_logo.DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
//                     return TRUE;
//                   }
// A click on the button still reaches the dialog as WM_COMMAND / BN_CLICKED from 1019.
#pragma once

#include <windows.h>

#include <string>

// Paints into an off-screen copy of a target DC's clip box and copies it to the target in one
// BitBlt when it goes out of scope. Drawing uses the target's own logical coordinates: the
// memory DC's window origin sits at the clip box's top-left corner. Lives for one paint on the
// thread that paints.
class COffscreenDC {
public:
  // target: the DC to paint, e.g. DRAWITEMSTRUCT::hDC; it must outlive this object.
  explicit COffscreenDC(HDC target);
  // Copies the clip box to the target (SRCCOPY), selects the old bitmap back, frees the
  // bitmap and the memory DC.
  ~COffscreenDC();
  COffscreenDC(const COffscreenDC&) = delete;
  COffscreenDC& operator=(const COffscreenDC&) = delete;

  // The DC to draw on: the memory DC, or the target itself when the off-screen copy could not
  // be made (empty clip box, out of GDI resources). Drawing then still happens, only unbuffered.
  HDC GetSafeHdc() const { return m_memory != nullptr ? m_memory : m_target; }
  // The target's clip box, in its logical coordinates: the area this object paints and copies.
  const RECT& GetClipBox() const { return m_clip; }

private:
  HDC m_target;
  HDC m_memory = nullptr;
  HBITMAP m_bitmap = nullptr;
  HGDIOBJ m_oldBitmap = nullptr;
  RECT m_clip = {0, 0, 0, 0};
};

// Owns the loaded bitmap (a DIB section) and a subclass of the button window it is attached
// to; the button window itself belongs to its dialog and is not destroyed here. Only the
// dialog's UI thread (the thread that created the button) may call it.
class CPictureButton {
public:
  CPictureButton() = default;
  // Removes the subclass if the window still exists, and deletes the bitmap.
  virtual ~CPictureButton();
  CPictureButton(const CPictureButton&) = delete;
  CPictureButton& operator=(const CPictureButton&) = delete;

  // Draw the picture scaled into the item with its proportions kept (picture_fit.h). When
  // clear, a held bitmap is stretched over the whole item. The dialog sets it before the
  // button is first drawn and never clears it.
  bool m_bStretch = false;

  // Subclasses button (a BUTTON with BS_OWNERDRAW) so that WM_ERASEBKGND does nothing (DrawItem
  // paints every pixel) while mouse and every other message keep the default button handling.
  // A button already attached is detached first. False for a null or foreign-thread window or
  // when the subclass cannot be installed; the object is then detached. The subclass removes
  // itself when the window is destroyed.
  bool Attach(HWND button);
  // Removes the subclass; harmless when not attached.
  void Detach();
  // The attached window, or null.
  HWND GetHwnd() const { return m_hWnd; }

  // Loads the bitmap file fileName (absolute, or relative to the current folder) as a DIB
  // section in its natural size, after deleting any bitmap held before. When the name as given
  // cannot be loaded, tries once more with the current folder, a backslash and the name. True
  // when a bitmap is now held; false (size 0 x 0, nothing held) when the file is missing or is
  // not a bitmap. Nothing is reported to the user: the logo is decoration. An attached window
  // is invalidated (with erasing) so that it shows the new picture.
  bool LoadBitmapFile(const std::string& fileName);

  // Paints the item: button face over the DC's whole clip box, then the held bitmap, fitted
  // when m_bStretch is set, through one off-screen bitmap. Pressed, focused and disabled states
  // do not change the drawing. dis.hDC and dis.rcItem are used; nothing else.
  void DrawItem(const DRAWITEMSTRUCT& dis);

  bool HasBitmap() const { return m_bitmap != nullptr; }
  // The held bitmap (owned by this object; do not delete), or null.
  HBITMAP GetBitmap() const { return m_bitmap; }
  // Size of the held bitmap in pixels; 0 x 0 when none is held.
  int GetBitmapWidth() const { return m_bitmapWidth; }
  int GetBitmapHeight() const { return m_bitmapHeight; }

private:
  static LRESULT CALLBACK SubclassProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR id, DWORD_PTR refData);
  void FreeBitmap();

  HWND m_hWnd = nullptr;
  HBITMAP m_bitmap = nullptr;
  int m_bitmapWidth = 0;
  int m_bitmapHeight = 0;
};
