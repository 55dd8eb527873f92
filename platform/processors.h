// How many processors this process may run its threads on
// (platform/linux/processors_linux.cpp, platform/win32/processors_win32.cpp,
// platform/web/processors_web.cpp).
#pragma once

// Those the system lets this process use, at least 1: a process limited
// to some processors (taskset, a container's cpuset, a job's affinity) counts
// only those, not all the machine has.
int ProcessorsToRunOn();
