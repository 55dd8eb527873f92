// Large zeroed buffers on Linux: anonymous mappings, with transparent huge
// pages asked for, since faulting in a big picture 4 KiB at a time costs
// more than converting it.
#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "platform/memory.h"

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMappedFrom = size_t{1} << 20;  // smaller buffers come from calloc
}  // namespace

void* AllocateZeroedMemory(size_t bytes) {
  if (bytes < kMappedFrom) return std::calloc(1, bytes);
  // Over-allocate so the buffer can start on a huge-page boundary.
  size_t mapped = bytes + kHugePage;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  // Give back the slack on both sides.
  if (aligned > start) ::munmap(raw, aligned - start);
  uintptr_t end = start + mapped, used_end = aligned + ((bytes + 4095) & ~size_t{4095});
  if (end > used_end) ::munmap(reinterpret_cast<void*>(used_end), end - used_end);
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void FreeZeroedMemory(void* memory, size_t bytes) {
  if (!memory) return;
  if (bytes < kMappedFrom) {
    std::free(memory);
  } else {
    ::munmap(memory, bytes);
  }
}

TBuffer NewBuffer(size_t bytes) {
  // No MAP_POPULATE: a page made present that a run never writes costs as
  // much as one faulted in, and most buffers are filled only in part by
  // some pictures (a block's records, a reader's piece).
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return TBuffer(static_cast<unsigned char*>(memory), TBufferFree{bytes});
}

void TBufferFree::operator()(unsigned char* memory) const {
  if (memory) ::munmap(memory, bytes);
}
