// The driver's fixture: a small modal dialog with the kinds of control the real window tests
// drive (report list view with an image list, combo boxes, check box, radio buttons, digits-only
// edit, owner-drawn button, buttons that open a message box or the open-file dialog, a system
// menu command that opens an about box). It writes every notification it receives into its own
// static controls, FX_LAST (the last one) and FX_LOG (all of them, joined by "|"), so a test in
// another process can read what reached the dialog's handlers.
//
// Command line:
//   --exit=<n>        exit code when the dialog is closed with WM_CLOSE (default 0)
//   --box-at-start    a message box (no icon) while the dialog initialises, before it is shown
//
// Entries of the log: "NM_CLICK <item>", "NM_DBLCLK <item>", "NM_RCLICK <item>",
// "LVN_COLUMNCLICK <column>", "BN_CLICKED <id>", "CBN_SELCHANGE <id> <index>",
// "CBN_EDITCHANGE <id>", "IDOK", "IDCANCEL", "BOX <answer>", "OPEN <path>", "OPEN CANCEL",
// "ABOUT <result>".
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "brennix/dialog/tests/driver/fixture_ids.h"

namespace {

int exitCode = 0;
bool boxAtStart = false;
std::string logText;  // main thread only

void Log(HWND dlg, const std::string& entry) {
  logText += (logText.empty() ? "" : "|") + entry;
  SetDlgItemTextA(dlg, FX_LAST, entry.c_str());
  SetDlgItemTextA(dlg, FX_LOG, logText.c_str());
}

// Three 16 x 16 images in plain colours, so the test can tell the image indices apart.
HIMAGELIST MakeImages() {
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24, 3, 0);
  const COLORREF colours[3] = {RGB(200, 0, 0), RGB(0, 160, 0), RGB(0, 0, 200)};
  HDC screen = GetDC(nullptr);
  for (COLORREF c : colours) {
    HBITMAP bmp = CreateCompatibleBitmap(screen, 16, 16);
    HDC mem = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(mem, bmp);
    HBRUSH brush = CreateSolidBrush(c);
    RECT r{0, 0, 16, 16};
    FillRect(mem, &r, brush);
    DeleteObject(brush);
    SelectObject(mem, old);
    DeleteDC(mem);
    ImageList_Add(list, bmp, nullptr);
    DeleteObject(bmp);
  }
  ReleaseDC(nullptr, screen);
  return list;
}

void FillList(HWND dlg) {
  HWND list = GetDlgItem(dlg, FX_LIST);
  ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT);
  ListView_SetImageList(list, MakeImages(), LVSIL_SMALL);
  const struct {
    const char* name;
    int width;
  } columns[] = {{"Name", 100}, {"Value", 60}};
  for (int i = 0; i < 2; ++i) {
    LVCOLUMNA c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
    c.fmt = LVCFMT_LEFT;
    c.cx = columns[i].width;
    c.pszText = const_cast<char*>(columns[i].name);
    SendMessageA(list, LVM_INSERTCOLUMNA, i, reinterpret_cast<LPARAM>(&c));
  }
  const struct {
    const char* name;
    const char* value;
    int image;
  } rows[] = {{"alpha", "1", 2}, {"beta", "2", 0}, {"gamma", "3", 1}};
  for (int i = 0; i < 3; ++i) {
    LVITEMA item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = i;
    item.iImage = rows[i].image;
    item.pszText = const_cast<char*>(rows[i].name);
    SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    item.mask = LVIF_TEXT;
    item.iSubItem = 1;
    item.pszText = const_cast<char*>(rows[i].value);
    SendMessageA(list, LVM_SETITEMTEXTA, i, reinterpret_cast<LPARAM>(&item));
  }
}

void FillCombos(HWND dlg) {
  for (const char* s : {"Red", "Green", "Blue"})
    SendDlgItemMessageA(dlg, FX_COMBO_LIST, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  SendDlgItemMessageA(dlg, FX_COMBO_LIST, CB_SETCURSEL, 0, 0);
  for (const char* s : {"57600", "115200"})
    SendDlgItemMessageA(dlg, FX_COMBO_EDIT, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
}

void OpenFile(HWND dlg) {
  char path[MAX_PATH] = "";
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = dlg;
  ofn.lpstrFilter = "Flash Files (*.inf)\0*.inf\0All Files (*.*)\0*.*\0";
  ofn.lpstrFile = path;
  ofn.nMaxFile = sizeof path;
  ofn.lpstrTitle = "Select a file";
  ofn.Flags = OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_EXPLORER;
  Log(dlg, GetOpenFileNameA(&ofn) ? std::string("OPEN ") + path : std::string("OPEN CANCEL"));
}

INT_PTR CALLBACK AboutProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
    EndDialog(dlg, LOWORD(wp));
    return TRUE;
  }
  return FALSE;
}

