// The KVD codec's work on files: a bitmap encoded into a new KVD file, in
// blocks on every processor where the bitmap can be read at any position,
// else in order; and a KVD file as the source of a bitmap's pixels, read in
// order with read-ahead, or at any position by readers that find the record
// in force by halving, whose pass is checked against reading in order.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "converter/kvd_unit.h"
#include "platform/block_work.h"
#include "platform/input_file.h"
#include "platform/memory.h"
#include "platform/record_file.h"
#include "platform/sysutils.h"
#include "platform/tuning.h"

using kvd_format::AsField;
using kvd_format::EncodePixels;
using kvd_format::kEncoderSlack;
using kvd_format::RecordPixel;

namespace {

// The system's colours, which a colour with its top bit set names by its
// low byte (TBitmap::PaintColor's), as the table the decoders paint from.
const kvd_format::TSystemColors& SystemColors() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> colors{};
    for (size_t i = 0; i < colors.size(); ++i) colors[i] = SystemColor(static_cast<int>(i));
    return colors;
  }();
  static const kvd_format::TSystemColors colors(table.data(), table.size());
  return colors;
}

// Runs `work`, raising the format's faults as the converter reports them:
// EInOutError "Read beyond end of file" for a file that ends too early,
// EInvalidGraphic with the format's sentence for a size it refuses.
template <typename Work>
void AsConverterErrors(Work&& work) {
  try {
    work();
  } catch (const kvd_format::EKvdError& e) {
    RaiseKvdStatus(e.Status(), kvd_header{e.Width(), e.Height(), 0});
  }
}

// Encodes a picture that can be read out of order: each thread of the
// block work reads a block of pixels, makes its records in memory of its
// own and writes them where they go, which the blocks before it decide.
class BlockEncoder {
 public:
  BlockEncoder(TRecordFile<TKvdRecord>& file, const TBitmap& bitmap)
      : file_(file),
        bitmap_(bitmap),
        width_(bitmap.Width()),
        total_(bitmap.PixelTotal()),
        block_pixels_(BlockPixels(static_cast<uint64_t>(width_))) {}

  void Run(TReadPass& pass) {
    // Each thread's memory: its pixels, then room for the bytes that the
    // block before leaves to it (less than a grain) and for the record that
    // may open the block, then room for every pixel's record and the
    // encoder's slack, and for moving them to their file position's offset
    // within a page (memory.h).
    const size_t most = static_cast<size_t>(std::min<uint64_t>(block_pixels_, total_));
    const size_t pixel_bytes = (most * sizeof(TColor) + kLineBytes - 1) / kLineBytes * kLineBytes;
    pass.GiveEach(pixel_bytes + kLeadBytes + (most + kEncoderSlack) * sizeof(TKvdRecord) + kAliasBytes);
    TBlockWork work;
    pass.Run(work, (total_ + block_pixels_ - 1) / block_pixels_,
             [&](TPixelReader& reader, unsigned char* memory, uint64_t block) {
               unsigned char* const records = memory + pixel_bytes + kLeadBytes;
               Ends ends;
               const size_t made = EncodeBlock(reader, reinterpret_cast<TColor*>(memory), records, block, ends);
               WriteBlock(work, block, records, made, ends);
             });
    WriteEnds();
  }

 private:
  // What a kept block costs beside its records (the step, and its entry in
  // the block work's list), as counted against tuning::kKeptRecordBytes.
  static constexpr size_t kStepBytes = 256;
  // A cache line, at which each thread's records start (each thread's
  // memory starts a page).
  static constexpr size_t kLineBytes = 64;
  // The file is written in whole grains of tuning::kWriteGrainBytes (see
  // WriteBlock).
  static constexpr size_t kGrainBytes = tuning::kWriteGrainBytes;
  // The room before a block's records: for the bytes of a grain that the
  // block before leaves to it, and the record that may open the block.
  static constexpr size_t kLeadBytes = kGrainBytes + kLineBytes;
  // The changes that a reader lists in one go, on the thread's stack.
  static constexpr size_t kChangesAtOnce = 256;

  // The pixels of a block: whole rows where they fit (which a source reads
  // in one go), else a piece of a row; as many as a reader's piece holds
  // of a 24-bit BMP file's bytes (tuning::kEncodeBlockPixels).
  static size_t BlockPixels(uint64_t row) {
    constexpr size_t most = tuning::kEncodeBlockPixels;
    return static_cast<size_t>(row <= most ? most / row * row : most);
  }

