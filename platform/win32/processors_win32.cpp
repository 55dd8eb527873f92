// The processors of this process on Windows: its affinity mask, within its
// processor group.
#include <windows.h>

#include "platform/processors.h"

int ProcessorsToRunOn() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  return ProcessorsOfTheMachine();
}