void OnCommand(HWND dlg, int id, int code) {
  switch (id) {
    case IDOK:
      Log(dlg, "IDOK");
      return;
    case IDCANCEL:
      Log(dlg, "IDCANCEL");
      return;
    case FX_ASK: {
      int answer = MessageBoxA(dlg, "Continue with the test?", FX_TITLE,
                               MB_YESNO | MB_ICONQUESTION);
      Log(dlg, "BOX " + std::to_string(answer));
      return;
    }
    case FX_WARN: {
      int answer = MessageBoxA(dlg, "Something went wrong.\nTry again.", "Error",
                               MB_OK | MB_ICONEXCLAMATION);
      Log(dlg, "BOX " + std::to_string(answer));
      return;
    }
    case FX_OPEN:
      OpenFile(dlg);
      return;
    case FX_COMBO_LIST:
    case FX_COMBO_EDIT:
      if (code == CBN_SELCHANGE) {
        LRESULT sel = SendDlgItemMessageA(dlg, id, CB_GETCURSEL, 0, 0);
        Log(dlg, "CBN_SELCHANGE " + std::to_string(id) + " " + std::to_string(sel));
      } else if (code == CBN_EDITCHANGE) {
        Log(dlg, "CBN_EDITCHANGE " + std::to_string(id));
      }
      return;
    default:
      if (code == BN_CLICKED && id != FX_EDIT) Log(dlg, "BN_CLICKED " + std::to_string(id));
  }
}

void OnNotify(HWND dlg, const NMHDR* h) {
  if (h->idFrom != FX_LIST) return;
  const auto* activate = reinterpret_cast<const NMITEMACTIVATE*>(h);
  switch (h->code) {
    case NM_CLICK:
      Log(dlg, "NM_CLICK " + std::to_string(activate->iItem));
      break;
    case NM_DBLCLK:
      Log(dlg, "NM_DBLCLK " + std::to_string(activate->iItem));
      break;
    case NM_RCLICK:
      Log(dlg, "NM_RCLICK " + std::to_string(activate->iItem));
      break;
    case LVN_COLUMNCLICK:
      Log(dlg, "LVN_COLUMNCLICK " +
                   std::to_string(reinterpret_cast<const NMLISTVIEW*>(h)->iSubItem));
      break;
  }
}

void DrawLogo(const DRAWITEMSTRUCT* d) {
  HBRUSH brush = CreateSolidBrush((d->itemState & ODS_SELECTED) ? RGB(0, 0, 128)
                                                                 : RGB(0, 96, 192));
  FillRect(d->hDC, &d->rcItem, brush);
  DeleteObject(brush);
  SetBkMode(d->hDC, TRANSPARENT);
  SetTextColor(d->hDC, RGB(255, 255, 255));
  RECT r = d->rcItem;
  DrawTextA(d->hDC, "logo", -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

INT_PTR CALLBACK DialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      FillList(dlg);
      FillCombos(dlg);
      HMENU menu = GetSystemMenu(dlg, FALSE);
      AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuA(menu, MF_STRING, FX_IDM_ABOUT, "&About Driver Fixture...");
      if (boxAtStart) {
        int answer = MessageBoxA(dlg, "Shown before the dialog.", FX_TITLE, MB_OK);
        Log(dlg, "BOX " + std::to_string(answer));
      }
      return TRUE;
    }
    case WM_COMMAND:
      OnCommand(dlg, LOWORD(wp), HIWORD(wp));
      return TRUE;
    case WM_NOTIFY:
      OnNotify(dlg, reinterpret_cast<const NMHDR*>(lp));
      return TRUE;
    case WM_DRAWITEM:
      if (wp == FX_OWNERDRAWN) {
        DrawLogo(reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
        return TRUE;
      }
      return FALSE;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == FX_IDM_ABOUT) {
        INT_PTR r = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(FX_ABOUT), dlg,
                                    AboutProc, 0);
        Log(dlg, "ABOUT " + std::to_string(r));
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      EndDialog(dlg, exitCode);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
  if (const char* e = std::strstr(commandLine, "--exit=")) exitCode = std::atoi(e + 7);
  boxAtStart = std::strstr(commandLine, "--box-at-start") != nullptr;
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  return static_cast<int>(
      DialogBoxParamA(instance, MAKEINTRESOURCEA(FX_DIALOG), nullptr, DialogProc, 0));
}
