// Files: existence, names, the running executable, and the two kinds of
// open file the programs use.
//
//   TInputFile   a file opened for reading, with a read buffer.
//   TOutputFile  a new file that takes the place of its target only when it
//                is complete: the data goes into a temporary file in the
//                target's folder, and Commit puts it in place in one step.
//                Destroying it without a Commit removes the temporary file,
//                so a failure never leaves a partial target behind, and the
//                earlier target stays as it was. Nor does a run that is
//                killed: on Linux the temporary file has no name until it is
//                complete (or, where the file system cannot do that, its
//                name is removed when a signal ends the program); on Windows
//                it is marked for deletion until it is put in place.
//   TScratchFile a nameless file of the program's own, for data too large
//                to hold in memory; it goes when it is closed.
//   TRecordFile  a file of fixed-size records on top of the first two.
//
// Functions that can fail return a system error code (0 for success):
// the Windows codes, which the Linux side maps its errno values to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sysutils.h"

#ifdef _WIN32
constexpr bool kOnWindows = true;
constexpr char kPathDelim = '\\';
// What follows a program's name in its file name: "KVD.exe" on Windows is
// the file "KVD" on Linux.
inline constexpr char kExeExtension[] = ".exe";
#else
constexpr bool kOnWindows = false;
constexpr char kPathDelim = '/';
inline constexpr char kExeExtension[] = "";
#endif

// True only for an existing file; a folder of that name does not count.
bool FileExists(const std::string& path);

// True for an existing regular file, one that can be read to its end
// without waiting: on Linux a FIFO, a device or a socket is not one. The
// file is opened without blocking and the opened file is examined, so a
// FIFO never stalls the program; a file that cannot be opened is judged by
// its name.
bool RegularFileExists(const std::string& path);

// A file name as shown to the user in a question or a failure report: on
// Linux, where it reaches a terminal, control bytes (below 0x20, 0x7F and
// the C1 controls, raw or encoded in UTF-8) show as \xHH so that a name
// cannot drive the terminal; valid UTF-8 stays as it is. On Windows, whose
// file names hold no control characters, the name is returned unchanged.
std::string FileNameForDisplay(const std::string& path);

// The escaping of FileNameForDisplay on Linux, for any text.
std::string EscapeControlBytes(const std::string& text);

// Replaces the extension of the last path component, or appends one.
// "a/b.c/face" + ".kvd" -> "a/b.c/face.kvd"; "face.tar.bmp" -> "face.tar.kvd".
std::string ChangeFileExt(const std::string& path, const std::string& ext);

// The folder part of a path, without its trailing separator unless the
// folder is a root ("/" on Linux, "C:\" on Windows).
std::string ExtractFileDir(const std::string& path);

// The part of a path after its last separator.
std::string ExtractFileName(const std::string& path);

// The absolute form of a path (no links resolved).
std::string ExpandFileName(const std::string& path);

// Full path of the running executable.
std::string ExecutablePath();

// The system's error code of the last failed call.
int LastSystemError();

// The folder of the user's own where the open mode keeps the pictures it
// hands to the viewer: on Windows "KVD Rovurodir" in the user's temporary
// folder, on Linux "kvd" in $XDG_CACHE_HOME (by default ~/.cache). Never the
// program's folder, which the user may not be able to write.
std::string UserPictureFolder();

// Makes sure that the folder is there and is the user's: creates it (with
// its parents; on Linux mode 700) when it is missing, and refuses (code 5)
// one that is a link or not a folder, or on Linux one that another user
// owns. Returns 0 or an error code.
int PrepareUserPictureFolder(const std::string& folder);

// True when the folder is there, a real folder (no link) and the user's.
bool IsUserPictureFolder(const std::string& folder);

// Creates a new, empty folder with a unique name inside `parent`, only for
// the user (mode 700 on Linux). Returns 0 or an error code.
int CreateUniqueFolder(const std::string& parent, std::string& folder);

// Removes the folders inside `parent` (with the files in them) that were
// last changed more than `max_age_seconds` ago, and such files directly in
// it. Links are removed, never followed. On Windows a file that cannot be
// deleted (a viewer still has it open) stays, and so does its folder.
void RemoveOldEntries(const std::string& parent, int64_t max_age_seconds);

// Memory for file data that is filled and refilled many times over: its
// pages are made present when it is allocated, in one call, instead of
// faulting in one page at a time as it is first filled. Freed by TBuffer.
struct TBufferFree {
  size_t bytes = 0;
  void operator()(unsigned char* memory) const;
};
using TBuffer = std::unique_ptr<unsigned char[], TBufferFree>;
// Throws std::bad_alloc when there is not enough memory.
TBuffer NewBuffer(size_t bytes);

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
  uint64_t Position() const { return file_pos_ - static_cast<uint64_t>(end_ - pos_); }
  uint64_t Size() const { return size_; }
  int Error() const { return error_; }
  void Close();

 private:
  size_t ReadSlow(void* data, size_t n);

  intptr_t handle_ = -1;
  TBuffer buffer_;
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

