#include "kvd_unit.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/files.h"
#include "platform/sysutils.h"

static_assert(std::endian::native == std::endian::little,
              "records are stored in memory order, which must be little-endian");

namespace {

int32_t AsField(TColor color) { return static_cast<int32_t>(color); }

// How much of a KVD file is read at a time.
constexpr size_t kPieceBytes = size_t{1} << 20;
// Pixels the encoder takes from the bitmap at a time.
constexpr size_t kScanPiece = size_t{1} << 16;

void PutField(unsigned char* at, uint32_t value) { std::memcpy(at, &value, 4); }

// Writes the records of row y from column x to end, given the colour in
// force before x; returns the colour in force after end. Stretches of the
// colour in force are passed over eight pixels at a time; elsewhere every
// pixel's record is written into the file's buffer and kept only where the
// colour changes, without a branch on each pixel, which irregular pictures
// would mispredict.
// `out` is where the records go: the record file, or a block's buffer.
template <typename Records>
TColor EncodeRow(Records& out, const TColor* row, int x, int end, int y, TColor current) {
  constexpr int kStretch = 64;
  while (x < end) {
    while (end - x >= 8) {
      TColor differs = 0;
      for (int k = 0; k < 8; ++k) differs |= row[x + k] ^ current;
      if (differs) break;
      x += 8;
    }
    if (x == end) break;
    const int stop = std::min(end, x + kStretch);
    unsigned char* const room = out.Room(kStretch);
    size_t kept = 0;
    // x and y go in as one 64-bit word: x in its low half.
    const uint64_t row_of_y = uint64_t{static_cast<uint32_t>(y)} << 32;
#if defined(__SSE2__)
    // Four pixels that each differ from the one before (most of a busy
    // picture) go in as four records, 48 bytes, in three stores.
    for (; stop - x >= 4; x += 4) {
      const __m128i colors = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const __m128i before = _mm_or_si128(_mm_slli_si128(colors, 4), _mm_cvtsi32_si128(static_cast<int>(current)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(colors, before)) != 0) break;
      const __m128i xs = _mm_add_epi32(_mm_set1_epi32(x), _mm_setr_epi32(0, 1, 2, 3));
      const __m128i ys = _mm_set1_epi32(y);
      const __m128 x_y_low = _mm_castsi128_ps(_mm_unpacklo_epi32(xs, ys));      // x0 y x1 y
      const __m128 x_c_low = _mm_castsi128_ps(_mm_unpacklo_epi32(xs, colors));  // x0 c0 x1 c1
      const __m128 y_c_low = _mm_castsi128_ps(_mm_unpacklo_epi32(ys, colors));  // y c0 y c1
      const __m128 x_y_high = _mm_castsi128_ps(_mm_unpackhi_epi32(xs, ys));     // x2 y x3 y
      const __m128 c_x_high = _mm_castsi128_ps(_mm_unpackhi_epi32(colors, xs)); // c2 x2 c3 x3
      const __m128 y_c_high = _mm_castsi128_ps(_mm_unpackhi_epi32(ys, colors)); // y c2 y c3
      unsigned char* at = room + kept * sizeof(TKvdRecord);
      _mm_storeu_ps(reinterpret_cast<float*>(at), _mm_shuffle_ps(x_y_low, x_c_low, _MM_SHUFFLE(2, 1, 1, 0)));
      _mm_storeu_ps(reinterpret_cast<float*>(at + 16), _mm_shuffle_ps(y_c_low, x_y_high, _MM_SHUFFLE(1, 0, 3, 2)));
      _mm_storeu_ps(reinterpret_cast<float*>(at + 32), _mm_shuffle_ps(c_x_high, y_c_high, _MM_SHUFFLE(3, 2, 3, 0)));
      kept += 4;
      current = row[x + 3];
    }
#endif
    for (; x < stop; ++x) {
      const TColor pixel = row[x];
      unsigned char* at = room + kept * sizeof(TKvdRecord);
      const uint64_t position = row_of_y | static_cast<uint32_t>(x);
      std::memcpy(at, &position, 8);
      PutField(at + 8, pixel);
      kept += pixel != current;
      current = pixel;
    }
    out.Wrote(kept);
  }
  return current;
}

// Encodes the pixels from position `first` on, given the colour in force
// before them; returns the colour in force after them.
template <typename Records>
TColor EncodePixels(Records& out, const TColor* pixels, size_t count, uint64_t first, int width, TColor current) {
  int x = static_cast<int>(first % static_cast<uint32_t>(width));
  int y = static_cast<int>(first / static_cast<uint32_t>(width));
  size_t i = 0;
  while (i < count) {
    // The part that lies in row y.
    const size_t n = std::min(count - i, static_cast<size_t>(width - x));
    current = EncodeRow(out, pixels + i - x, x, x + static_cast<int>(n), y, current);
    x += static_cast<int>(n);
    i += n;
    if (x == width) {
      x = 0;
      ++y;
    }
  }
  return current;
}

// A block's records, made in memory.
struct BlockRecords {
  unsigned char* data;
  size_t count = 0;
  unsigned char* Room(size_t) { return data + count * sizeof(TKvdRecord); }
  void Wrote(size_t n) { count += n; }
};

// Pixels a block of the picture holds at most: whole rows where they fit,
// which a source reads in one go.
constexpr size_t kBlockPixels = size_t{1} << 16;

// Encodes a picture that can be read out of order: each thread of the
// block work reads a block of pixels, makes its records in a buffer of its
// own and writes them where they go, which the blocks before it decide.
// False, with nothing written, when the bitmap cannot be read that way.
bool EncodeInBlocks(TRecordFile<TKvdRecord>& file, const TBitmap& bitmap) {
  struct Worker {
    std::unique_ptr<TPixelReader> reader;
    TBuffer pixels;   // the block, after the pixel before it
    TBuffer records;  // the block's records
  };
  std::vector<Worker> workers(static_cast<size_t>(TBlockWork::Workers()));
  for (Worker& worker : workers) {
    worker.reader = bitmap.NewReader();
    if (!worker.reader) return false;
  }
  const int width = bitmap.Width();
  const uint64_t total = bitmap.PixelTotal();
  const uint64_t row = static_cast<uint64_t>(width);
  const size_t block_pixels = static_cast<size_t>(row <= kBlockPixels ? kBlockPixels / row * row : kBlockPixels);
  TColor first = 0;  // the first pixel, and the last: set by the first and the last block
  TColor last = 0;
  int64_t written = 1;  // records before the next block's: the header
  TBlockWork work;
  work.Run((total + block_pixels - 1) / block_pixels, [&](int w, uint64_t block) {
    Worker& worker = workers[static_cast<size_t>(w)];
    if (!worker.pixels) {
      const size_t most = static_cast<size_t>(std::min<uint64_t>(block_pixels, total));
      worker.pixels = NewBuffer((most + 1) * sizeof(TColor));
      // Room for every pixel's record, and for the rest of the last stretch.
      worker.records = NewBuffer((most + 64) * sizeof(TKvdRecord));
    }
    auto* pixels = reinterpret_cast<TColor*>(worker.pixels.get());
    const uint64_t start = block * block_pixels;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(block_pixels, total - start));
    // The pixel before the block holds the colour in force at its start.
    const uint64_t from = start > 0 ? start - 1 : 0;
    worker.reader->ReadAt(from, count + static_cast<size_t>(start - from), pixels);
    BlockRecords records{worker.records.get()};
    const TColor after = EncodePixels(records, pixels + (start - from), count, start, width, pixels[0]);
    if (start == 0) first = pixels[0];
    if (start + count == total) last = after;
    int64_t index = 0;
    work.InOrder(block, [&] {
      index = written;
      written += static_cast<int64_t>(records.count);
    });
    file.WriteAt(index, records.data, records.count);
  });

