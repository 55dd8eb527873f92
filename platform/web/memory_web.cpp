// Memory in a browser: the module's own heap, which grows as it needs.
#include <cstdlib>
#include <new>

#include "platform/memory.h"

void* AllocateZeroedMemory(size_t bytes) { return std::calloc(1, bytes); }

void FreeZeroedMemory(void* memory, size_t /*bytes*/) { std::free(memory); }

TBuffer NewBuffer(size_t bytes) {
  void* memory = std::calloc(1, bytes);
  if (!memory) throw std::bad_alloc();
  return TBuffer(static_cast<unsigned char*>(memory), TBufferFree{bytes});
}

void TBufferFree::operator()(unsigned char* memory) const { std::free(memory); }
