// Memory for pixels and file data, from the system in whole pages: the
// pixels of a picture held in memory, and the buffers that files are read
// and written through (platform/linux/memory_linux.cpp,
// platform/win32/memory_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Where a buffer lies within its page. A copy between a file and memory
// (the system's, into or out of its cache) runs at a fifth of its speed on
// some processors when its destination lies 1 to 31 bytes past its source
// within a page: each store looks like one to the bytes that the next
// loads fetch, and the loads wait for it. So the buffers that files are
// read into and written from start at the same offset within their page as
// the file position they are read from or written to (the copy then moves
// whole pages onto whole pages); NewBuffer's memory starts a page, and
// PlacedBytes gives the room.
constexpr size_t kPageBytes = 4096;
constexpr size_t kAliasBytes = 32;  // the copies that are slow: 1 to 31 bytes past

// Whether a copy to offset `destination` from offset `source`, within
// their pages, is one of the slow ones.
constexpr bool CopyAliases(uint64_t destination, uint64_t source) {
  const uint64_t ahead = (destination - source) % kPageBytes;
  return ahead != 0 && ahead < kAliasBytes;
}
inline uint64_t PageOffset(const void* memory) { return reinterpret_cast<uintptr_t>(memory) % kPageBytes; }

// Memory to hold n bytes placed at any file position: a page more.
constexpr size_t PlacedBytes(size_t n) { return n + kPageBytes; }
// Where, in memory that starts a page, the bytes to or from file position
// `position` start.
inline unsigned char* PlacedAt(unsigned char* pages, uint64_t position) {
  return pages + static_cast<size_t>(position % kPageBytes);
}

// Data made before its file position was known, n bytes at `data` with
// `room` bytes free after them (kAliasBytes is enough): where they go to be
// written at `position` without a slow copy. Moved up to that position's
// offset within a page when they lie 1 to 31 bytes before it, else left
// where they are.
inline const unsigned char* PlaceForWrite(unsigned char* data, size_t n, uint64_t position, size_t room) {
  const auto ahead = static_cast<size_t>((position - PageOffset(data)) % kPageBytes);
  if (!CopyAliases(position, PageOffset(data)) || ahead > room) return data;
  std::memmove(data + ahead, data, n);
  return data + ahead;
}