  // The colours of a block's first and last pixels.
  struct Ends {
    TColor first = 0;
    TColor last = 0;
  };

  // Makes the records of block `block` in `records`, reading its pixels
  // into `pixels`, and says how many; leaves its first and last colours in
  // `ends`. The pixels that differ from the one before them, where the
  // reader finds them on its own (Changes), give their records straight;
  // where they come too close together, the pixels are read and encoded, in
  // parts that grow while the reader finds no long stretches.
  //
  // The records start as if the colour in force were the block's first
  // pixel's: whether a record must set that colour at the block's first
  // pixel, the last colour of the block before decides, when the block's
  // turn comes (WriteBlock). So a block reads its own pixels only, in one
  // read where they fit the reader's buffer.
  size_t EncodeBlock(TPixelReader& reader, TColor* pixels, unsigned char* records, uint64_t block, Ends& ends) {
    const uint64_t start = block * block_pixels_;
    const uint64_t end = start + std::min<uint64_t>(block_pixels_, total_ - start);
    TColor current = 0;
    uint64_t at = start;
    if (start > 0) {
      reader.Hold(start, static_cast<size_t>(end - start));
      reader.ReadAt(start, 1, pixels);
      ends.first = current = pixels[0];
      ++at;
    }
    std::array<TChange, kChangesAtOnce> changes;
    size_t made = 0;
    size_t part = tuning::kRunCheckPixels;
    while (at < end) {
      const TChangesFound found =
          reader.Changes(at, static_cast<size_t>(end - at), changes.data(), changes.size(), tuning::kRunPaidPixels);
      for (size_t i = 0; i < found.listed; ++i) {
        const TChange& change = changes[i];
        const TKvdRecord record = RecordAt(change.at, change.color);
        std::memcpy(records + made++ * sizeof(TKvdRecord), &record, sizeof record);
        current = change.color;
      }
      at += found.passed;
      if (at == end) break;
      if (found.listed == changes.size()) continue;
      // A stretch that paid for the asking starts the parts small again.
      part = found.passed >= tuning::kRunPaidPixels ? tuning::kRunCheckPixels : std::min(2 * part, block_pixels_);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(part, end - at));
      reader.ReadAt(at, n, pixels);
      if (at == 0) first_ = current = pixels[0];
      made += EncodePixels(pixels, n, at, width_, current, records + made * sizeof(TKvdRecord));
      at += n;
    }
    if (start == 0) ends.first = first_;
    if (end == total_) last_ = current;
    ends.last = current;
    return made;
  }

  // Hands the block's `made` records to the file in their turn, after the
  // record that sets the block's first colour at its first pixel where the
  // block before ends with another one. `records` has kLeadBytes of room
  // before it, where that record goes, and the bytes left by the block
  // before.
  //
  // A block written on its own writes whole grains of the file only (the
  // system writes a page that a write fills in part at a fraction of the
  // speed, and keeps the bytes of a write from one grain's start to
  // another's in fewer, larger pieces of memory): what it has of the grain
  // it ends in, it leaves to the block after it (carry_), which writes them
  // first, with its own; a block whose records are kept writes them
  // through the file's buffer first; the last are written with the end of
  // the file (WriteEnds).
  void WriteBlock(TBlockWork& work, uint64_t block, unsigned char* records, size_t made, const Ends& ends) {
    const uint64_t start = block * block_pixels_;
    const TKvdRecord opening = RecordAt(start, ends.first);
    // In the block's turn: whether it opens with that record; the colour in
    // force after it.
    const auto opens = [this, block, ends] {
      const bool differs = block > 0 && ends.first != in_force_;
      in_force_ = ends.last;
      return differs;
    };
    const size_t bytes = made * sizeof(TKvdRecord);
    // What keeping them costs, the step that keeps them included: blocks of
    // no records (one colour) count too.
    const size_t charge = bytes + kStepBytes;
    if (bytes <= tuning::kGatheredRecordBytes) {
      if ((kept_ += charge) <= tuning::kKeptRecordBytes) {
        // A few records (a picture of shapes): kept, without waiting for
        // the blocks before, and gathered with those around them into the
        // file's buffer when their turn comes.
        std::vector<unsigned char> kept(records, records + bytes);
        work.InOrderOrLater(block, [this, kept = std::move(kept), made, charge, opening, opens] {
          file_.WriteBytesBufferedAt(CarryAt(), carry_.get(), carry_bytes_);
          carry_bytes_ = 0;
          if (opens()) file_.WriteBufferedAt(written_++, reinterpret_cast<const unsigned char*>(&opening), 1);
          file_.WriteBufferedAt(written_, kept.data(), made);
          written_ += static_cast<int64_t>(made);
          kept_ -= charge;
        });
        return;
      }
      kept_ -= charge;  // as much is kept already: this block waits its turn
    }
    // The bytes to write, from file offset `at` on, once the turn is over.
    unsigned char* from = records;
    uint64_t at = 0;
    size_t n = 0;
    work.InOrder(block, [&] {
      if (opens()) {
        from -= sizeof opening;
        std::memcpy(from, &opening, sizeof opening);
      }
      const uint64_t begin = static_cast<uint64_t>(written_) * sizeof(TKvdRecord);
      const uint64_t end = begin + static_cast<uint64_t>(records + bytes - from);
      written_ = static_cast<int64_t>(end / sizeof(TKvdRecord));
      // The bytes the block before left, which end where these begin.
      from -= carry_bytes_;
      std::memcpy(from, carry_.get(), carry_bytes_);
      at = begin - carry_bytes_;
      // Up to the last grain's start, unless that leaves none; the rest to
      // the block after.
      const uint64_t cut = end / kGrainBytes * kGrainBytes;
      n = static_cast<size_t>(cut > at ? cut - at : 0);
      carry_bytes_ = static_cast<size_t>(end - (at + n));
      std::memcpy(carry_.get(), from + n, carry_bytes_);
    });
    if (n > 0) file_.WriteBytesAt(at, PlaceForWrite(from, n, at, kAliasBytes), n);
  }

  // The header, with the first pixel's colour, and the row just below the
  // picture, whose pixels all read as the invalid colour: its first pixel
  // ends the file.
  // What the last block written on its own left goes with that record.
  void WriteEnds() {
    const TKvdRecord header{width_, bitmap_.Height(), AsField(first_)};
    file_.WriteAt(0, reinterpret_cast<const unsigned char*>(&header), 1);
    const uint64_t at = CarryAt();
    if (last_ != kInvalidColor) {
      const TKvdRecord end{0, bitmap_.Height(), AsField(kInvalidColor)};
      std::memcpy(carry_.get() + carry_bytes_, &end, sizeof end);
      carry_bytes_ += sizeof end;
    }
    if (carry_bytes_ > 0) file_.WriteBytesAt(at, carry_.get(), carry_bytes_);
  }

  // The record that sets `color` at pixel `pixel` (in scan order).
  TKvdRecord RecordAt(uint64_t pixel, TColor color) const {
    const uint64_t width = uint32_t(width_);
    return TKvdRecord{static_cast<int32_t>(pixel % width), static_cast<int32_t>(pixel / width), AsField(color)};
  }

  // Where the bytes left by the last block written on its own start: they
  // end where the next record goes.
  uint64_t CarryAt() const { return static_cast<uint64_t>(written_) * sizeof(TKvdRecord) - carry_bytes_; }

  TRecordFile<TKvdRecord>& file_;
  const TBitmap& bitmap_;
  const int width_;
  const uint64_t total_;
  const size_t block_pixels_;
  TColor first_ = 0;  // the first pixel, and the last: set by the first and the last block
  TColor last_ = 0;
  TColor in_force_ = 0;          // after the blocks whose turn has come
  int64_t written_ = 1;          // records before the next block's: the header
  std::atomic<size_t> kept_{0};  // bytes of records kept for their turn
  // What the last block written on its own left to the next one: the
  // bytes from CarryAt() on, less than a grain, and room for the last
  // record after them (on the heap: a grain is more than some threads'
  // stacks hold).
  const std::unique_ptr<unsigned char[]> carry_{new unsigned char[kGrainBytes + sizeof(TKvdRecord)]};
  size_t carry_bytes_ = 0;
};

