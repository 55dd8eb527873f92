// A new file of fixed-size records of type T, written record by record in
// order or in blocks at any record index from several threads, which takes
// the place of its target when it is closed (see TOutputFile). Failures
// raise EInOutError: the system's code when the file cannot be made,
// "Disk full" for a write that stops for lack of space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/output_file.h"
#include "platform/sysutils.h"

template <typename T>
class TRecordFile {
 public:
  // Starts a new file in place of `path` (see TOutputFile); a file started
  // before and not closed is dropped.
  void Rewrite(const std::string& path) {
    if (int code = out_.Create(path)) throw EInOutError(code);
    written_ = 0;
  }
  // Checks that the record at `index` is the next one written: records are
  // written in order, and a gap or a step back, which no caller needs, is
  // refused ("Disk full", as a write the file cannot take) rather than
  // silently mis-placed.
  void RequireNext(int64_t index) {
    if (index != written_) throw EInOutError(kErrorDiskFull);
  }
  // Room for up to `count` records after the last one written, to be
  // filled in and then taken with Wrote (see TOutputFile::Room).
  unsigned char* Room(size_t count) {
    unsigned char* at = out_.Room(count * sizeof(T));
    if (!at) throw EInOutError(WriteFailureCode(out_.Error()));
    return at;
  }
  void Wrote(size_t count) {
    out_.Take(count * sizeof(T));
    written_ += static_cast<int64_t>(count);
  }
  int64_t Written() const { return written_; }
  // Writes `count` records at record index `index`, straight to the file,
  // from any thread (see TOutputFile::WriteAt); Written() does not count
  // them.
  void WriteAt(int64_t index, const unsigned char* records, size_t count) const {
    WriteBytesAt(static_cast<uint64_t>(index) * sizeof(T), records, count * sizeof(T));
  }
  // The same for n bytes at byte `offset`, which need not be whole records.
  void WriteBytesAt(uint64_t offset, const unsigned char* bytes, size_t n) const {
    if (int code = out_.WriteAt(offset, bytes, n)) throw EInOutError(WriteFailureCode(code));
  }
  // Writes `count` records at record index `index` through the file's
  // buffer, which gathers pieces that follow each other into one write
  // (see TOutputFile::ReserveAt): for small pieces at indexes that grow,
  // from one thread at a time, beside pieces written with WriteAt
  // elsewhere. Written() does not count them.
  void WriteBufferedAt(int64_t index, const unsigned char* records, size_t count) {
    WriteBytesBufferedAt(static_cast<uint64_t>(index) * sizeof(T), records, count * sizeof(T));
  }
  // The same for n bytes at byte `offset` (at most TOutputFile::kBlockSize).
  void WriteBytesBufferedAt(uint64_t offset, const unsigned char* bytes, size_t n) {
    if (n == 0) return;
    unsigned char* at = out_.ReserveAt(offset, n);
    if (!at) throw EInOutError(WriteFailureCode(out_.Error()));
    std::memcpy(at, bytes, n);
  }
  void Write(T record) {
    unsigned char* at = out_.Reserve(sizeof(T));
    if (!at) throw EInOutError(WriteFailureCode(out_.Error()));
    // Word by word: a record of 32-bit fields, just built, is read back in
    // the units it was stored in (one wider read of narrower stores stalls
    // the processor, and this loop runs once a pixel on noisy pictures).
    if constexpr (sizeof(T) % 4 == 0) {
      const auto* from = reinterpret_cast<const unsigned char*>(&record);
      for (size_t i = 0; i < sizeof(T); i += 4) {
        uint32_t word;
        std::memcpy(&word, from + i, 4);
        std::memcpy(at + i, &word, 4);
      }
    } else {
      std::memcpy(at, &record, sizeof(T));
    }
    ++written_;
  }
  // Finishes the file: it is put in place of its target here.
  void Close() {
    if (int code = out_.Commit()) throw EInOutError(WriteFailureCode(code));
  }

 private:
  // A write that stops for lack of space is "Disk full"; other failures
  // keep the system's code.
  static int WriteFailureCode(int code) { return IsDiskFullError(code) ? kErrorDiskFull : code; }

  TOutputFile out_;
  int64_t written_ = 0;
};
