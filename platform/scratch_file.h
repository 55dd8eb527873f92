// A nameless file of the program's own, for data too large to hold in
// memory (a run-length BMP expanded); it goes when it is closed. Functions
// that can fail return a system error code (0 for success).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/memory.h"

class TScratchFile {
 public:
  TScratchFile();
  ~TScratchFile();  // the file goes with it
  TScratchFile(const TScratchFile&) = delete;
  TScratchFile& operator=(const TScratchFile&) = delete;

  // Makes a new, empty file in the system's temporary folder, which nobody
  // else can open and which is gone when it is closed, or when the program
  // ends in any way. Returns 0 or an error code.
  int Create();
  // Writes n bytes at `offset`, which must not lie before the end of the
  // last write; what lies between stays zero. Buffered. Returns 0 or an
  // error code (the first one sticks).
  int WriteAt(uint64_t offset, const void* data, size_t n);
  // Writes out the buffer; then the file reads back what was written.
  int Flush();
  // Reads n bytes at `offset`; bytes never written read as zero. Returns 0
  // or an error code.
  int ReadAt(uint64_t offset, void* data, size_t n);
  void Close();

 private:
  intptr_t handle_ = -1;
  TBuffer buffer_;
  uint64_t buffer_offset_ = 0;
  size_t used_ = 0;
  uint64_t size_ = 0;  // bytes in the file
  int error_ = 0;
};