// Encodes a picture read in order, a piece at a time.
void EncodeInOrder(TRecordFile<TKvdRecord>& file, const TBitmap& bitmap) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  TBitmapScan scan(bitmap);
  size_t count;
  const TColor* pixels = scan.Next(tuning::kScanPixels, count);
  TColor current = pixels[0];
  file.RequireNext(0);
  file.Write(TKvdRecord{width, height, AsField(current)});

  uint64_t done = 0;
  while (count > 0) {
    // Straight into the file's buffer, a part at a time that the room holds.
    for (size_t i = 0; i < count; i += tuning::kEncodePixels) {
      const size_t n = std::min(tuning::kEncodePixels, count - i);
      const size_t made = EncodePixels(pixels + i, n, done + i, width, current, file.Room(n + kEncoderSlack));
      file.Wrote(made);
    }
    done += count;
    pixels = scan.Next(tuning::kScanPixels, count);
  }
  // The row just below the picture, whose pixels all read as the invalid
  // colour: its first pixel ends the file.
  if (current != kInvalidColor) {
    file.RequireNext(file.Written());
    file.Write(TKvdRecord{0, height, AsField(kInvalidColor)});
  }
}

}  // namespace

void RaiseKvdStatus(int status, const kvd_header& header) {
  if (status == KVD_ERROR_TRUNCATED) throw EInOutError(kErrorReadBeyondEnd);
  if (status == KVD_ERROR_NO_MEMORY) throw std::bad_alloc();
  char text[160];
  kvd_describe_error(status, &header, text, sizeof text);
  throw EInvalidGraphic(text);
}

