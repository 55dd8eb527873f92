// A new file that takes the place of its target only when it is complete
// (TOutputFile): the data goes into a temporary file in the target's
// folder, and Commit puts it in place in one step. Destroying it without a
// Commit removes the temporary file, so a failure never leaves a partial
// target behind, and the earlier target stays as it was. Nor does a run
// that is killed: on Linux the temporary file has no name until it is
// complete (or, where the file system cannot do that, its name is removed
// when a signal ends the program); on Windows it is marked for deletion
// until it is put in place. The system's side is in
// platform/linux/output_file_linux.cpp and platform/win32/output_file_win32.cpp.
//
// Functions that can fail return a system error code (0 for success).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/memory.h"
#include "platform/tuning.h"

class TOutputFile {
 public:
  TOutputFile();
  ~TOutputFile();  // discards an uncommitted file
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  // Starts a new file that will replace `target`. Refuses a target that is
  // read-only, a folder, or (on Windows) hidden or system: ERROR_ACCESS_DENIED.
  int Create(const std::string& target);
  // Room for up to n bytes at the end of the file (n at most kBlockSize),
  // of which the caller fills some and then takes them with Take; null when
  // the file cannot be written (see Error()). Lets a loop that does not know
  // ahead how much it writes put its bytes straight into the buffer.
  unsigned char* Room(size_t n) {
    if (n <= static_cast<size_t>(end_ - pos_)) return pos_;
    unsigned char* at = ReserveSlow(n);
    if (at) pos_ = at;  // reserved, but not taken yet
    return at;
  }
  void Take(size_t n) { pos_ += n; }
  // Room for the next n bytes (n at most kBlockSize), to be filled in by the
  // caller; null when the file cannot be written (see Error()). Lets small
  // records go straight into the buffer.
  unsigned char* Reserve(size_t n) {
    if (n <= static_cast<size_t>(end_ - pos_)) {
      unsigned char* at = pos_;
      pos_ += n;
      return at;
    }
    return ReserveSlow(n);
  }
  // The most that Reserve and ReserveAt hand out at once.
  static constexpr size_t kBlockSize = tuning::kFileBlockBytes;
  // Room for the n bytes at `offset` (n at most kBlockSize), for files
  // written out of order, such as a bottom-up BMP written top row first;
  // null when the file cannot be written (see Error()). Blocks that follow
  // each other share the buffer; a jump writes out what the buffer holds
  // (on the write-behind thread) and starts it again at the new offset.
  // Reserve and Room go on from the end of the last block.
  unsigned char* ReserveAt(uint64_t offset, size_t n) {
    if (offset == buffer_offset_ + static_cast<uint64_t>(pos_ - start_) && n <= static_cast<size_t>(end_ - pos_)) {
      unsigned char* at = pos_;
      pos_ += n;
      return at;
    }
    return ReserveAtSlow(offset, n);
  }
  // Writes n bytes at `offset` straight to the file, past the buffer, from
  // any thread, several at once, for files made in parallel; what the
  // buffer holds must lie elsewhere. Returns 0 or an error code.
  int WriteAt(uint64_t offset, const void* data, size_t n) const;
  // Writes out everything and puts the file in place of the target.
  // When an earlier target is replaced, the new data reaches the disk first,
  // so that a crash leaves either the old file or the new one.
  int Commit();
  int Error() const { return error_; }
  // Makes sure, before anything large is written, that the file system has
  // room for a file of `bytes`: on Linux the space is taken for the file at
  // once (fallocate), or where the file system cannot do that its free
  // space is checked; on Windows the free space of the target's drive is.
  // Returns 0, or ERROR_DISK_FULL when there is not room enough (where the
  // room is not known, 0: the writes then tell). Only after Create, before
  // anything is written.
  //
  // A file whose size is not known ahead (a KVD file) has its room taken as
  // it grows instead, on Linux: ahead of the writes by as much again as
  // they have taken (1 to 64 MiB), since writing into room taken is faster
  // than writing into room the writes take (a quarter, on ext4). What lies
  // past the end is given back before the file is put in place. Taking room
  // ahead never fails a write: where the system refuses it, the writes go
  // on without, and tell of a full disk themselves.
  int EnsureRoom(uint64_t bytes);
  // Removes the temporary file, if any.
  void Discard();

 private:
  unsigned char* ReserveSlow(size_t n);
  unsigned char* ReserveAtSlow(uint64_t offset, size_t n);
  void MakeBuffer();
  void PlaceBuffer();
  bool Flush();
  // The system's side, one version a platform: make the temporary file for
  // the target named by target_, folder_ and name_ (setting handle_, temp_,
  // replacing_ and what the new file keeps of the target), put the written
  // file in place, or close and remove it.
  int CreateTemporary();
  int PutInPlace();
  void RemoveTemporary();
  // The room ahead: taken before a write that ends at `end` goes past it;
  // the system's side takes [from, to) (false where it cannot), and gives
  // back what lies past the file's end.
  void RoomFor(uint64_t end) const;
  bool TakeRoom(uint64_t from, uint64_t to) const;
  void GiveBackRoom();

  intptr_t handle_ = -1;
  // Full buffers are written by a thread of their own while the next one
  // fills (see output_file.cpp).
  class WriteBehind;
  std::unique_ptr<WriteBehind> write_behind_;
  TBuffer spare_;
  // The target as given, split once into its folder ("" for the current
  // one) and its file name.
  std::string target_;
  std::string folder_;
  std::string name_;
  std::string temp_;  // the temporary file's path, while it has one
  bool replacing_ = false;
  // What only one platform's side keeps of the file it makes (defined in
  // output_file_linux.cpp and output_file_win32.cpp).
  struct TSystemSide;
  struct TSystemSideFree {
    void operator()(TSystemSide* side) const;
  };
  std::unique_ptr<TSystemSide, TSystemSideFree> system_;
  TBuffer buffer_;              // and spare_: room for a block placed at any file position
  uint64_t buffer_offset_ = 0;  // file offset of the buffer's first byte
  // The buffer's first byte: at the offset within a page of buffer_offset_,
  // so that its copy into the file is never one of the slow ones (memory.h).
  unsigned char* start_ = nullptr;
  unsigned char* pos_ = nullptr;
  unsigned char* end_ = nullptr;
  int error_ = 0;
  // The bytes from the file's start that have room taken on the disk, and
  // whether more may be taken (not where the system refused it once).
  mutable std::atomic<uint64_t> room_{0};
  mutable std::atomic<bool> room_grows_{true};
  mutable std::mutex room_mutex_;
};
