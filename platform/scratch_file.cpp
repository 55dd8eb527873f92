// A nameless file of the program's own (see scratch_file.h).
#include "platform/scratch_file.h"

#include <algorithm>
#include <cstring>

#include "platform/file_io.h"
#include "platform/tuning.h"
#include "platform/winapi/winapi.h"

TScratchFile::TScratchFile() = default;
TScratchFile::~TScratchFile() { Close(); }

int TScratchFile::Create() {
  Close();
  if (int code = file_io::CreateScratch(handle_)) return code;
  // Placed at the offset within a page of the file position it goes to
  // (memory.h).
  if (!buffer_) buffer_ = NewBuffer(PlacedBytes(tuning::kFileBlockBytes));
  buffer_offset_ = 0;
  used_ = 0;
  size_ = 0;
  error_ = 0;
  return 0;
}

int TScratchFile::WriteAt(uint64_t offset, const void* data, size_t n) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (n > 0 && error_ == 0) {
    if (offset < buffer_offset_ + used_) return error_ = ERROR_INVALID_PARAMETER;  // writes go forward only
    // A gap that fits the buffer is filled with zeros there; a larger one
    // is left to the file, where it reads as zeros too: the buffer is
    // written out first (which sets error_ when that fails).
    const bool gap_beyond_buffer = used_ > 0 && offset - (buffer_offset_ + used_) >= tuning::kFileBlockBytes - used_;
    if (gap_beyond_buffer && Flush() != 0) break;
    if (used_ == 0) buffer_offset_ = offset;
    const size_t gap = static_cast<size_t>(offset - (buffer_offset_ + used_));
    unsigned char* const start = PlacedAt(buffer_.get(), buffer_offset_);
    std::memset(start + used_, 0, gap);
    used_ += gap;
    const size_t take = std::min(n, tuning::kFileBlockBytes - used_);
    std::memcpy(start + used_, in, take);
    used_ += take;
    offset += take;
    in += take;
    n -= take;
    if (used_ == tuning::kFileBlockBytes) Flush();
  }
  return error_;
}

int TScratchFile::Flush() {
  if (error_ == 0 && used_ > 0) {
    const unsigned char* const start = PlacedAt(buffer_.get(), buffer_offset_);
    file_io::Watch(true, start, buffer_offset_, used_);
    error_ = file_io::WriteAllAt(handle_, buffer_offset_, start, used_);
    size_ = std::max(size_, buffer_offset_ + used_);
  }
  buffer_offset_ += used_;
  used_ = 0;
  return error_;
}

int TScratchFile::ReadAt(uint64_t offset, void* data, size_t n) {
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < n && error_ == 0 && offset + done < size_) {
    int64_t got = file_io::ReadAt(handle_, offset + done, out + done, n - done, error_);
    file_io::Watch(false, out + done, offset + done, static_cast<size_t>(std::max<int64_t>(got, 0)));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  std::memset(out + done, 0, n - done);
  return error_;
}

void TScratchFile::Close() {
  file_io::Close(handle_);
  used_ = 0;
}
