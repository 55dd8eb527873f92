// The entry of a program on Windows: a GUI program without a window of its
// own, whose arguments come from the process's command line.
#include <windows.h>

#include "platform/forms.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  SetParams(SplitCommandLine(GetCommandLineA()));
  return RunProgram();
}
