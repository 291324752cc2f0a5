/*
 * Implements the Win32 control wrappers by sending common-control messages to the handle each
 * wrapper holds. CImageList alone owns its handle: Create and the destructor both go through
 * Destroy. The list view methods fill LVITEMA or LVCOLUMNA structs on the stack and pass their
 * address with the message. Failures surface as -1, 0, false or an empty string, depending on what
 * the message returns.
 */
#include "brennix/ui/controls.h"

#include <vector>

bool CImageList::Create(int cx, int cy, UINT flags, int initial, int grow) {
  // An earlier list is destroyed first, so calling Create twice does not leak. If ImageList_Create
  // fails, m_list stays null and the other methods return -1 or 0.
  Destroy();
  m_list = ImageList_Create(cx, cy, flags, initial, grow);
  return m_list != nullptr;
}

int CImageList::AddBitmapResource(UINT id, COLORREF mask) {
  if (!m_list) return -1;
  // The bitmap is loaded from the running executable's own resources, since
  // GetModuleHandleA(nullptr) is that module.
  HBITMAP bitmap = static_cast<HBITMAP>(::LoadImageA(::GetModuleHandleA(nullptr),
                                                     MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0,
                                                     LR_CREATEDIBSECTION));
  if (!bitmap) return -1;
  // ImageList_AddMasked returns -1 on failure, which is passed through unchanged.
  int index = ImageList_AddMasked(m_list, bitmap, mask);
  ::DeleteObject(bitmap);  // the image list keeps its own copy
  return index;
}

void CImageList::Destroy() {
  if (m_list) ImageList_Destroy(m_list);
  m_list = nullptr;
}

void CListViewCtrl::SetSmallImageList(const CImageList& list) {
  ListView_SetImageList(m_hWnd, list.GetSafeHandle(), LVSIL_SMALL);
}

void CListViewCtrl::SetExtendedStyle(DWORD mask, DWORD style) {
  ListView_SetExtendedListViewStyleEx(m_hWnd, mask, style);
}

int CListViewCtrl::GetClientWidth() const {
  RECT r{};
  ::GetClientRect(m_hWnd, &r);
  return r.right - r.left;
}

int CListViewCtrl::InsertColumn(int index, const std::string& title, int width, int format) {
  LVCOLUMNA column{};
  // LVCF_SUBITEM with iSubItem set to index ties the new column to the subitem of the same number,
  // which SetItemText and GetItemText address as column.
  column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
  column.fmt = format;
  column.cx = width;
  // The struct field is a non-const char*. The control only reads the text during this call, while
  // title is still alive.
  column.pszText = const_cast<char*>(title.c_str());
  column.iSubItem = index;
  return static_cast<int>(
      ::SendMessageA(m_hWnd, LVM_INSERTCOLUMNA, static_cast<WPARAM>(index),
                     reinterpret_cast<LPARAM>(&column)));
}

int CListViewCtrl::GetItemCount() const { return ListView_GetItemCount(m_hWnd); }

bool CListViewCtrl::DeleteAllItems() { return ListView_DeleteAllItems(m_hWnd) != FALSE; }

