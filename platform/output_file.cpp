// A new file that takes the place of its target only when it is complete
// (see output_file.h): its buffers and their write-behind, on both
// platforms.
#include "platform/output_file.h"

#include <algorithm>

#include "platform/file_io.h"
#include "platform/file_names.h"
#include "platform/job_thread.h"
#include "platform/winapi/winapi.h"

// Writes one buffer at a time on a thread of its own, so that copying the
// data into the system overlaps with making the next buffer. The first
// failure sticks: later buffers are not written.
class TOutputFile::WriteBehind {
 public:
  explicit WriteBehind(intptr_t handle) : handle_(handle) {}

  // Waits for the buffer before, then starts on this one, which goes to
  // `offset` in the file. Returns the error of an earlier write, and then
  // does not take the buffer.
  int Submit(const unsigned char* data, size_t n, uint64_t offset) {
    thread_.Wait();
    if (error_) return error_;
    thread_.Start([this, data, n, offset] {
      file_io::Watch(true, data, offset, n);
      error_ = file_io::WriteAllAt(handle_, offset, data, n);
    });
    return 0;
  }

  // Waits until every buffer taken is written; the first error, or 0.
  int Finish() {
    thread_.Wait();
    return error_;
  }

 private:
  intptr_t handle_;
  int error_ = 0;
  TJobThread thread_;
};

TOutputFile::TOutputFile() = default;
TOutputFile::~TOutputFile() { Discard(); }

int TOutputFile::Create(const std::string& target) {
  Discard();
  error_ = 0;
  replacing_ = false;
  room_ = 0;
  room_grows_ = true;
  target_ = target;
  folder_ = ExtractFileDir(target);
  name_ = ExtractFileName(target);
  if (name_.empty()) return ERROR_PATH_NOT_FOUND;
  if (int code = CreateTemporary()) return code;
  // The buffer comes with the first bytes written through it: a file made
  // in parallel with WriteAt needs none.
  buffer_offset_ = 0;
  start_ = pos_ = end_ = nullptr;
  if (buffer_) PlaceBuffer();
  return 0;
}

void TOutputFile::MakeBuffer() {
  buffer_ = NewBuffer(PlacedBytes(kBlockSize));
  PlaceBuffer();
}

void TOutputFile::PlaceBuffer() {
  start_ = pos_ = PlacedAt(buffer_.get(), buffer_offset_);
  end_ = pos_ + kBlockSize;
}

bool TOutputFile::Flush() {
  size_t n = static_cast<size_t>(pos_ - start_);
  if (n == 0) return true;
  if (!write_behind_) {
    write_behind_ = std::make_unique<WriteBehind>(handle_);
    if (!spare_) spare_ = NewBuffer(PlacedBytes(kBlockSize));
  }
  RoomFor(buffer_offset_ + n);
  if (int code = write_behind_->Submit(start_, n, buffer_offset_)) {
    error_ = code;
    return false;
  }
  buffer_offset_ += n;
  // Fill the other buffer while this one is written.
  buffer_.swap(spare_);
  PlaceBuffer();
  return true;
}

unsigned char* TOutputFile::ReserveSlow(size_t n) {
  if (handle_ == file_io::kNoHandle || error_ != 0 || n > kBlockSize) {
    if (error_ == 0) error_ = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (!buffer_) MakeBuffer();
  if (!Flush()) return nullptr;
  unsigned char* at = pos_;
  pos_ += n;
  return at;
}

unsigned char* TOutputFile::ReserveAtSlow(uint64_t offset, size_t n) {
  if (handle_ == file_io::kNoHandle || error_ != 0 || n > kBlockSize) {
    if (error_ == 0) error_ = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (!buffer_) MakeBuffer();
  if (!Flush()) return nullptr;
  buffer_offset_ = offset;
  PlaceBuffer();
  unsigned char* at = pos_;
  pos_ += n;
  return at;
}

void TOutputFile::RoomFor(uint64_t end) const {
  if (end <= room_.load(std::memory_order_acquire) || !room_grows_.load(std::memory_order_relaxed)) return;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  std::lock_guard<std::mutex> lock(room_mutex_);
  const uint64_t room = room_.load(std::memory_order_relaxed);
  if (end <= room || !room_grows_) return;
  const uint64_t ahead = std::clamp(room, kMiB, 64 * kMiB);
  const uint64_t to = (std::max(end, room + ahead) + kMiB - 1) / kMiB * kMiB;
  if (!TakeRoom(room, to)) {
    room_grows_ = false;
    return;
  }
  room_.store(to, std::memory_order_release);
}

int TOutputFile::WriteAt(uint64_t offset, const void* data, size_t n) const {
  if (handle_ == file_io::kNoHandle) return ERROR_INVALID_HANDLE;
  RoomFor(offset + n);
  file_io::Watch(true, data, offset, n);
  return file_io::WriteAllAt(handle_, offset, static_cast<const unsigned char*>(data), n);
}

int TOutputFile::Commit() {
  if (handle_ == file_io::kNoHandle) return error_ ? error_ : ERROR_INVALID_HANDLE;
  int code = error_;
  // The last, partly filled buffer is written here, after the others.
  if (write_behind_) {
    int behind = write_behind_->Finish();
    write_behind_.reset();
    if (code == 0) code = behind;
  }
  if (code == 0 && pos_ != start_) code = WriteAt(buffer_offset_, start_, static_cast<size_t>(pos_ - start_));
  if (code == 0) GiveBackRoom();
  if (code == 0) code = PutInPlace();
  if (code != 0) {
    error_ = code;
    Discard();
    return code;
  }
  temp_.clear();
  start_ = pos_ = end_ = nullptr;
  return 0;
}

void TOutputFile::Discard() {
  write_behind_.reset();  // waits for a write under way
  RemoveTemporary();
  start_ = pos_ = end_ = nullptr;
}
