// A list view (SysListView32) and its header in another process: reading items, columns,
// images, states and rectangles, selecting rows, and the mouse gestures that make the list view
// itself send NM_CLICK, NM_DBLCLK, NM_RCLICK and LVN_COLUMNCLICK to its dialog.
//
// The system copies no LVM_ or HDM_ structure across processes, so the structures and text
// buffers are placed in the target's memory (CRemoteMemory). They are laid out as this
// process's own LVITEMA, LVCOLUMNA and RECT: the driver must have the target's bitness (both
// 32-bit as shipped, both 64-bit in the win64 test build).
//
// Any thread of the test may call these; each sends with a time-out and throws CDriverError on
// failure, as gui_driver.h describes.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

namespace drv {

// A block of memory in the process that owns `window`, freed with the object.
class CRemoteMemory {
 public:
  CRemoteMemory(HWND window, size_t size);
  CRemoteMemory(const CRemoteMemory&) = delete;
  CRemoteMemory& operator=(const CRemoteMemory&) = delete;
  ~CRemoteMemory();

  // The address in the target, `offset` bytes into the block, as a message parameter.
  LPARAM At(size_t offset = 0) const { return reinterpret_cast<LPARAM>(m_address) + offset; }
  void Write(const void* data, size_t size, size_t offset = 0);
  void Read(void* data, size_t size, size_t offset = 0) const;

 private:
  HANDLE m_process = nullptr;
  void* m_address = nullptr;
  size_t m_size = 0;
};

int ListViewItemCount(HWND listView);
int ListViewColumnCount(HWND listView);  // the header's item count
int ListViewColumnWidth(HWND listView, int column);  // pixels, LVM_GETCOLUMNWIDTH
std::string ListViewColumnText(HWND listView, int column);
std::string ListViewItemText(HWND listView, int item, int column);
// Every row, each with the text of every column.
std::vector<std::vector<std::string>> ListViewRows(HWND listView);
int ListViewItemImage(HWND listView, int item);  // index into the small image list
UINT ListViewItemState(HWND listView, int item, UINT mask);  // LVIS_SELECTED, LVIS_FOCUSED...
bool ListViewIsSelected(HWND listView, int item);
std::vector<int> ListViewSelection(HWND listView);  // selected items in order

// Rectangles in the list view's client coordinates: LVM_GETITEMRECT with `part` (LVIR_BOUNDS,
// LVIR_ICON, LVIR_LABEL), and LVM_GETSUBITEMRECT of one column (column 0: the label part).
RECT ListViewItemRect(HWND listView, int item, int part = LVIR_BOUNDS);
RECT ListViewCellRect(HWND listView, int item, int column);

HWND ListViewHeader(HWND listView);
// A column's header item in the header's client coordinates (HDM_GETITEMRECT).
RECT HeaderItemRect(HWND listView, int column);

// Sets the state bits `mask` of `item` (-1: every item) to `state` with LVM_SETITEMSTATE: the
// list view sends LVN_ITEMCHANGED, but no click notification.
void ListViewSetItemState(HWND listView, int item, UINT state, UINT mask);
// Selects exactly `items`, the first of them focused.
void ListViewSelect(HWND listView, const std::vector<int>& items);

// Mouse gestures on the cell (item, column) of the list view, or on a column header. The
// cursor is moved to the point first (as the user's hand does; also what GetMessagePos reports
// for the posted messages), then the button messages are posted to the list view (or to its
// header) with the point in client coordinates. The list view handles them as a real click:
// it selects and focuses the row and sends the notification to its dialog. The row is scrolled
// into view first; throws when the point is not inside the control or a user could not reach
// it (RequireUsable).
//   click:        WM_LBUTTONDOWN, WM_LBUTTONUP                        -> NM_CLICK
//   double click: down, up, WM_LBUTTONDBLCLK, up                      -> NM_CLICK, NM_DBLCLK
//   right click:  WM_RBUTTONDOWN, WM_RBUTTONUP                        -> NM_RCLICK
//   column click: WM_LBUTTONDOWN, WM_LBUTTONUP on the header item     -> LVN_COLUMNCLICK
void ListViewClick(HWND listView, int item, int column = 0);
void ListViewDoubleClick(HWND listView, int item, int column = 0);
void ListViewRightClick(HWND listView, int item, int column = 0);
void ListViewColumnClick(HWND listView, int column);

}  // namespace drv
