// Large zeroed buffers on Windows: whole pages from the system.
#include <windows.h>

#include <cstdlib>
#include <new>

#include "platform/memory.h"

namespace {
constexpr size_t kMappedFrom = size_t{1} << 20;  // smaller buffers come from calloc
}  // namespace

void* AllocateZeroedMemory(size_t bytes) {
  if (bytes < kMappedFrom) return std::calloc(1, bytes);
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// The size must be the one given to AllocateZeroedMemory, as it alone tells which allocator owns
// the block: 1048575 goes to free, 1048576 to VirtualFree.
void FreeZeroedMemory(void* memory, size_t bytes) {
  if (!memory) return;
  if (bytes < kMappedFrom) {
    std::free(memory);
  } else {
    // MEM_RELEASE demands a size of 0 and gives back the whole reservation.
    VirtualFree(memory, 0, MEM_RELEASE);
  }
}

// Maps pages even below kMappedFrom, so the deleter releases them without testing the size.
TBuffer NewBuffer(size_t bytes) {
  void* memory = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!memory) throw std::bad_alloc();
  return TBuffer(static_cast<unsigned char*>(memory), TBufferFree{bytes});
}

void TBufferFree::operator()(unsigned char* memory) const {
  if (memory) VirtualFree(memory, 0, MEM_RELEASE);
}