int CListViewCtrl::InsertItem(int index, const std::string& text, int image, LPARAM data) {
  LVITEMA item{};
  // The mask names the fields the control reads: text, image and lParam. SortItems later hands
  // that lParam to compare.
  item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
  item.iItem = index;
  item.pszText = const_cast<char*>(text.c_str());
  item.iImage = image;
  item.lParam = data;
  return static_cast<int>(
      ::SendMessageA(m_hWnd, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
}

bool CListViewCtrl::SetItemText(int row, int column, const std::string& text) {
  LVITEMA item{};
  // For this message the row travels in wParam, and only iSubItem and pszText are read from the
  // struct.
  item.iSubItem = column;
  item.pszText = const_cast<char*>(text.c_str());
  return ::SendMessageA(m_hWnd, LVM_SETITEMTEXTA, static_cast<WPARAM>(row),
                        reinterpret_cast<LPARAM>(&item)) != FALSE;
}

std::string CListViewCtrl::GetItemText(int row, int column) const {
  // LVM_GETITEMTEXT returns the length copied; grow until the text fits with room to spare.
  std::vector<char> buffer(264);
  for (;;) {
    LVITEMA item{};
    item.iSubItem = column;
    item.pszText = buffer.data();
    item.cchTextMax = static_cast<int>(buffer.size());
    LRESULT n = ::SendMessageA(m_hWnd, LVM_GETITEMTEXTA, static_cast<WPARAM>(row),
                               reinterpret_cast<LPARAM>(&item));
    if (n < 0) return std::string();
    // A result of size - 1 may mean the text was cut off, so only a shorter one is taken. For
    // example, a 263-character text in the 264-byte buffer returns 263, which is not below 263, so
    // the buffer grows to 528 and the call repeats.
    if (static_cast<size_t>(n) < buffer.size() - 1) return std::string(item.pszText, n);
    buffer.resize(buffer.size() * 2);
  }
}

bool CListViewCtrl::SetItemImage(int row, int image) {
  LVITEMA item{};
  item.mask = LVIF_IMAGE;
  item.iItem = row;
  item.iImage = image;
  return ::SendMessageA(m_hWnd, LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&item)) != FALSE;
}

LPARAM CListViewCtrl::GetItemData(int row) const {
  LVITEMA item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  // On failure this returns 0, which cannot be told apart from item data that is itself 0.
  if (!::SendMessageA(m_hWnd, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item))) return 0;
  return item.lParam;
}

int CListViewCtrl::GetNextSelected(int after) const {
  // The default after of -1 starts the search at the first row. Passing the previous result walks
  // through all selected rows.
  return ListView_GetNextItem(m_hWnd, after, LVNI_SELECTED);
}

bool CListViewCtrl::SetItemState(int row, UINT state, UINT mask) {
  LVITEMA item{};
  item.state = state;
  item.stateMask = mask;
  return ::SendMessageA(m_hWnd, LVM_SETITEMSTATE, static_cast<WPARAM>(row),
                        reinterpret_cast<LPARAM>(&item)) != FALSE;
}

bool CListViewCtrl::SortItems(PFNLVCOMPARE compare, LPARAM context) {
  return ListView_SortItems(m_hWnd, compare, context) != FALSE;
}

void CProgressCtrl::SetRange(int lower, int upper) {
  ::SendMessageA(m_hWnd, PBM_SETRANGE, 0, MAKELPARAM(lower, upper));
}
void CProgressCtrl::SetStep(int step) { ::SendMessageA(m_hWnd, PBM_SETSTEP, step, 0); }
void CProgressCtrl::SetPos(int pos) { ::SendMessageA(m_hWnd, PBM_SETPOS, pos, 0); }
int CProgressCtrl::GetPos() const {
  return static_cast<int>(::SendMessageA(m_hWnd, PBM_GETPOS, 0, 0));
}
// Advances the bar by the increment last given to SetStep.
void CProgressCtrl::StepIt() { ::SendMessageA(m_hWnd, PBM_STEPIT, 0, 0); }

void CComboBoxCtrl::ResetContent() { ::SendMessageA(m_hWnd, CB_RESETCONTENT, 0, 0); }
// Returns the index of the new entry, which can differ from the count when the box sorts its
// entries, or a negative CB_ERR value on failure.
int CComboBoxCtrl::AddString(const std::string& text) {
  return static_cast<int>(
      ::SendMessageA(m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
}
int CComboBoxCtrl::GetCount() const {
  return static_cast<int>(::SendMessageA(m_hWnd, CB_GETCOUNT, 0, 0));
}
int CComboBoxCtrl::GetCurSel() const {
  return static_cast<int>(::SendMessageA(m_hWnd, CB_GETCURSEL, 0, 0));
}
void CComboBoxCtrl::SetCurSel(int index) {
  ::SendMessageA(m_hWnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}
std::string CComboBoxCtrl::GetLBText(int index) const {
  // The length does not count the terminating NUL, hence the extra byte below.
  LRESULT length = ::SendMessageA(m_hWnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  if (length == CB_ERR || length < 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  LRESULT n = ::SendMessageA(m_hWnd, CB_GETLBTEXT, static_cast<WPARAM>(index),
                             reinterpret_cast<LPARAM>(text.data()));
  // The string is cut back to the number of characters copied. A CB_ERR result of -1 leaves it
  // empty.
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}