  const TKvdRecord header{width, bitmap.Height(), AsField(first)};
  file.WriteAt(0, reinterpret_cast<const unsigned char*>(&header), 1);
  // The row just below the picture, whose pixels all read as the invalid
  // colour: its first pixel ends the file.
  if (last != kInvalidColor) {
    const TKvdRecord end{0, bitmap.Height(), AsField(kInvalidColor)};
    file.WriteAt(written, reinterpret_cast<const unsigned char*>(&end), 1);
  }
  return true;
}


// Encodes a picture read in order, a piece at a time.
void EncodeInOrder(TRecordFile<TKvdRecord>& file, const TBitmap& bitmap) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  TBitmapScan scan(bitmap);
  size_t count;
  const TColor* pixels = scan.Next(kScanPiece, count);
  TColor current = pixels[0];
  file.Seek(0);
  file.Write(TKvdRecord{width, height, AsField(current)});

  uint64_t done = 0;
  while (count > 0) {
    current = EncodePixels(file, pixels, count, done, width, current);
    done += count;
    pixels = scan.Next(kScanPiece, count);
  }
  // The row just below the picture, whose pixels all read as the invalid
  // colour: its first pixel ends the file.
  if (current != kInvalidColor) {
    file.Seek(file.Written());
    file.Write(TKvdRecord{0, height, AsField(kInvalidColor)});
  }
}

}  // namespace

