// A file opened for reading, and its read-ahead (see input_file.h).
#include "platform/input_file.h"

#include <algorithm>

#include "platform/file_io.h"
#include "platform/job_thread.h"
#include "platform/tuning.h"

// Serves sequential reads of a file through one buffer, and block reads at given offsets through
// two buffers that swap roles on each call. TReadAhead::Read hands its caller one buffer while a
// job fills the other by way of TInputFile::ReadAt, which leaves the sequential buffer and its
// pointers alone. The job and the caller share the ahead_ fields without a lock, so each call
// first waits for the job before. The file must outlive the reader, which keeps only a reference
// to it.
class TReadAhead::Reader {
 public:
  Reader(TInputFile& file, size_t block_bytes, size_t slack) : file_(file), block_bytes_(block_bytes) {
    for (auto& buffer : buffers_) buffer = NewBuffer(PlacedBytes(block_bytes + slack));
  }

  size_t Read(uint64_t offset, size_t n, const unsigned char*& data, int& error, uint64_t next_offset, size_t next_n) {
    n = std::min(n, block_bytes_);
    // The job writes the ahead_ fields and the other buffer, so neither may be touched before it
    // has ended.
    thread_.Wait();
    // The buffer the caller had is free again; the other one holds what was
    // read ahead, if anything.
    current_ = 1 - current_;
    size_t got;
    // The size must match as well as the offset. Both sizes are cut to block_bytes_, so an
    // oversized request announced and then made still matches. On a wrong guess the block read
    // ahead is overwritten.
    if (has_ahead_ && ahead_offset_ == offset && ahead_size_ == n) {
      got = ahead_got_;
      error = ahead_error_;
    } else {
      got = file_.ReadAt(offset, PlacedAt(buffers_[current_].get(), offset), n, error);
    }
    // A block read ahead serves one call at most: its buffer now goes to the caller, and with
    // next_n 0 no job would replace the old result.
    has_ahead_ = false;
    data = PlacedAt(buffers_[current_].get(), offset);
    if (next_n > 0) {
      ahead_offset_ = next_offset;
      ahead_size_ = std::min(next_n, block_bytes_);
      unsigned char* target = PlacedAt(buffers_[1 - current_].get(), next_offset);
      thread_.Start([this, target] {
        ahead_got_ = file_.ReadAt(ahead_offset_, target, ahead_size_, ahead_error_);
        has_ahead_ = true;
      });
    }
    return got;
  }

 private:
  TInputFile& file_;
  const size_t block_bytes_;
  TBuffer buffers_[2];
  int current_ = 1;  // the buffer the caller has
  uint64_t ahead_offset_ = 0;
  size_t ahead_size_ = 0;
  size_t ahead_got_ = 0;
  int ahead_error_ = 0;
  bool has_ahead_ = false;
  TJobThread thread_;  // last: it goes first, so no job outlives the rest
};

TReadAhead::TReadAhead(TInputFile& file, size_t block_bytes, size_t slack)
    : reader_(std::make_unique<Reader>(file, block_bytes, slack)) {}
// Defined here because unique_ptr needs the complete Reader to delete it.
TReadAhead::~TReadAhead() = default;

size_t TReadAhead::Read(uint64_t offset, size_t n, const unsigned char*& data, int& error, uint64_t next_offset,
                        size_t next_n) {
  return reader_->Read(offset, n, data, error, next_offset, next_n);
}

TInputFile::TInputFile() = default;
TInputFile::~TInputFile() { Close(); }

int TInputFile::Open(const std::string& path, bool deny_write) {
  Close();
  if (int code = file_io::OpenForReading(path, deny_write, handle_, size_)) return code;
  if (!buffer_) buffer_ = NewBuffer(PlacedBytes(tuning::kInputBufferBytes));
  // Three equal pointers mean an empty buffer, so the first read of any bytes goes to ReadSlow.
  start_ = pos_ = end_ = buffer_.get();
  file_pos_ = 0;
  error_ = 0;
  return 0;
}

size_t TInputFile::ReadSlow(void* data, size_t n) {
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < n) {
    size_t available = static_cast<size_t>(end_ - pos_);
    if (available == 0) {
      if (handle_ == file_io::kNoHandle) break;
      // Large reads go straight to the caller; small ones refill the buffer.
      size_t want = n - done;
      // Decided by what is still missing, not by n: with 10 bytes buffered and a request of the
      // buffer size plus 4, those 10 are copied first, and the remaining size minus 6 refills the
      // buffer.
      bool direct = want >= tuning::kInputBufferBytes;
      unsigned char* target = direct ? out + done : PlacedAt(buffer_.get(), file_pos_);
      int64_t got = file_io::Read(handle_, target, direct ? want : tuning::kInputBufferBytes, error_);
      // A negative result counts as 0 here, as the cast would turn it into a huge size.
      file_io::Watch(false, target, file_pos_, static_cast<size_t>(std::max<int64_t>(got, 0)));
      if (got <= 0) break;
      file_pos_ += static_cast<uint64_t>(got);
      if (direct) {
        done += static_cast<size_t>(got);
      } else {
        start_ = pos_ = target;
        end_ = pos_ + got;
      }
      continue;
    }
    size_t take = std::min(available, n - done);
    std::memcpy(out + done, pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

void TInputFile::Seek(uint64_t position) {
  // Within the buffer: just move in it.
  uint64_t buffer_start = file_pos_ - static_cast<uint64_t>(end_ - start_);
  if (handle_ != file_io::kNoHandle && position >= buffer_start && position <= file_pos_) {
    pos_ = start_ + (position - buffer_start);
    return;
  }
  if (handle_ != file_io::kNoHandle) {
    if (int code = file_io::Seek(handle_, position)) error_ = code;
  }
  file_pos_ = position;
  // Drops the buffered bytes, so that the next read refills from the new position.
  start_ = pos_ = end_ = buffer_.get();
}

size_t TInputFile::ReadAt(uint64_t offset, void* data, size_t n, int& error) const {
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  error = 0;
  // One system read may return less than asked, so it goes on until n bytes, the end or an error.
  // Without an open file it returns 0 bytes and error 0.
  while (done < n && handle_ != file_io::kNoHandle) {
    int64_t got = file_io::ReadAt(handle_, offset + done, out + done, n - done, error);
    file_io::Watch(false, out + done, offset + done, static_cast<size_t>(std::max<int64_t>(got, 0)));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

void TInputFile::Close() { file_io::Close(handle_); }
