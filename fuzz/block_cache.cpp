// Keeps large blocks of `new` for reuse, in the fuzz targets that read files.
//
// Every open file has a buffer of a megabyte, and the readers make a few
// per input. AddressSanitizer maps each such block anew and unmaps it when it
// is freed, so most of a run went into page faults rather than the code under
// test. The targets link with --wrap for the global operator new and delete
// (see CMakeLists.txt), which sends every call here: a freed large block is
// kept, poisoned so that a use after the delete is still reported, and handed
// out again for the next request of the same size. Everything else goes to
// the sanitizer's own allocator unchanged.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <mutex>
#include <new>

extern "C" {
void* __real__Znwm(size_t size);
void* __real__Znam(size_t size);
void __real__ZdlPv(void* p) noexcept;
void __real__ZdaPv(void* p) noexcept;
}

namespace {

// Blocks at least this large bypass the sanitizer's size classes.
constexpr size_t kLargeBlock = size_t{128} << 10;
constexpr int kSlots = 8;

struct Slot {
  void* block = nullptr;
  size_t size = 0;
  bool array = false;
  bool in_use = false;
};

std::mutex mutex;
Slot slots[kSlots];

void* Allocate(size_t size, bool array) {
  if (size < kLargeBlock) return array ? __real__Znam(size) : __real__Znwm(size);
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (Slot& slot : slots) {
      if (slot.block && !slot.in_use && slot.size == size && slot.array == array) {
        slot.in_use = true;
        ASAN_UNPOISON_MEMORY_REGION(slot.block, size);
        return slot.block;
      }
    }
  }
  void* block = array ? __real__Znam(size) : __real__Znwm(size);
  std::lock_guard<std::mutex> lock(mutex);
  for (Slot& slot : slots) {
    if (!slot.block) {
      slot = Slot{block, size, array, true};
      break;
    }
  }
  return block;
}

void Free(void* p, bool array) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (Slot& slot : slots) {
      if (slot.block == p && slot.in_use) {
        if (slot.array != array) break;  // a mismatched delete: let the sanitizer report it
        slot.in_use = false;
        ASAN_POISON_MEMORY_REGION(p, slot.size);
        return;
      }
    }
  }
  array ? __real__ZdaPv(p) : __real__ZdlPv(p);
}

}  // namespace

extern "C" {
void* __wrap__Znwm(size_t size) { return Allocate(size, false); }
void* __wrap__Znam(size_t size) { return Allocate(size, true); }
void __wrap__ZdlPv(void* p) noexcept { Free(p, false); }
void __wrap__ZdaPv(void* p) noexcept { Free(p, true); }
}