void WriteKvdFile(const std::string& file_name, const TBitmap& bitmap) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  if (width <= 0 || height <= 0) {
    throw EInvalidGraphic(Format("Cannot store a picture of %d x %d pixels", width, height));
  }
  TRecordFile<TKvdRecord> file;
  file.Rewrite(file_name);
  ReadAnywhereOrInOrder(
      bitmap, [&] { return EncodeInBlocks(file, bitmap); },
      [&](bool again) {
        if (again) file.Rewrite(file_name);  // afresh: a new temporary file
        EncodeInOrder(file, bitmap);
      });
  file.Close();
}

// ---------------------------------------------------------------- decoder

void TKvdDecoder::Feed(const void* data, size_t size) {
  in_ = static_cast<const unsigned char*>(data);
  in_end_ = in_ + size;
  TKvdRecord header;
  if (has_header_ || !TakeRecord(header)) return;
  if (header.X <= 0 || header.Y <= 0) {
    throw EInvalidGraphic(Format("KVD image size %d x %d is not supported", header.X, header.Y));
  }
  has_header_ = true;
  width_ = header.X;
  height_ = header.Y;
  total_ = uint64_t(uint32_t(width_)) * uint64_t(uint32_t(height_));
  color_ = TBitmap::PaintColor(static_cast<TColor>(header.Color));
}

// The next record, from the piece or completed from the bytes kept of the
// last one; false (keeping what there is) when the piece runs out first.
bool TKvdDecoder::TakeRecord(TKvdRecord& record) {
  const size_t available = static_cast<size_t>(in_end_ - in_);
  if (carried_ == 0 && available >= sizeof record) {
    std::memcpy(&record, in_, sizeof record);
    in_ += sizeof record;
    ++records_taken_;
    return true;
  }
  const size_t take = std::min(sizeof record - carried_, available);
  if (take) std::memcpy(carry_ + carried_, in_, take);
  carried_ += take;
  in_ += take;
  if (carried_ < sizeof record) return false;
  std::memcpy(&record, carry_, sizeof record);
  carried_ = 0;
  ++records_taken_;
  return true;
}

// Reads the pending record, which says where the colour in force stops. A
// record the scan never meets (outside the picture, or at a pixel already
// passed) lets the colour in force fill the rest.
namespace {

// A record outside the picture takes effect nowhere.
constexpr uint64_t kNowhere = UINT64_MAX;

// The pixel, in scan order, at which a record takes effect, or kNowhere.
uint64_t RecordPixel(const TKvdRecord& record, int width, int height) {
  if (record.X < 0 || record.X >= width || record.Y < 0 || record.Y >= height) return kNowhere;
  return uint64_t(uint32_t(record.Y)) * uint32_t(width) + uint32_t(record.X);
}

}  // namespace

bool TKvdDecoder::FindRunEnd() {
  TKvdRecord pending;
  if (!TakeRecord(pending)) return false;
  const uint64_t at = RecordPixel(pending, width_, height_);
  if (at != kNowhere && at >= earliest_) {
    run_end_ = at;
    next_color_ = TBitmap::PaintColor(static_cast<TColor>(pending.Color));
    earliest_ = at + 1;  // at most one record a pixel
  } else {
    run_end_ = total_;
  }
  run_known_ = true;
  return true;
}

size_t TKvdDecoder::Read(TColor* pixels, size_t count) {
  size_t filled = 0;
  while (filled < count && has_header_ && done_ < total_) {
    if (!run_known_) {
      filled += ReadWholeRecords(pixels + filled, count - filled);
      if (filled == count || done_ == total_ || (!run_known_ && !FindRunEnd())) break;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(run_end_ - done_, count - filled));
    std::fill_n(pixels + filled, n, color_);
    filled += n;
    done_ += n;
    if (done_ == run_end_ && done_ < total_) {
      color_ = next_color_;
      run_known_ = false;
    }
  }
  return filled;
}

