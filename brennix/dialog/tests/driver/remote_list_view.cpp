/*
 * Reads and drives a list view that lives in another process. List view messages that carry a
 * pointer (LVITEMA, LVCOLUMNA, RECT) need that structure in the target's address space.
 * CRemoteMemory therefore allocates a block there: the caller writes the request into it, sends
 * the message with the remote address and reads the answer back. Plain queries such as counts,
 * widths and states go through SendChecked without it. Gestures measure a cell or header item,
 * move the cursor there and post mouse-button messages, so the control notifies its dialog as
 * after a real click.
 */
#include "brennix/dialog/tests/driver/remote_list_view.h"

#include <commctrl.h>

#include "brennix/dialog/tests/driver/gui_driver.h"

namespace drv {

namespace {

// The size of each remote text buffer in characters, including the terminator.
constexpr int kTextMax = 1024;

// Failures name the control by its dialog id.
[[noreturn]] void Fail(const std::string& what, HWND window) {
  throw CDriverError(what + " [list view " + std::to_string(GetDlgCtrlID(window)) + "]");
}

// GetLastError must be read before any later call can overwrite it.
std::string Windows(const char* call) {
  return std::string(call) + " failed, error " + std::to_string(GetLastError());
}

// An LVITEMA in the target followed by its text buffer.
struct CRemoteItem {
  // One allocation holds the item structure at offset 0 and its text buffer right after it.
  explicit CRemoteItem(HWND listView) : memory(listView, sizeof(LVITEMA) + kTextMax) {}
  LVITEMA Blank() const {
    LVITEMA item{};
    // pszText holds an address that is valid only inside the target process.
    item.pszText = reinterpret_cast<LPSTR>(memory.At(sizeof(LVITEMA)));
    item.cchTextMax = kTextMax;
    return item;
  }
  // The length is the value LVM_GETITEMTEXTA returned. A zero or negative length gives an empty
  // string without any read.
  std::string ReadText(LRESULT length) const {
    std::string text(static_cast<size_t>(length), '\0');
    if (length > 0) memory.Read(text.data(), text.size(), sizeof(LVITEMA));
    return text;
  }
  CRemoteMemory memory;
};

// `in` is written first because these messages read input from the rectangle: the part from left,
// and for sub-items the column from top.
RECT ReadRect(HWND window, UINT msg, WPARAM wp, RECT in, const char* what) {
  CRemoteMemory memory(window, sizeof(RECT));
  memory.Write(&in, sizeof in);
  if (!SendChecked(window, msg, wp, memory.At(), what))
    Fail(std::string(what) + " returned FALSE for " + std::to_string(wp), window);
  RECT out{};
  memory.Read(&out, sizeof out);
  return out;
}

POINT Centre(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// Moves the cursor over `pt` of `target` and posts the button messages there.
void Gesture(HWND target, POINT pt, std::initializer_list<std::pair<UINT, WPARAM>> messages) {
  // The usability check runs before the cursor is moved or any message is posted.
  RequireUsable(target, "list view gesture");
  RECT client{};
  GetClientRect(target, &client);
  // The point must lie inside the client area, in client coordinates.
  if (!PtInRect(&client, pt))
    Fail("the point " + std::to_string(pt.x) + "," + std::to_string(pt.y) +
             " is outside the control",
         target);
  POINT screen = pt;
  ClientToScreen(target, &screen);
  // The cursor is moved too, so the screen position matches the coordinates carried by the
  // messages.
  SetCursorPos(screen.x, screen.y);
  const LPARAM where = MAKELPARAM(pt.x, pt.y);
  // The messages are posted, so this returns before the control handles them; callers wait for the
  // effects.
  for (const auto& [msg, keys] : messages) PostChecked(target, msg, keys, where, "mouse button");
}

POINT CellPoint(HWND listView, int item, int column) {
  if (item < 0 || item >= ListViewItemCount(listView))
    Fail("no item " + std::to_string(item), listView);
  // The item is scrolled fully into view first (FALSE: partial visibility is not enough), so its
  // measured centre lies inside the client area.
  SendChecked(listView, LVM_ENSUREVISIBLE, item, FALSE, "LVM_ENSUREVISIBLE");
  return Centre(ListViewCellRect(listView, item, column));
}

}  // namespace

CRemoteMemory::CRemoteMemory(HWND window, size_t size) : m_size(size) {
  DWORD pid = ProcessOfWindow(window);
  // The process is opened with the rights that allocation, reading and writing need.
  m_process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (!m_process) throw CDriverError(Windows("OpenProcess") + " for process " +
                                     std::to_string(pid));
  m_address = VirtualAllocEx(m_process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!m_address) {
    // The error text is captured before CloseHandle can change the last error.
    std::string what = Windows("VirtualAllocEx");
    CloseHandle(m_process);
    throw CDriverError(what);
  }
}

CRemoteMemory::~CRemoteMemory() {
  VirtualFreeEx(m_process, m_address, 0, MEM_RELEASE);
  CloseHandle(m_process);
}

void CRemoteMemory::Write(const void* data, size_t size, size_t offset) {
  SIZE_T done = 0;
  // The bounds are checked before copying, and a partial copy also throws.
  if (offset + size > m_size ||
      !WriteProcessMemory(m_process, static_cast<char*>(m_address) + offset, data, size, &done) ||
      done != size)
    throw CDriverError(Windows("WriteProcessMemory"));
}

void CRemoteMemory::Read(void* data, size_t size, size_t offset) const {
  SIZE_T done = 0;
  if (offset + size > m_size ||
      !ReadProcessMemory(m_process, static_cast<char*>(m_address) + offset, data, size, &done) ||
      done != size)
    throw CDriverError(Windows("ReadProcessMemory"));
}

int ListViewItemCount(HWND listView) {
  return static_cast<int>(SendChecked(listView, LVM_GETITEMCOUNT, 0, 0, "LVM_GETITEMCOUNT"));
}

HWND ListViewHeader(HWND listView) {
  HWND header =
      reinterpret_cast<HWND>(SendChecked(listView, LVM_GETHEADER, 0, 0, "LVM_GETHEADER"));
  // A null header means the list view is not in a mode that has one.
  if (!header) Fail("the list view has no header", listView);
  return header;
}

int ListViewColumnCount(HWND listView) {
  // Columns are counted as the header's items.
  return static_cast<int>(
      SendChecked(ListViewHeader(listView), HDM_GETITEMCOUNT, 0, 0, "HDM_GETITEMCOUNT"));
}

int ListViewColumnWidth(HWND listView, int column) {
  return static_cast<int>(
      SendChecked(listView, LVM_GETCOLUMNWIDTH, column, 0, "LVM_GETCOLUMNWIDTH"));
}

std::string ListViewColumnText(HWND listView, int column) {
  CRemoteMemory memory(listView, sizeof(LVCOLUMNA) + kTextMax);
  LVCOLUMNA c{};
  c.mask = LVCF_TEXT;
  c.pszText = reinterpret_cast<LPSTR>(memory.At(sizeof(LVCOLUMNA)));
  c.cchTextMax = kTextMax;
  memory.Write(&c, sizeof c);
  if (!SendChecked(listView, LVM_GETCOLUMNA, column, memory.At(), "LVM_GETCOLUMNA"))
    Fail("no column " + std::to_string(column), listView);
  char text[kTextMax];
  memory.Read(text, sizeof text, sizeof(LVCOLUMNA));
  // The whole buffer is copied back, so the last character is forced to a terminator in case the
  // text fills it.
  text[kTextMax - 1] = '\0';
  return text;
}

std::string ListViewItemText(HWND listView, int item, int column) {
  CRemoteItem remote(listView);
  LVITEMA it = remote.Blank();
  it.iSubItem = column;
  remote.memory.Write(&it, sizeof it);
  // The item index goes in wParam and the column in iSubItem; the result is the text length in
  // characters.
  LRESULT length = SendChecked(listView, LVM_GETITEMTEXTA, item, remote.memory.At(),
                               "LVM_GETITEMTEXTA");
  return remote.ReadText(length);
}

std::vector<std::vector<std::string>> ListViewRows(HWND listView) {
  std::vector<std::vector<std::string>> rows;
  // The counts are read once, and each cell then costs its own remote allocation.
  const int items = ListViewItemCount(listView), columns = ListViewColumnCount(listView);
  for (int i = 0; i < items; ++i) {
    rows.emplace_back();
    for (int c = 0; c < columns; ++c) rows.back().push_back(ListViewItemText(listView, i, c));
  }
  return rows;
}

int ListViewItemImage(HWND listView, int item) {
  CRemoteItem remote(listView);
  LVITEMA it = remote.Blank();
  it.mask = LVIF_IMAGE;
  it.iItem = item;
  remote.memory.Write(&it, sizeof it);
  if (!SendChecked(listView, LVM_GETITEMA, 0, remote.memory.At(), "LVM_GETITEMA"))
    Fail("no item " + std::to_string(item), listView);
  // The structure is read back because the target filled in iImage.
  remote.memory.Read(&it, sizeof it);
  return it.iImage;
}

UINT ListViewItemState(HWND listView, int item, UINT mask) {
  // The returned state contains only the bits named in mask.
  return static_cast<UINT>(
      SendChecked(listView, LVM_GETITEMSTATE, item, mask, "LVM_GETITEMSTATE"));
}

bool ListViewIsSelected(HWND listView, int item) {
  return (ListViewItemState(listView, item, LVIS_SELECTED) & LVIS_SELECTED) != 0;
}

std::vector<int> ListViewSelection(HWND listView) {
  std::vector<int> selected;
  const int n = ListViewItemCount(listView);
  for (int i = 0; i < n; ++i)
    if (ListViewIsSelected(listView, i)) selected.push_back(i);
  return selected;
}

RECT ListViewItemRect(HWND listView, int item, int part) {
  RECT in{};
  // LVM_GETITEMRECT takes the part to measure (an LVIR_ value) in left.
  in.left = part;
  return ReadRect(listView, LVM_GETITEMRECT, item, in, "LVM_GETITEMRECT");
}

RECT ListViewCellRect(HWND listView, int item, int column) {
  // Column 0's sub-item rectangle is the whole row: its label part is the cell a user aims at.
  if (column == 0) return ListViewItemRect(listView, item, LVIR_LABEL);
  RECT in{};
  // LVM_GETSUBITEMRECT takes the column in top and the part in left.
  in.top = column;
  in.left = LVIR_BOUNDS;
  return ReadRect(listView, LVM_GETSUBITEMRECT, item, in, "LVM_GETSUBITEMRECT");
}

RECT HeaderItemRect(HWND listView, int column) {
  return ReadRect(ListViewHeader(listView), HDM_GETITEMRECT, column, RECT{}, "HDM_GETITEMRECT");
}

void ListViewSetItemState(HWND listView, int item, UINT state, UINT mask) {
  CRemoteItem remote(listView);
  LVITEMA it = remote.Blank();
  it.state = state;
  it.stateMask = mask;
  remote.memory.Write(&it, sizeof it);
  // Item -1 applies the state to every item.
  if (!SendChecked(listView, LVM_SETITEMSTATE, static_cast<WPARAM>(item), remote.memory.At(),
                   "LVM_SETITEMSTATE"))
    Fail("LVM_SETITEMSTATE failed for item " + std::to_string(item), listView);
}

void ListViewSelect(HWND listView, const std::vector<int>& items) {
  // Selection and focus are cleared on all items first, so only the listed items end up selected.
  ListViewSetItemState(listView, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
  for (size_t i = 0; i < items.size(); ++i) {
    // Only the first listed item also gets the focus: {2, 0} focuses item 2.
    UINT bits = LVIS_SELECTED | (i == 0 ? LVIS_FOCUSED : 0);
    ListViewSetItemState(listView, items[i], bits, bits);
  }
}

void ListViewClick(HWND listView, int item, int column) {
  Gesture(listView, CellPoint(listView, item, column),
          {{WM_LBUTTONDOWN, MK_LBUTTON}, {WM_LBUTTONUP, 0}});
}

void ListViewDoubleClick(HWND listView, int item, int column) {
  // This is the order Windows delivers for a double click: the second press arrives as
  // WM_LBUTTONDBLCLK.
  Gesture(listView, CellPoint(listView, item, column),
          {{WM_LBUTTONDOWN, MK_LBUTTON},
           {WM_LBUTTONUP, 0},
           {WM_LBUTTONDBLCLK, MK_LBUTTON},
           {WM_LBUTTONUP, 0}});
}

void ListViewRightClick(HWND listView, int item, int column) {
  Gesture(listView, CellPoint(listView, item, column),
          {{WM_RBUTTONDOWN, MK_RBUTTON}, {WM_RBUTTONUP, 0}});
}

void ListViewColumnClick(HWND listView, int column) {
  // The click goes to the header control at the centre of the item, in the header's own
  // coordinates.
  Gesture(ListViewHeader(listView), Centre(HeaderItemRect(listView, column)),
          {{WM_LBUTTONDOWN, MK_LBUTTON}, {WM_LBUTTONUP, 0}});
}

}  // namespace drv
