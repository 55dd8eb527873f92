// How many processors this process may run its threads on
// (platform/linux/processors_linux.cpp, platform/win32/processors_win32.cpp,
// platform/web/processors_web.cpp), and what they can do.
#pragma once

#include <thread>

#include "libkvd/kvd_processor.h"

// Those the system lets this process use, at least 1: a process limited
// to some processors (taskset, a container's cpuset, a job's affinity) counts
// only those, not all the machine has.
int ProcessorsToRunOn();

// All the machine has, as the runtime counts them, at least 1: where the
// system tells nothing narrower.
inline int ProcessorsOfTheMachine() {
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? static_cast<int>(all) : 1;
}

// Whether the processor runs AVX2 instructions, and SSSE3's byte shuffles,
// for the paths that are chosen at run time (x86 only: false elsewhere);
// asked as the codec asks.
inline bool ProcessorHasAvx2() { return kvd_processor::Features().avx2; }
inline bool ProcessorHasSsse3() { return kvd_processor::Features().ssse3; }
// AVX-512 as the codec asks for it (kvd_processor.h).
inline bool ProcessorHasAvx512() { return kvd_processor::Features().avx512; }