// The common case, in one tight loop: records that lie whole in the piece,
// each ending a run that fits in the room left. Stops at anything else (a
// record split between pieces, one the scan never meets, a run longer than
// the room), leaving it to the general steps.
size_t TKvdDecoder::ReadWholeRecords(TColor* pixels, size_t room) {
  if (carried_ != 0) return 0;
  const unsigned char* in = in_;
  const size_t records = static_cast<size_t>(in_end_ - in) / sizeof(TKvdRecord);
  const unsigned char* const end = in + records * sizeof(TKvdRecord);
  const uint32_t width = static_cast<uint32_t>(width_);
  const uint32_t height = static_cast<uint32_t>(height_);
  uint64_t done = done_;
  uint64_t earliest = earliest_;
  TColor color = color_;
  size_t filled = 0;
  for (; in != end; in += sizeof(TKvdRecord)) {
    // Four records at the four pixels after the one reached (noise, most
    // of a photo): one pixel each, taken together.
    while (end - in >= 4 * static_cast<ptrdiff_t>(sizeof(TKvdRecord)) && room - filled >= 4) {
      uint32_t f[12];  // x, y and colour of each
      std::memcpy(f, in, sizeof f);
      const uint32_t x0 = f[0];
      const uint32_t y0 = f[1];
      if (width < 4 || x0 > width - 4 || y0 >= height || uint64_t(y0) * width + x0 != done + 1) break;
      if (f[3] != x0 + 1 || f[6] != x0 + 2 || f[9] != x0 + 3 || f[4] != y0 || f[7] != y0 || f[10] != y0) break;
      // A system colour (top bit set) goes the ordinary way.
      if ((f[2] | f[5] | f[8] | f[11]) & 0x80000000u) break;
      pixels[filled] = color;
      pixels[filled + 1] = f[2] & 0x00FFFFFF;
      pixels[filled + 2] = f[5] & 0x00FFFFFF;
      pixels[filled + 3] = f[8] & 0x00FFFFFF;
      color = f[11] & 0x00FFFFFF;
      filled += 4;
      done += 4;
      earliest = done + 1;
      in += 4 * sizeof(TKvdRecord);
    }
    if (in == end) break;
    uint32_t x, y, next;
    std::memcpy(&x, in, 4);
    std::memcpy(&y, in + 4, 4);
    std::memcpy(&next, in + 8, 4);
    if (x >= width || y >= height) break;  // never met
    const uint64_t at = uint64_t(y) * width + x;
    if (at < earliest) break;  // a pixel already passed: never met
    const uint64_t n = at - done;
    if (n > room - filled) break;
    // Most runs of a busy picture are a pixel or two long.
    if (n <= 2) {
      if (n > 0) pixels[filled] = color;
      if (n > 1) pixels[filled + 1] = color;
    } else {
      std::fill_n(pixels + filled, static_cast<size_t>(n), color);
    }
    filled += static_cast<size_t>(n);
    done = at;
    earliest = at + 1;
    color = TBitmap::PaintColor(next);
  }
  records_taken_ += static_cast<uint64_t>(in - in_) / sizeof(TKvdRecord);
  in_ = in;
  done_ = done;
  earliest_ = earliest;
  color_ = color;
  return filled;
}

bool TKvdDecoder::CanRead() {
  if (!has_header_) return false;
  if (done_ == total_) return true;
  // A change at the very pixel reached gives a run of none: take it and
  // look at the next record.
  while (run_known_ || FindRunEnd()) {
    if (run_end_ > done_) return true;
    color_ = next_color_;
    run_known_ = false;
  }
  return false;
}

bool TKvdDecoder::NextRow(TColor* row) {
  if (!has_header_) return false;
  const size_t width = static_cast<size_t>(width_);
  row_filled_ += Read(row + row_filled_, width - row_filled_);
  if (row_filled_ < width) return false;
  row_filled_ = 0;
  ++rows_done_;
  return true;
}

void TKvdDecoder::Resume(int width, int height, uint64_t index, uint64_t pixel, TColor color, uint64_t earliest) {
  *this = TKvdDecoder();
  has_header_ = true;
  width_ = width;
  height_ = height;
  total_ = uint64_t(uint32_t(width_)) * uint64_t(uint32_t(height_));
  done_ = pixel;
  color_ = color;
  earliest_ = earliest;
  records_taken_ = index + 1;
}

