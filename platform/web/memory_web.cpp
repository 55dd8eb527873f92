// Memory in a browser: the module's own heap, which grows as it needs.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/memory.h"

void* AllocateZeroedMemory(size_t bytes) { return std::calloc(1, bytes); }

void FreeZeroedMemory(void* memory, size_t /*bytes*/) { std::free(memory); }

TBuffer NewBuffer(size_t bytes) {
  // Whole pages, as on the other platforms: buffers are placed by their
  // offset within a page (see memory.h).
  const size_t pages = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
  void* memory = std::aligned_alloc(kPageBytes, pages == 0 ? kPageBytes : pages);
  if (!memory) throw std::bad_alloc();
  std::memset(memory, 0, bytes);
  return TBuffer(static_cast<unsigned char*>(memory), TBufferFree{bytes});
}

void TBufferFree::operator()(unsigned char* memory) const { std::free(memory); }