void WriteKvdFile(const std::string& file_name, const TBitmap& bitmap) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  if (width <= 0 || height <= 0) {
    throw EInvalidGraphic(Format("Cannot store a picture of %d x %d pixels", width, height));
  }
  TRecordFile<TKvdRecord> file;
  file.Rewrite(file_name);
  bitmap.ReadAnywhereOrInOrder([&](TReadPass& pass) { BlockEncoder(file, bitmap).Run(pass); },
                               [&](bool again) {
                                 if (again) file.Rewrite(file_name);  // afresh: a new temporary file
                                 EncodeInOrder(file, bitmap);
                               });
  file.Close();
}

namespace {

// Takes `count` pixels from the decoder, which `feed_more` feeds with the
// next piece of the file as it needs (false at the end of the file): as
// colours, or (Pixel unsigned char) as blue, green and red bytes.
template <typename Pixel, typename FeedMore>
void TakePixels(TKvdDecoder& decoder, Pixel* pixels, size_t count, FeedMore feed_more) {
  while (true) {
    size_t n;
    if constexpr (std::is_same_v<Pixel, TColor>) {
      n = decoder.Read(pixels, count);
      pixels += n;
    } else {
      n = decoder.ReadBgr(pixels, count);
      pixels += 3 * n;
    }
    count -= n;
    if (count == 0) return;
    if (decoder.Complete()) throw EInOutError(kErrorReadBeyondEnd);
    if (!feed_more()) AsConverterErrors([&] { decoder.Finish(); });  // raises unless the rest is decided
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
    decoder_.SetSystemColors(SystemColors());
    Start();
    first_color_ = decoder_.HeaderColor();
  }
  int Width() const { return decoder_.Width(); }
  int Height() const { return decoder_.Height(); }

  std::unique_ptr<TPixelReader> NewReader() const override;
  void StartReadAnywhere() override;
  bool ReadAnywhereAsInOrder() const override;

  void Rewind() override {
    if (decoder_.PixelsDone() == 0) return;  // still at the start
    offset_ = 0;
    decoder_ = TKvdDecoder();
    decoder_.SetSystemColors(SystemColors());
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
  // A reader's pass ended: its stretches, for the check.
  void Decoded(std::vector<Stretch>& stretches) const {
    std::lock_guard<std::mutex> lock(mutex_);
    stretches_.insert(stretches_.end(), stretches.begin(), stretches.end());
    stretches.clear();
  }

  void Start() {
    while (!decoder_.CanRead()) {
      if (!FeedMore()) throw EInOutError(kErrorReadBeyondEnd);
    }
  }

  // Feeds the next piece of the file; false at its end. The first piece is
  // small, read when the file is opened: readers need no more of it.
  bool FeedMore() {
    const unsigned char* piece = first_piece_.get();
    int error;
    size_t got;
    if (offset_ == 0) {
      got = file_.ReadAt(0, first_piece_.get(), tuning::kFirstPieceBytes, error);
    } else {
      if (!ahead_) ahead_ = std::make_unique<TReadAhead>(file_, tuning::kFileBlockBytes);
      got = ahead_->Read(offset_, tuning::kFileBlockBytes, piece, error, offset_ + tuning::kFileBlockBytes,
                         tuning::kFileBlockBytes);
    }
    if (got == 0 && error) throw EInOutError(error);
    offset_ += got;
    AsConverterErrors([&] { decoder_.Feed(piece, got); });
    return got > 0;
  }

  TInputFile file_;
  // Whole pages, as the file's first bytes are (memory.h).
  TBuffer first_piece_ = NewBuffer(tuning::kFirstPieceBytes);
  std::unique_ptr<TReadAhead> ahead_;  // the pieces after it
  uint64_t offset_ = 0;                // of the next piece
  TKvdDecoder decoder_;
  TColor first_color_ = 0;  // in force from the first pixel on
  // What the readers of this pass have handed in: a record of the reads,
  // not of the picture, which readers of a const bitmap hand in.
  mutable std::mutex mutex_;
  mutable std::vector<Stretch> stretches_;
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
            std::clamp<uint64_t>(source.file_.Size(), sizeof(TKvdRecord), tuning::kReaderPieceBytes))) {
    decoder_.SetSystemColors(SystemColors());
  }