void TKvdDecoder::Finish() {
  // What is left is decided only when every pixel has been handed out, or
  // a record the scan never meets says the colour in force runs to the end.
  if (Complete() || (has_header_ && run_known_ && run_end_ == total_)) return;
  throw EInOutError(kErrorReadBeyondEnd);
}

// ---------------------------------------------------------------- files

namespace {

// Takes `count` pixels from the decoder, which `feed_more` feeds with the
// next piece of the file as it needs (false at the end of the file).
template <typename FeedMore>
void TakePixels(TKvdDecoder& decoder, TColor* pixels, size_t count, FeedMore feed_more) {
  while (true) {
    const size_t n = decoder.Read(pixels, count);
    pixels += n;
    count -= n;
    if (count == 0) return;
    if (decoder.Complete()) throw EInOutError(kErrorReadBeyondEnd);
    if (!feed_more()) decoder.Finish();  // raises unless the rest is decided
  }
}

// The pixels of a KVD file, decoded as they are read; the next piece of the
// file is read ahead while the decoder works on one.
class KvdPixels : public TPixelSource {
 public:
  // Opens the file and reads as far as the first run of pixels: a file
  // too short for its header and the record after it fails here.
  explicit KvdPixels(const std::string& file_name) {
    if (int code = file_.Open(file_name)) throw EInOutError(code);
    Start();
    TKvdRecord header;
    std::memcpy(&header, first_piece_, sizeof header);  // Start read it
    first_color_ = TBitmap::PaintColor(static_cast<TColor>(header.Color));
  }
  int Width() const { return decoder_.Width(); }
  int Height() const { return decoder_.Height(); }

  std::unique_ptr<TPixelReader> NewReader() const override;
  bool ReadAnywhereAsInOrder() override;

  void Rewind() override {
    if (decoder_.PixelsDone() == 0) return;  // still at the start
    offset_ = 0;
    decoder_ = TKvdDecoder();
    Start();
  }

  void Read(TColor* pixels, size_t count) override {
    TakePixels(decoder_, pixels, count, [this] { return FeedMore(); });
  }

 private:
  friend class KvdReader;

  // What a reader decoded from one place in the file on: pixels `first` to
  // `end`, starting from record `start`, after which the records up to
  // `applied` took effect.
  struct Stretch {
    uint64_t first;
    uint64_t end;
    uint64_t start;
    uint64_t applied;
  };
  void Decoded(const Stretch& stretch) const {
    std::lock_guard<std::mutex> lock(mutex_);
    stretches_.push_back(stretch);
  }

  void Start() {
    while (!decoder_.CanRead()) {
      if (!FeedMore()) throw EInOutError(kErrorReadBeyondEnd);
    }
  }

  // Feeds the next piece of the file; false at its end. The first piece is
  // small, read when the file is opened: readers need no more of it.
  bool FeedMore() {
    const unsigned char* piece = first_piece_;
    int error;
    size_t got;
    if (offset_ == 0) {
      got = file_.ReadAt(0, first_piece_, sizeof first_piece_, error);
    } else {
      if (!ahead_) ahead_ = std::make_unique<TReadAhead>(file_, kPieceBytes);
      got = ahead_->Read(offset_, kPieceBytes, piece, error, offset_ + kPieceBytes, kPieceBytes);
    }
    if (got == 0 && error) throw EInOutError(error);
    offset_ += got;
    decoder_.Feed(piece, got);
    return got > 0;
  }

  TInputFile file_;
  unsigned char first_piece_[4096];
  std::unique_ptr<TReadAhead> ahead_;  // the pieces after it
  uint64_t offset_ = 0;  // of the next piece
  TKvdDecoder decoder_;
  TColor first_color_ = 0;  // in force from the first pixel on
  mutable std::mutex mutex_;
  mutable std::vector<Stretch> stretches_;  // since the last pass
};

// Reads a KVD file at any position: finds the record in force there by
// halving (as if the records were in scan order, which the pass is checked
// for afterwards), and decodes on from it, a piece of the file at a time.
class KvdReader : public TPixelReader {
 public:
  explicit KvdReader(const KvdPixels& source)
      : source_(source),
        width_(source.Width()),
        height_(source.Height()),
        records_(source.file_.Size() / sizeof(TKvdRecord)),
        piece_capacity_(static_cast<size_t>(
            std::clamp<uint64_t>(source.file_.Size(), sizeof(TKvdRecord), kReaderPieceBytes))),
        piece_(NewBuffer(piece_capacity_)) {}
  ~KvdReader() override { EndStretch(); }

