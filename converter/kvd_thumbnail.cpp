#include "converter/kvd_thumbnail.h"

#include <algorithm>

namespace {

// Pixels taken from the decoder at a time, when scaled.
constexpr size_t kChunkPixels = 16384;

}  // namespace

void FitThumbnail(int width, int height, int max_side, int& out_width, int& out_height) {
  out_width = std::max(width, 1);
  out_height = std::max(height, 1);
  max_side = std::max(max_side, 1);
  if (out_width <= max_side && out_height <= max_side) return;
  const uint64_t w = uint64_t(out_width);
  const uint64_t h = uint64_t(out_height);
  const uint64_t side = uint64_t(max_side);
  if (w >= h) {
    out_width = max_side;
    out_height = static_cast<int>(std::max<uint64_t>(1, (h * side + w / 2) / w));
  } else {
    out_height = max_side;
    out_width = static_cast<int>(std::max<uint64_t>(1, (w * side + h / 2) / h));
  }
}

void TScaledKvdDecoder::Feed(const void* data, size_t size) {
  decoder_.Feed(data, size);
  if (Started()) Drain();
}

void TScaledKvdDecoder::Start(int out_width, int out_height, RowSink sink) {
  const int width = decoder_.Width();
  const int height = decoder_.Height();
  out_width_ = std::clamp(out_width, 1, width);
  out_height_ = std::clamp(out_height, 1, height);
  scaled_ = out_width_ != width || out_height_ != height;
  if (scaled_) {
    sums_.assign(size_t(out_width_) * 4, 0);
    column_of_.resize(size_t(width));
    first_of_.assign(size_t(out_width_) + 1, uint32_t(width));
    for (int x = width; x-- > 0;) {
      column_of_[size_t(x)] = uint32_t(uint64_t(x) * uint64_t(out_width_) / uint64_t(width));
      first_of_[column_of_[size_t(x)]] = uint32_t(x);
    }
    chunk_.resize(static_cast<size_t>(std::min<uint64_t>(kChunkPixels, decoder_.PixelCount())));
    out_row_.resize(size_t(out_width_));
  } else {
    chunk_.resize(size_t(width));
  }
  sink_ = std::move(sink);
  Drain();
}

void TScaledKvdDecoder::Finish() {
  decoder_.Finish();
  // The last run may have been decided only now.
  if (Started()) Drain();
}

// Takes every pixel the decoder can give now.
void TScaledKvdDecoder::Drain() {
  if (!scaled_) {
    // Whole rows, each handed on once the decoder has filled it.
    for (;;) {
      row_filled_ += decoder_.Read(chunk_.data() + row_filled_, chunk_.size() - row_filled_);
      if (row_filled_ < chunk_.size()) return;
      row_filled_ = 0;
      sink_(rows_done_++, chunk_.data());
    }
  }
  for (;;) {
    const size_t n = decoder_.Read(chunk_.data(), chunk_.size());
    if (n == 0) return;
    Accumulate(chunk_.data(), n);
    if (n < chunk_.size()) return;
  }
}

// Runs of one colour are added a stretch at a time: as much of a run as
// falls into one output column at once, so that the large areas of one
// colour that KVD files hold cost little.
void TScaledKvdDecoder::Accumulate(const TColor* pixels, size_t n) {
  const int width = decoder_.Width();
  const int height = decoder_.Height();
  size_t i = 0;
  while (i < n) {
    const TColor c = pixels[i];
    // The run of c from here to the end of the row, at most.
    const size_t room = std::min(n - i, size_t(width - x_));
    size_t run = 1;
    while (run < room && pixels[i + run] == c) ++run;
    const uint64_t red = c & 0xFF;
    const uint64_t green = (c >> 8) & 0xFF;
    const uint64_t blue = (c >> 16) & 0xFF;
    const int end = x_ + static_cast<int>(run);
    for (int x = x_; x < end;) {
      const uint32_t column = column_of_[size_t(x)];
      const int next = std::min(end, int(first_of_[size_t(column) + 1]));
      const uint64_t count = uint64_t(next - x);
      uint64_t* sum = &sums_[size_t(column) * 4];
      sum[0] += red * count;
      sum[1] += green * count;
      sum[2] += blue * count;
      sum[3] += count;
      x = next;
    }
    i += run;
    x_ = end;
    if (x_ < width) continue;
    x_ = 0;
    const int out_row = OutRow(y_);
    ++y_;
    if (y_ == height || OutRow(y_) != out_row) EmitRow(out_row);
  }
}

int TScaledKvdDecoder::OutRow(int y) const {
  return int(uint64_t(y) * uint64_t(out_height_) / uint64_t(decoder_.Height()));
}

void TScaledKvdDecoder::EmitRow(int out_row) {
  for (size_t x = 0; x < size_t(out_width_); ++x) {
    uint64_t* sum = &sums_[x * 4];
    const uint64_t count = sum[3];
    TColor c = 0;
    for (int k = 0; k < 3; ++k) c |= TColor((sum[k] + count / 2) / count) << (8 * k);
    out_row_[x] = c;
    std::fill_n(sum, 4, 0);
  }
  rows_done_ = out_row + 1;
  sink_(out_row, out_row_.data());
}
