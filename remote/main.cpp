// Selvane_Trevolt: the program's start. One thread, one window.
#include <windows.h>

#include "remote/SelvaneTrevoltUnit1.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  forms::Application->Initialize();
  forms::Application->CreateForm(frmSelvaneTrevolt);
  forms::Application->Run();
  frmSelvaneTrevolt = nullptr;
  return 0;
}