  void ReadAt(uint64_t first, size_t count, TColor* pixels) override {
    if (!started_ || first != decoder_.PixelsDone()) Start(first);
    TakePixels(decoder_, pixels, count, [this] { return FeedMore(); });
  }

 private:
  static constexpr size_t kReaderPieceBytes = size_t{256} << 10;
  static constexpr size_t kFirstPieceBytes = size_t{4} << 10;

  void EndStretch() {
    if (started_) source_.Decoded({first_, decoder_.PixelsDone(), start_, decoder_.RecordsApplied() - 1});
    started_ = false;
  }

  TKvdRecord Record(uint64_t index) const {
    TKvdRecord record;
    int error;
    if (source_.file_.ReadAt(index * sizeof record, &record, sizeof record, error) != sizeof record) {
      throw EInOutError(error ? error : kErrorReadBeyondEnd);
    }
    return record;
  }
  void Start(uint64_t first) {
    EndStretch();
    // The last record at or before `first`: the header (at 0) to begin with.
    uint64_t low = 0;
    uint64_t high = records_;
    TKvdRecord found{};
    while (high - low > 1) {
      const uint64_t middle = low + (high - low) / 2;
      const TKvdRecord record = Record(middle);
      // One outside the picture lies past every pixel, as far as halving
      // goes.
      if (RecordPixel(record, width_, height_) <= first) {
        low = middle;
        found = record;
      } else {
        high = middle;
      }
    }
    if (low == 0) {
      decoder_.Resume(width_, height_, 0, first, source_.first_color_, 0);
    } else {
      decoder_.Resume(width_, height_, low, first, TBitmap::PaintColor(static_cast<TColor>(found.Color)),
                      RecordPixel(found, width_, height_) + 1);
    }
    offset_ = (low + 1) * sizeof(TKvdRecord);
    piece_bytes_ = kFirstPieceBytes;
    first_ = first;
    start_ = low;
    started_ = true;
  }

  // Pieces grow from small, at a new place, to the whole buffer, so that
  // a short stretch reads little more than it needs.
  bool FeedMore() {
    int error;
    const size_t got = source_.file_.ReadAt(offset_, piece_.get(), std::min(piece_bytes_, piece_capacity_), error);
    piece_bytes_ = std::min(2 * piece_bytes_, piece_capacity_);
    if (got == 0 && error) throw EInOutError(error);
    offset_ += got;
    decoder_.Feed(piece_.get(), got);
    return got > 0;
  }

  const KvdPixels& source_;
  const int width_;
  const int height_;
  const uint64_t records_;  // whole records in the file
  const size_t piece_capacity_;
  TBuffer piece_;
  TKvdDecoder decoder_;
  uint64_t offset_ = 0;  // of the next piece
  size_t piece_bytes_ = kFirstPieceBytes;  // its size
  bool started_ = false;
  uint64_t first_ = 0;  // the stretch decoded since the last Start
  uint64_t start_ = 0;
};

std::unique_ptr<TPixelReader> KvdPixels::NewReader() const { return std::make_unique<KvdReader>(*this); }

// The readers decoded as reading in order does when their stretches cover
// the picture one after another, each starting from the very record after
// which the one before ended: then every record up to the last one used
// took effect in turn, as in order.
bool KvdPixels::ReadAnywhereAsInOrder() {
  std::vector<Stretch> stretches;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stretches.swap(stretches_);
  }
  std::sort(stretches.begin(), stretches.end(),
            [](const Stretch& a, const Stretch& b) { return a.first < b.first; });
  uint64_t reached = 0;
  uint64_t applied = 0;
  for (const Stretch& stretch : stretches) {
    if (stretch.first == stretch.end) continue;  // read nothing
    // A record at the first pixel (the only one the halving can find
    // there) takes effect before any pixel is painted.
    const bool from_first_record = reached == 0 && stretch.start == 1;
    if (stretch.first != reached || (stretch.start != applied && !from_first_record)) return false;
    reached = stretch.end;
    applied = stretch.applied;
  }
  return reached == decoder_.PixelCount();
}

}  // namespace

void ReadKvdFile(const std::string& file_name, TBitmap& bitmap) {
  auto pixels = std::make_unique<KvdPixels>(file_name);
  const int width = pixels->Width();
  const int height = pixels->Height();
  bitmap.SetSource(width, height, std::move(pixels));
}
