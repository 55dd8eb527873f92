// A file opened for reading (TInputFile), and the read-ahead that reads its
// next block on a thread of its own while the caller works on this one
// (TReadAhead). Functions that can fail return a system error code (0 for
// success): the Windows codes, which the Linux side maps its errno to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/memory.h"

class TInputFile {
 public:
  TInputFile();
  ~TInputFile();
  TInputFile(const TInputFile&) = delete;
  TInputFile& operator=(const TInputFile&) = delete;

  // Opens an existing file for reading. Returns 0 or an error code. Other
  // programs may go on reading the file, and writing it unless deny_write.
  int Open(const std::string& path, bool deny_write = false);
  // Reads up to n bytes at the current position; returns how many were read.
  // A short count means end of file or a read error (see Error()).
  size_t Read(void* data, size_t n) {
    if (n <= static_cast<size_t>(end_ - pos_)) {
      std::memcpy(data, pos_, n);
      pos_ += n;
      return n;
    }
    return ReadSlow(data, n);
  }
  // Moves to an absolute byte position.
  void Seek(uint64_t position);
  // Reads up to n bytes at `offset`, past the buffer and without moving the
  // position on Linux (on Windows it moves: Seek before reading on with
  // Read); returns how many were read (fewer: end of file or an error,
  // whose code goes in `error`, else 0). Any thread may call it, several at
  // once.
  size_t ReadAt(uint64_t offset, void* data, size_t n, int& error) const;
  uint64_t Size() const { return size_; }
  int Error() const { return error_; }
  void Close();

 private:
  size_t ReadSlow(void* data, size_t n);

  intptr_t handle_ = -1;
  TBuffer buffer_;
  // Where what the buffer holds starts: at the offset within a page of the
  // file position it was read from.
  unsigned char* start_ = nullptr;
  unsigned char* pos_ = nullptr;
  unsigned char* end_ = nullptr;
  uint64_t file_pos_ = 0;  // file position of end_
  uint64_t size_ = 0;
  int error_ = 0;
};

// Reads the blocks of a file in an order that its reader knows one block
// ahead: while the reader works on a block, the next one is read on a thread
// of its own, so that copying from the system overlaps with the work. The
// file is used by that thread alone while a TReadAhead reads it.
class TReadAhead {
 public:
  // Blocks of at most block_bytes; each buffer has `slack` bytes more after
  // a block, which a reader may read past the end (never filled).
  TReadAhead(TInputFile& file, size_t block_bytes, size_t slack = 0);
  ~TReadAhead();
  TReadAhead(const TReadAhead&) = delete;
  TReadAhead& operator=(const TReadAhead&) = delete;

  // The n bytes at `offset` (n at most block_bytes): the block read ahead
  // when it is that one, else read now; then starts on the block at
  // next_offset (next_n 0: none). `data` stays valid until the next call.
  // Returns how many bytes were read: fewer at the end of the file or after
  // a read error, whose code then goes in `error`.
  size_t Read(uint64_t offset, size_t n, const unsigned char*& data, int& error, uint64_t next_offset = 0,
              size_t next_n = 0);

 private:
  class Reader;
  std::unique_ptr<Reader> reader_;
};