class TOutputFile {
 public:
  TOutputFile();
  ~TOutputFile();  // discards an uncommitted file
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  // Starts a new file that will replace `target`. Refuses a target that is
  // read-only, a folder, or (on Windows) hidden or system: ERROR_ACCESS_DENIED.
  int Create(const std::string& target);
  // Appends n bytes. False when the data could not be written (see Error()).
  bool Write(const void* data, size_t n) {
    if (n <= static_cast<size_t>(end_ - pos_)) {
      std::memcpy(pos_, data, n);
      pos_ += n;
      return true;
    }
    return WriteSlow(data, n);
  }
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
  // Room for the next n bytes (n at most 64 KiB), to be filled in by the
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
  static constexpr size_t kBlockSize = size_t{1} << 20;
  // Room for the n bytes at `offset` (n at most kBlockSize), for files
  // written out of order, such as a bottom-up BMP written top row first;
  // null when the file cannot be written (see Error()). Blocks that follow
  // each other share the buffer; a jump writes out what the buffer holds
  // (on the write-behind thread) and starts it again at the new offset.
  // Write and Reserve go on from the end of the last block.
  unsigned char* ReserveAt(uint64_t offset, size_t n) {
    if (offset == buffer_offset_ + static_cast<uint64_t>(pos_ - buffer_.get()) &&
        n <= static_cast<size_t>(end_ - pos_)) {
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
  // Removes the temporary file, if any.
  void Discard();

 private:
  bool WriteSlow(const void* data, size_t n);
  unsigned char* ReserveSlow(size_t n);
  unsigned char* ReserveAtSlow(uint64_t offset, size_t n);
  bool Flush();
  // The system's side, one version a platform: make the temporary file
  // (setting handle_, temp_, replacing_ and what the new file keeps of the
  // target), put the written file in place, or close and remove it.
  int CreateTemporary(const std::string& target);
  int PutInPlace();
  void RemoveTemporary();

  intptr_t handle_ = -1;
  // Full buffers are written by a thread of their own while the next one
  // fills (see files.cpp).
  class WriteBehind;
  std::unique_ptr<WriteBehind> write_behind_;
  TBuffer spare_;
  std::string target_;
  std::string temp_;  // the temporary file's name, while it has one
  // Linux: the target's folder, open while the file is written, and the
  // entry that lets a signal handler remove a named temporary file.
  intptr_t folder_ = -1;
  int signal_slot_ = -1;
  bool replacing_ = false;
  uint32_t target_mode_ = 0;
  TBuffer buffer_;
  uint64_t buffer_offset_ = 0;  // file offset of the buffer's first byte
  unsigned char* pos_ = nullptr;
  unsigned char* end_ = nullptr;
  int error_ = 0;
};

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

// Work cut into numbered blocks, done by this thread and helper threads of
// its own, as many in all as the machine runs at once (at most 4): each
// takes the next block that nobody has taken. Helper threads never take the
// signals that end the program.
//
//   TBlockWork work;
//   work.Run(blocks, [&](int worker, uint64_t block) {
//     ... make the block's output in the worker's own buffers ...
//     work.InOrder(block, [&] { ... what must go block after block ... });
//     ... write it out ...
//   });
class TBlockWork {
 public:
  // Threads that Run uses, this one included.
  static int Workers();
  // Runs work(worker, block) for every block from 0 to count - 1, worker
  // being 0 to Workers() - 1. The first exception stops the rest: blocks
  // not yet started are not started, and it is raised here once every
  // worker has stopped (that of the lowest block, when several fail).
  void Run(uint64_t count, const std::function<void(int worker, uint64_t block)>& work);
  // Within a block's work: runs `step` once the steps of all earlier blocks
  // have run. Every block calls it once, or none does.
  void InOrder(uint64_t block, const std::function<void()>& step);

 private:
  std::atomic<uint64_t> next_{0};  // the next block to take
  std::atomic<uint64_t> turn_{0};  // the block whose step runs next
  std::atomic<bool> failed_{false};
  uint64_t count_ = 0;
  std::mutex mutex_;  // guards what follows, and waits for a turn
  std::condition_variable changed_;
  uint64_t failed_block_ = 0;
  std::exception_ptr failure_;
};

// A file of fixed-size records of type T, addressed by record index.
// Failures raise EInOutError: the system's code when opening fails,
// "Read beyond end of file" for a short read, "Disk full" for a short write.
template <typename T>
class TRecordFile {
 public:
  // Opens an existing file for reading.
  void Reset(const std::string& path) {
    if (int code = in_.Open(path)) throw EInOutError(code);
    reading_ = true;
  }
  // Starts a new file in place of `path` (see TOutputFile).
  void Rewrite(const std::string& path) {
    if (int code = out_.Create(path)) throw EInOutError(code);
    reading_ = false;
    written_ = 0;
  }
  void Seek(int64_t index) {
    if (reading_) {
      uint64_t position = static_cast<uint64_t>(index) * sizeof(T);
      if (position != in_.Position()) in_.Seek(position);
    } else if (index != written_) {
      // Records are written in order; a gap or a step back is not needed
      // by any caller and is refused rather than silently mis-placed.
      throw EInOutError(kErrorDiskFull);
    }
  }
  void Read(T& record) {
    if (in_.Read(&record, sizeof(T)) != sizeof(T)) throw EInOutError(kErrorReadBeyondEnd);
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
    if (int code = out_.WriteAt(static_cast<uint64_t>(index) * sizeof(T), records, count * sizeof(T))) {
      throw EInOutError(WriteFailureCode(code));
    }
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
  // Finishes the file: a new file is put in place of its target here.
  void Close() {
    if (reading_) {
      in_.Close();
    } else if (int code = out_.Commit()) {
      throw EInOutError(WriteFailureCode(code));
    }
  }
  uint64_t FileSize() const { return in_.Size(); }

 private:
  static int WriteFailureCode(int code);

  TInputFile in_;
  TOutputFile out_;
  bool reading_ = true;
  int64_t written_ = 0;
};

// A write that stops for lack of space is "Disk full"; other failures keep
// the system's code.
bool IsDiskFullError(int code);

template <typename T>
int TRecordFile<T>::WriteFailureCode(int code) {
  return IsDiskFullError(code) ? kErrorDiskFull : code;
}
