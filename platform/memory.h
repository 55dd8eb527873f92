// Memory for pixels and file data, from the system in whole pages: the
// pixels of a picture held in memory, and the buffers that files are read
// and written through (platform/linux/memory_linux.cpp,
// platform/win32/memory_win32.cpp).
#pragma once

#include <cstddef>
#include <memory>

// Zeroed memory for large buffers, from the system in whole pages (large
// pages where the system offers them, so that a big picture costs few page
// faults). Null when there is not enough memory.
void* AllocateZeroedMemory(size_t bytes);
void FreeZeroedMemory(void* memory, size_t bytes);

// Memory for file data that is filled and refilled many times over, in
// whole pages from the system, each made present when it is first written:
// a buffer that a picture fills only in part costs only that part. Freed
// by TBuffer.
struct TBufferFree {
  size_t bytes = 0;
  void operator()(unsigned char* memory) const;
};
using TBuffer = std::unique_ptr<unsigned char[], TBufferFree>;
// Throws std::bad_alloc when there is not enough memory.
TBuffer NewBuffer(size_t bytes);
