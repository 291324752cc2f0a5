// Drives a running Selvane_Trevolt window from outside, for the demo script on a machine without
// a user: the messages a click or a pick from a list sends, one step per run.
//   remote_demo_driver wait               waits (up to 20 s) until the window exists
//   remote_demo_driver select COM3        picks an entry of the port list
//   remote_demo_driver click Tuner        clicks the visible button with that caption
//   remote_demo_driver lists              prints the five manual lists, e.g. "$C0 $53 $16 $08 $00"
//   remote_demo_driver rect               prints the window's place on the screen: x y width height
// Exit code 0 on success, 1 with a message on stderr otherwise.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kFormClass[] = "TfrmSelvaneTrevolt";

std::string Text(HWND h) {
  char buf[256] = "";
  DWORD_PTR n = 0;
  // The window may be busy (a cycle, a message box); never hang the demo on it.
  SendMessageTimeoutA(h, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG,
                      2000, &n);
  return buf;
}

std::string ClassOf(HWND h) {
  char buf[64] = "";
  GetClassNameA(h, buf, sizeof buf);
  return buf;
}

BOOL CALLBACK CollectChild(HWND h, LPARAM p) {
  reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
  return TRUE;
}

std::vector<HWND> Children(HWND form) {
  std::vector<HWND> all;
  EnumChildWindows(form, &CollectChild, reinterpret_cast<LPARAM>(&all));
  return all;
}

int Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "remote_demo_driver: %s%s\n", what, detail.c_str());
  return 1;
}

// Tells the control's parent what a user's action on it would.
bool Notify(HWND control, WORD code) {
  DWORD_PTR r = 0;
  return SendMessageTimeoutA(GetParent(control), WM_COMMAND,
                             MAKEWPARAM(GetDlgCtrlID(control), code),
                             reinterpret_cast<LPARAM>(control), SMTO_ABORTIFHUNG, 5000, &r) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: wait | select <entry> | click <caption> | lists | rect", "");
  const std::string verb = argv[1];
  HWND form = nullptr;
  for (int i = 0; i < (verb == "wait" ? 400 : 1) && !form; ++i) {
    form = FindWindowA(kFormClass, nullptr);
    if (!form) Sleep(50);
  }
  if (!form) return Fail("the remote-control window is not open", "");
  if (verb == "wait") return 0;

  const std::vector<HWND> children = Children(form);
  if (verb == "select" && argc == 3) {
    for (HWND h : children) {
      if (ClassOf(h) != "ComboBox") continue;
      LRESULT at = SendMessageA(h, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                reinterpret_cast<LPARAM>(argv[2]));
      if (at == CB_ERR || SendMessageA(h, CB_GETCOUNT, 0, 0) > 20) continue;
      SendMessageA(h, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
      return Notify(h, CBN_SELCHANGE) ? 0 : Fail("the window did not answer", "");
    }
    return Fail("no port list entry ", argv[2]);
  }
  if (verb == "click" && argc == 3) {
    for (HWND h : children) {
      if (ClassOf(h) != "Button" || !IsWindowVisible(h) || Text(h) != argv[2]) continue;
      // A click's notification; a message box it opens would block a sent message, so it is
      // posted and the demo waits for its effect instead.
      PostMessageA(GetParent(h), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(h), BN_CLICKED),
                   reinterpret_cast<LPARAM>(h));
      return 0;
    }
    return Fail("no visible button ", argv[2]);
  }
  if (verb == "rect") {
    RECT r{};
    GetWindowRect(form, &r);
    std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    return 0;
  }
  if (verb == "lists") {
    std::string line;
    for (HWND h : children) {
      if (ClassOf(h) == "ComboBox" && SendMessageA(h, CB_GETCOUNT, 0, 0) == 256)
        line += (line.empty() ? "" : " ") + Text(h);
    }
    std::printf("%s\n", line.c_str());
    return 0;
  }
  return Fail("unknown command ", verb);
}
