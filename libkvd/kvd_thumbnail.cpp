// The scaled decoder of kvd_thumbnail.h: a KVD file's records turned
// straight into the rows of a smaller picture, each run of one colour added
// to the output columns it covers, without the picture's own pixels.
#include "libkvd/kvd_thumbnail.h"

#include <algorithm>

namespace {

// The most pixels a picture may have here: 255 times it still fits the
// 64 bits of an output pixel's sum.
constexpr uint64_t kMaxScaledPixels = uint64_t{1} << 56;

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
  feed_.Feed(data, size);
  if (!has_header_) {
    TKvdRecord header;
    if (!feed_.Take(header)) return;
    kvd_format::CheckHeader(header);
    has_header_ = true;
    width_ = header.X;
    height_ = header.Y;
    total_ = kvd_format::PixelCount(width_, height_);
    color_ = colors_.Paint(static_cast<TColor>(header.Color));
  }
  if (Started()) TakeRecords();
}

void TScaledKvdDecoder::Start(int out_width, int out_height, RowSink sink) {
  if (total_ > kMaxScaledPixels) throw kvd_format::EKvdError(KVD_ERROR_LIMIT, width_, height_);
  out_width_ = std::clamp(out_width, 1, width_);
  out_height_ = std::clamp(out_height, 1, height_);
  scaled_ = out_width_ != width_ || out_height_ != height_;
  out_row_.assign(size_t(out_width_), 0);
  if (scaled_) {
    const auto columns = size_t(out_width_);
    first_of_.resize(columns + 1);
    // The first x with x * out_width / width >= c.
    for (size_t c = 0; c <= columns; ++c) {
      first_of_[c] = uint32_t((uint64_t(c) * uint64_t(width_) + columns - 1) / columns);
    }
    column_scale_ = double(out_width_) / double(width_);
    sums_.assign(columns * 4, 0);
    whole_.assign((columns + 1) * 4, 0);
  }
  band_end_ = FirstRowOf(1);
  sink_ = std::move(sink);
  TakeRecords();
}

void TScaledKvdDecoder::Finish() const {
  if (!Complete()) throw kvd_format::EKvdError(KVD_ERROR_TRUNCATED, width_, height_);
}

// Every record of the bytes fed, each ending the run of the colour in
// force. A record the scan never meets (outside the picture, or at a pixel
// already passed) lets that colour fill the rest; bytes after it are never
// looked at.
void TScaledKvdDecoder::TakeRecords() {
  TKvdRecord record;
  while (done_ < total_ && feed_.Take(record)) {
    const uint64_t at = kvd_format::RecordPixel(record, width_, height_);
    if (at == kvd_format::kNowhere || at < earliest_) {
      Paint(total_);
      break;
    }
    Paint(at);
    color_ = colors_.Paint(static_cast<TColor>(record.Color));
    earliest_ = at + 1;  // at most one record a pixel
  }
  feed_.Drop();
}

int TScaledKvdDecoder::FirstRowOf(int out_row) const {
  if (out_row >= out_height_) return height_;
  const auto rows = uint64_t(out_height_);
  return int((uint64_t(out_row) * uint64_t(height_) + rows - 1) / rows);
}

// The colour in force from pixel done_ up to `end`: the rest of a row, then
// whole rows as far as the output row they fall into reaches, then the
// start of a row.
void TScaledKvdDecoder::Paint(uint64_t end) {
  const auto width = uint64_t(width_);
  while (done_ < end) {
    if (x_ == 0 && end - done_ >= width) {
      const uint64_t rows = std::min((end - done_) / width, uint64_t(band_end_ - y_));
      AddSpan(0, width_, rows);
      done_ += rows * width;
      y_ += int(rows);
    } else {
      const int stop = int(std::min(width, uint64_t(x_) + (end - done_)));
      AddSpan(x_, stop, 1);
      done_ += uint64_t(stop - x_);
      x_ = stop;
      if (x_ < width_) continue;
      x_ = 0;
      ++y_;
    }
    if (y_ == band_end_) EmitRow();
  }
}

// Source columns x0 .. x1 - 1 of `rows` rows in the colour in force.
void TScaledKvdDecoder::AddSpan(int x0, int x1, uint64_t rows) {
  if (!scaled_) {
    std::fill(out_row_.begin() + x0, out_row_.begin() + x1, color_);
    return;
  }
  const uint64_t channel[4] = {color_ & 0xFF, (color_ >> 8) & 0xFF, (color_ >> 16) & 0xFF, 1};
  auto add = [&](size_t column, uint64_t pixels) {
    for (size_t k = 0; k < 4; ++k) sums_[column * 4 + k] += channel[k] * pixels;
  };
  const size_t first = ColumnOf(x0);
  const size_t last = ColumnOf(x1 - 1);
  if (first == last) {
    add(first, uint64_t(x1 - x0) * rows);
    return;
  }
  // The columns from..to - 1 are covered whole; the ends may be in part.
  size_t from = first;
  size_t to = last + 1;
  if (uint32_t(x0) != first_of_[first]) {
    add(first, uint64_t(first_of_[first + 1] - uint32_t(x0)) * rows);
    from = first + 1;
  }
  if (uint32_t(x1) != first_of_[last + 1]) {
    add(last, uint64_t(uint32_t(x1) - first_of_[last]) * rows);
    to = last;
  }
  if (from >= to) return;
  for (size_t k = 0; k < 4; ++k) {
    whole_[from * 4 + k] += channel[k] * rows;
    whole_[to * 4 + k] -= channel[k] * rows;  // wraps, and wraps back when summed
  }
}

// The output column that source column x falls into, x * out_width /
// width: guessed in floating point, then set right by the columns' bounds,
// which is cheaper than dividing.
size_t TScaledKvdDecoder::ColumnOf(int x) const {
  auto column = std::min(size_t(double(x) * column_scale_), size_t(out_width_) - 1);
  while (first_of_[column] > uint32_t(x)) --column;
  while (first_of_[column + 1] <= uint32_t(x)) ++column;
  return column;
}

// The output row whose source rows are all known.
void TScaledKvdDecoder::EmitRow() {
  if (scaled_) {
    uint64_t running[4] = {};
    uint64_t last_count = 0;
    double inverse = 0;
    for (size_t x = 0; x < size_t(out_width_); ++x) {
      uint64_t* sum = &sums_[x * 4];
      const uint64_t columns = first_of_[x + 1] - first_of_[x];
      for (size_t k = 0; k < 4; ++k) {
        running[k] += whole_[x * 4 + k];
        whole_[x * 4 + k] = 0;
        sum[k] += running[k] * columns;
      }
      // The rounded average of each channel, (sum + count / 2) / count:
      // guessed through the count's inverse (the counts of a row take one
      // or two values), then set right, which is cheaper than dividing.
      const uint64_t count = sum[3];
      if (count != last_count) {
        last_count = count;
        inverse = 1.0 / double(count);
      }
      TColor c = 0;
      for (int k = 0; k < 3; ++k) {
        const uint64_t scaled = sum[k] + count / 2;
        auto average = std::min(uint64_t(double(scaled) * inverse), uint64_t{255});
        while (average * count > scaled) --average;
        while (average < 255 && (average + 1) * count <= scaled) ++average;
        c |= TColor(average) << (8 * k);
      }
      out_row_[x] = c;
      std::fill_n(sum, 4, 0);
    }
    // The last entry ends stretches at the right edge: never read.
    std::fill_n(whole_.end() - 4, 4, 0);
  }
  sink_(rows_done_, out_row_.data());
  ++rows_done_;
  band_end_ = FirstRowOf(rows_done_ + 1);
}
