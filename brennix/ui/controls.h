// Thin typed wrappers over the common controls the flash utility's window uses: image list,
// list view in report view, progress bar, drop-down list. They hold a window handle they do
// not own (the dialog's template creates and destroys the controls), except CImageList, which
// owns its image list.
//
// Threads: the thread that owns the dialog, and no other: the flash run's worker only posts
// messages to the dialog, whose handlers write the controls.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>

class CImageList {
 public:
  CImageList() = default;
  ~CImageList() { Destroy(); }
  CImageList(const CImageList&) = delete;
  CImageList& operator=(const CImageList&) = delete;

  // flags as ImageList_Create takes them (ILC_COLOR24, ILC_MASK...).
  bool Create(int cx, int cy, UINT flags, int initial, int grow);
  // Adds bitmap resource id with mask colour as transparent; the index, or -1.
  int AddBitmapResource(UINT id, COLORREF mask);
  int GetImageCount() const { return m_list ? ImageList_GetImageCount(m_list) : 0; }
  HIMAGELIST GetSafeHandle() const { return m_list; }
  void Destroy();

 private:
  HIMAGELIST m_list = nullptr;
};

class CListViewCtrl {
 public:
  void Attach(HWND hwnd) { m_hWnd = hwnd; }
  HWND GetSafeHwnd() const { return m_hWnd; }

  // The list view does not take ownership: the image list must outlive it (LVS_SHAREIMAGELISTS
  // is not needed because our CImageList is destroyed after the dialog's window).
  void SetSmallImageList(const CImageList& list);
  void SetExtendedStyle(DWORD mask, DWORD style);
  int GetClientWidth() const;
  int InsertColumn(int index, const std::string& title, int width, int format = LVCFMT_LEFT);
  int GetItemCount() const;
  bool DeleteAllItems();
  // Inserts a row with text, icon image and item data; the new row's index or -1.
  int InsertItem(int index, const std::string& text, int image, LPARAM data);
  bool SetItemText(int row, int column, const std::string& text);
  std::string GetItemText(int row, int column) const;
  bool SetItemImage(int row, int image);
  LPARAM GetItemData(int row) const;
  int GetNextSelected(int after = -1) const;
  bool SetItemState(int row, UINT state, UINT mask);
  // Orders the rows with compare(data1, data2, context).
  bool SortItems(PFNLVCOMPARE compare, LPARAM context);

 private:
  HWND m_hWnd = nullptr;
};

class CProgressCtrl {
 public:
  void Attach(HWND hwnd) { m_hWnd = hwnd; }
  HWND GetSafeHwnd() const { return m_hWnd; }
  // The control counts in 16 bits here, as the classic range message does.
  void SetRange(int lower, int upper);
  void SetStep(int step);
  void SetPos(int pos);
  int GetPos() const;
  void StepIt();

 private:
  HWND m_hWnd = nullptr;
};

class CComboBoxCtrl {
 public:
  void Attach(HWND hwnd) { m_hWnd = hwnd; }
  HWND GetSafeHwnd() const { return m_hWnd; }
  void ResetContent();
  int AddString(const std::string& text);
  int GetCount() const;
  int GetCurSel() const;
  void SetCurSel(int index);
  std::string GetLBText(int index) const;

 private:
  HWND m_hWnd = nullptr;
};
