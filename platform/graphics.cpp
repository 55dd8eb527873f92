// The platform bitmap (graphics.h): its pixels in memory or from a source,
// readers at any position, and scans in order. Its BMP files are read in
// bmp/bmp_read.cpp and written in bmp/bmp_write.cpp.
#include "platform/graphics.h"

#include <algorithm>
#include <cstring>

#include "platform/block_work.h"
#include "platform/sysutils.h"
#include "platform/tuning.h"
#include "platform/winapi/winapi.h"

// Keeps a picture's pixels in memory or behind a source, and serves both through the same readers
// and scans. Access to single pixels turns a source into memory and drops it. Reading at any
// position goes through a pass of readers, checked at its end; where the pass cannot be made or
// its check fails, the picture is read in order instead.
TColor SystemColor(int index) { return static_cast<TColor>(GetSysColor(index)) & 0x00FFFFFF; }

TBitmap::~TBitmap() = default;

void TBitmap::SetSize(int width, int height) {
  if (!BitmapSizeAllowed(width, height)) {
    throw EInvalidGraphic(Format("Picture size %d x %d is not supported", width, height));
  }
  source_.reset();
  // After SetSource the size may match with no buffer there, hence the test of pixels_; an empty
  // picture needs none.
  if (width == width_ && height == height_ && (pixels_ || PixelCount() == 0)) return;
  size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  size_t bytes = count * sizeof(TColor);
  // Freed before the new buffer is asked for, so the two are not held together.
  pixels_.reset();
  TColor* pixels = count ? static_cast<TColor*>(AllocateZeroedMemory(bytes)) : nullptr;
  if (count && !pixels) throw EOutOfMemory("Out of memory");
  pixels_ = std::unique_ptr<TColor, TPixelsDeleter>(pixels, TPixelsDeleter{bytes});
  width_ = width;
  height_ = height;
}

void TBitmap::SetSource(int width, int height, std::unique_ptr<TPixelSource> source) {
  if (width < 0 || height < 0) {
    throw EInvalidGraphic(Format("Picture size %d x %d is not supported", width, height));
  }
  pixels_.reset();
  width_ = width;
  height_ = height;
  source_ = std::move(source);
}

void TBitmap::ReadIntoMemory() const {
  if (!BitmapSizeAllowed(width_, height_)) {
    throw EInvalidGraphic(Format("Picture size %d x %d is too large to hold in memory", width_, height_));
  }
  // Filled in a bitmap of its own: if the source fails halfway, this one is still backed by its
  // source.
  TBitmap picture;
  picture.SetSize(width_, height_);
  if (picture.PixelCount()) {
    source_->Rewind();
    source_->Read(picture.pixels_.get(), picture.PixelCount());
  }
  pixels_ = std::move(picture.pixels_);
  source_.reset();
}

void TBitmap::Swap(TBitmap& other) {
  std::swap(width_, other.width_);
  std::swap(height_, other.height_);
  pixels_.swap(other.pixels_);
  source_.swap(other.source_);
}

namespace {

class MemoryReader : public TPixelReader {
 public:
  explicit MemoryReader(const TColor* pixels) : pixels_(pixels) {}
  void ReadAt(uint64_t first, size_t count, TColor* pixels) override {
    std::memcpy(pixels, pixels_ + first, count * sizeof(TColor));
  }

 private:
  const TColor* pixels_;
};

}  // namespace

std::unique_ptr<TPixelReader> TBitmap::NewReader() const {
  if (source_) return source_->NewReader();
  return std::make_unique<MemoryReader>(pixels_.get());
}

void TBitmap::ReadAnywhereOrInOrder(const std::function<void(TReadPass& pass)>& anywhere,
                                    const std::function<void(bool again)>& in_order) const {
  bool made = true;
  try {
    TReadPass pass(*this, static_cast<size_t>(TBlockWork::Workers()));
    if (pass.Readable()) {
      anywhere(pass);
      if (pass.End()) return;
    } else {
      made = false;
    }
  } catch (...) {
    // Pixels in memory, or a source that vouches for its readers, would fail in order as well, so
    // the failure stands. Otherwise reading in order decides.
    if (!source_ || source_->ReadAnywhereAsInOrder()) throw;
  }
  in_order(made);
}

TReadPass::TReadPass(const TBitmap& bitmap, size_t readers) : bitmap_(bitmap) {
  if (bitmap.source_) bitmap.source_->StartReadAnywhere();
  readers_.reserve(readers);
  for (size_t i = 0; i < readers; ++i) {
    std::unique_ptr<TPixelReader> reader = bitmap.NewReader();
    if (!reader) {
      // One missing reader empties the list, which is what Readable() looks at.
      readers_.clear();
      return;
    }
    readers_.push_back(std::move(reader));
  }
}

TReadPass::~TReadPass() = default;

void TReadPass::GiveEach(size_t bytes) {
  // Rounds up to whole pages: with pages of 4096 bytes, 5000 becomes 8192.
  memory_bytes_ = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
  memory_ = NewBuffer(readers_.size() * memory_bytes_);
}

void TReadPass::Run(
    TBlockWork& work, uint64_t blocks,
    const std::function<void(TPixelReader& reader, unsigned char* memory, uint64_t block)>& block_work) const {
  work.Run(blocks, [&](int w, uint64_t block) {
    // Each worker number belongs to one thread, so its reader and memory need no lock. There must
    // be at least as many readers as workers.
    const size_t i = static_cast<size_t>(w);
    block_work(*readers_[i], Memory(i), block);
  });
}

bool TReadPass::End() {
  for (const std::unique_ptr<TPixelReader>& reader : readers_) reader->EndPass();
  return AsInOrder();
}

bool TReadPass::AsInOrder() const { return !bitmap_.source_ || bitmap_.source_->ReadAnywhereAsInOrder(); }

TBitmapScan::TBitmapScan(const TBitmap& bitmap) : bitmap_(bitmap), total_(bitmap.PixelTotal()) {
  if (bitmap.source_) {
    bitmap.source_->Rewind();
    buffer_.reset(new TColor[tuning::kScanPixels]);
  }
}

// Ten pixels taken with `most` 4 come as 4, 4, 2 and then 0. Pixels in memory are handed out in
// place, without a copy; those of a source pass through one buffer that the next call overwrites,
// so its size limits the count too.
const TColor* TBitmapScan::Next(size_t most, size_t& count) {
  const uint64_t left = total_ - done_;
  if (!bitmap_.source_) {
    count = static_cast<size_t>(std::min<uint64_t>(left, most));
    const TColor* at = bitmap_.pixels_.get() + done_;
    done_ += count;
    return at;
  }
  count = static_cast<size_t>(std::min<uint64_t>({left, most, tuning::kScanPixels}));
  if (count) bitmap_.source_->Read(buffer_.get(), count);
  done_ += count;
  return buffer_.get();
}
