// The processors of this process on Linux: its affinity mask.
#include <sched.h>

#include "platform/processors.h"

int ProcessorsToRunOn() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  // A machine of more processors than the mask holds, or no answer.
  return ProcessorsOfTheMachine();
}
