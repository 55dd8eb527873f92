// The entry of a program on Windows: a GUI program without a window of its
// own, whose arguments come from the process's command line.
#include <windows.h>
#include <objbase.h>

#include "platform/entry.h"
#include "platform/forms.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // The shell's verbs may be carried out by handlers that use COM, which
  // the shell asks its callers to have initialised, in a single-threaded
  // apartment, before they ask it to open a file.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SetParams(SplitCommandLine(GetCommandLineA()));
  const int code = RunProgram();
  if (SUCCEEDED(com)) CoUninitialize();
  return code;
}