  void ReadAt(uint64_t first, size_t count, TColor* pixels) override {
    if (!started_ || first != decoder_.PixelsDone()) Start(first);
    TakePixels(decoder_, pixels, count, [this] { return FeedMore(); });
  }
  bool ReadBgrAt(uint64_t first, size_t count, unsigned char* bgr) override {
    if (!started_ || first != decoder_.PixelsDone()) Start(first);
    TakePixels(decoder_, bgr, count, [this] { return FeedMore(); });
    return true;
  }

  // Hands the source the stretches decoded in this pass.
  void EndPass() override {
    EndStretch();
    source_.Decoded(stretches_);
  }

 private:
  void EndStretch() {
    if (started_) stretches_.push_back({first_, decoder_.PixelsDone(), start_, decoder_.RecordsApplied() - 1});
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
      decoder_.Resume(width_, height_, low, first, SystemColors().Paint(static_cast<TColor>(found.Color)),
                      RecordPixel(found, width_, height_) + 1);
    }
    offset_ = (low + 1) * sizeof(TKvdRecord);
    piece_bytes_ = tuning::kFirstPieceBytes;
    first_ = first;
    start_ = low;
    started_ = true;
  }

  // Pieces grow from small, at a new place, to the whole buffer, so that
  // a short stretch reads little more than it needs.
  bool FeedMore() {
    // Made by the thread that reads with it, at its first read.
    // Each piece placed at its file position's offset within a page
    // (memory.h).
    if (!piece_) piece_ = NewBuffer(PlacedBytes(piece_capacity_));
    unsigned char* const at = PlacedAt(piece_.get(), offset_);
    int error;
    const size_t got = source_.file_.ReadAt(offset_, at, std::min(piece_bytes_, piece_capacity_), error);
    piece_bytes_ = std::min(2 * piece_bytes_, piece_capacity_);
    if (got == 0 && error) throw EInOutError(error);
    offset_ += got;
    AsConverterErrors([&] { decoder_.Feed(at, got); });
    return got > 0;
  }

  const KvdPixels& source_;
  const int width_;
  const int height_;
  const uint64_t records_;  // whole records in the file
  const size_t piece_capacity_;
  TBuffer piece_;
  TKvdDecoder decoder_;
  uint64_t offset_ = 0;                            // of the next piece
  size_t piece_bytes_ = tuning::kFirstPieceBytes;  // its size
  bool started_ = false;
  uint64_t first_ = 0;  // the stretch decoded since the last Start
  uint64_t start_ = 0;
  std::vector<KvdPixels::Stretch> stretches_;  // those before it, in this pass
};

std::unique_ptr<TPixelReader> KvdPixels::NewReader() const { return std::make_unique<KvdReader>(*this); }

// The readers decoded as reading in order does when their stretches cover
// the picture one after another, each starting from the very record after
// which the one before ended: then every record up to the last one used
// took effect in turn, as in order.
void KvdPixels::StartReadAnywhere() {
  std::lock_guard<std::mutex> lock(mutex_);
  stretches_.clear();
}

bool KvdPixels::ReadAnywhereAsInOrder() const {
  std::vector<Stretch> stretches;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stretches = stretches_;
  }
  std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) { return a.first < b.first; });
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
