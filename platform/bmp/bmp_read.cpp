// Defines TBitmap::LoadFromFile (graphics.h): reading Windows BMP files.
// The headers checked, and the rows read as the bitmap is scanned, in order
// or at any position, from the file or from the scratch file that a
// run-length picture was expanded into.
// The format is described in bmp_format.h.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/bmp/bmp_format.h"
#include "platform/bmp/bmp_kernels.h"
#include "platform/file_names.h"
#include "platform/graphics.h"
#include "platform/input_file.h"
#include "platform/scratch_file.h"
#include "platform/sysutils.h"
#include "platform/tuning.h"

using namespace bmp_format;

namespace {

void ReadExact(TInputFile& file, void* data, size_t n) {
  if (file.Read(data, n) != n) ReadFailed();
}

TColor Rgb(uint32_t red, uint32_t green, uint32_t blue) { return red | green << 8 | blue << 16; }

// Scales an n-bit channel value to 8 bits: round(v * 255 / (2^n - 1)).
// The quotient is never exactly halfway (2^n - 1 is odd), so the integer
// form below rounds the same way.
uint32_t ScaleChannel(uint32_t value, int bits) {
  uint64_t max = (uint64_t{1} << bits) - 1;
  return static_cast<uint32_t>((uint64_t{value} * 510 + max) / (2 * max));
}

// True when the set bits of a mask form one run (or there are none).
bool OneRunOfBits(uint32_t mask) {
  if (!mask) return true;
  uint32_t run = mask >> std::countr_zero(mask);
  return (run & (run + 1)) == 0;
}

// One colour channel of a bit-field pixel.
class Channel {
 public:
  explicit Channel(uint32_t mask) : mask_(mask), shift_(mask ? std::countr_zero(mask) : 0), bits_(std::popcount(mask)) {
    if (bits_ > 0 && bits_ <= 16) {
      table_.resize(size_t{1} << bits_);
      for (uint32_t v = 0; v < table_.size(); ++v) table_[v] = static_cast<unsigned char>(ScaleChannel(v, bits_));
    }
  }
  uint32_t Value(uint32_t pixel) const {
    uint32_t v = (pixel & mask_) >> shift_;
    if (bits_ <= 16) return bits_ ? table_[v] : 0;
    return ScaleChannel(v, bits_);
  }

 private:
  uint32_t mask_;
  int shift_;
  int bits_;
  std::vector<unsigned char> table_;
};

// What the headers say about the picture, checked.
struct BmpLayout {
  int width = 0;
  int height = 0;
  bool top_down = false;
  int bits = 0;
  uint32_t compression = kCompressionNone;
  bool bit_fields = false;
  uint32_t masks[3] = {};   // red, green, blue
  uint32_t alpha_mask = 0;  // where the bit fields declare one; dropped
  uint64_t pixel_offset = 0;
  bool unpadded = false;     // rows without padding to 4 bytes (not in files)
  TColor palette[256] = {};  // entries the file lacks stay black
};

bool KnownHeaderSize(uint32_t size) {
  return size == kCoreHeaderSize || size == kInfoHeaderSize || size == 52 || size == 56 || size == 108 ||
         size == kLargestHeaderSize;
}

// What the info header says beyond the layout: its size, the colours its
// palette holds (0: as many as the bits give) and the bytes of an entry.
struct InfoHeader {
  uint32_t size = 0;
  uint32_t colors_used = 0;
  uint32_t palette_entry_size = 4;
};

// Reads the file header and the info header into `info` (room for the
// largest), and the picture's sizes, bits and compression from them into
// `layout`, checked.
InfoHeader ReadHeaders(TInputFile& file, BmpLayout& layout, unsigned char* header) {
  ReadExact(file, header, kFileHeaderSize);
  if (header[0] != 'B' || header[1] != 'M') NotValid();
  layout.pixel_offset = GetU32(header + 10);

  unsigned char* info = header + kFileHeaderSize;
  ReadExact(file, info, 4);
  InfoHeader fields;
  fields.size = GetU32(info);
  if (!KnownHeaderSize(fields.size)) NotValid();
  ReadExact(file, info + 4, fields.size - 4);

  int64_t width = 0;
  int64_t height = 0;
  uint32_t planes = 0;
  if (fields.size == kCoreHeaderSize) {
    width = GetU16(info + 4);
    height = GetU16(info + 6);
    planes = GetU16(info + 8);
    layout.bits = GetU16(info + 10);
    fields.palette_entry_size = 3;
    if (layout.bits != 1 && layout.bits != 4 && layout.bits != 8 && layout.bits != 24) NotValid();
  } else {
    width = static_cast<int32_t>(GetU32(info + 4));
    height = static_cast<int32_t>(GetU32(info + 8));
    planes = GetU16(info + 12);
    layout.bits = GetU16(info + 14);
    layout.compression = GetU32(info + 16);
    fields.colors_used = GetU32(info + 32);
  }
  if (planes != 1 || width < 0) NotValid();
  if (height < 0) {
    layout.top_down = true;
    height = -height;
  }
  // Any size whose sides fit the picture's: the rows are checked against
  // the file's size, not against memory.
  if (width > INT32_MAX || height > INT32_MAX) NotValid();
  layout.width = static_cast<int>(width);
  layout.height = static_cast<int>(height);
  return fields;
}

// Checks that the compression is one this reader knows, with bits per pixel
// it allows.
void CheckCompression(BmpLayout& layout) {
  const int bits = layout.bits;
  switch (layout.compression) {
    case kCompressionNone:
      if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) NotValid();
      break;
    case kCompressionRle8:
    case kCompressionRle4:
      // RLE rows always run bottom row first.
      if (bits != (layout.compression == kCompressionRle8 ? 8 : 4) || layout.top_down) NotValid();
      break;
    case kCompressionBitFields:
    case kCompressionAlphaBitFields:
      if (bits != 16 && bits != 32) NotValid();
      layout.bit_fields = true;
      break;
    default:
      NotValid();
  }
}

// The masks of 16- and 32-bit pixels without bit fields: 5 bits a channel,
// or 8.
void SetDefaultMasks(BmpLayout& layout) {
  if (layout.bits == 16) {
    layout.masks[0] = 0x7C00;
    layout.masks[1] = 0x03E0;
    layout.masks[2] = 0x001F;
  } else if (layout.bits == 32) {
    layout.masks[0] = 0xFF0000;
    layout.masks[1] = 0x00FF00;
    layout.masks[2] = 0x0000FF;
  }
}

// The bit fields' masks: in the info header, or after one of 40 bytes.
// Says how many bytes they take after the header.
uint32_t ReadBitFields(TInputFile& file, BmpLayout& layout, const unsigned char* info, uint32_t header_size) {
  if (header_size >= 52) {
    for (int i = 0; i < 3; ++i) layout.masks[i] = GetU32(info + 40 + 4 * i);
    if (header_size >= 56) layout.alpha_mask = GetU32(info + 52);
    return 0;
  }
  // The masks follow a 40-byte header; the alpha mask is not needed.
  unsigned char masks[16];
  const uint32_t count = layout.compression == kCompressionAlphaBitFields ? 4 : 3;
  ReadExact(file, masks, 4 * count);
  for (int i = 0; i < 3; ++i) layout.masks[i] = GetU32(masks + 4 * i);
  if (count == 4) layout.alpha_mask = GetU32(masks + 12);
  return 4 * count;
}

// The colour masks of 16- and 32-bit pixels: the bit fields', checked, or
// the default ones. Says where the headers end, the masks after them
// included.
uint64_t ReadMasks(TInputFile& file, BmpLayout& layout, const unsigned char* info, uint32_t header_size) {
  uint64_t header_end = kFileHeaderSize + header_size;
  if (!layout.bit_fields) {
    SetDefaultMasks(layout);
    return header_end;
  }
  header_end += ReadBitFields(file, layout, info, header_size);
  for (uint32_t mask : layout.masks) {
    if ((layout.bits == 16 && mask > 0xFFFF) || !OneRunOfBits(mask)) NotValid();
  }
  return header_end;
}

// The palette of a picture of 8 bits a pixel or fewer, which lies between
// the headers' end and the pixel data.
void ReadPalette(TInputFile& file, BmpLayout& layout, uint64_t header_end, const InfoHeader& info) {
  const uint32_t full = uint32_t{1} << layout.bits;
  if (info.colors_used > full) NotValid();
  uint64_t count = info.colors_used ? info.colors_used : full;
  // A short palette: the entries that do not fit before the pixel data
  // are missing, and indices beyond the palette give black.
  count = std::min<uint64_t>(count, (layout.pixel_offset - header_end) / info.palette_entry_size);
  unsigned char entries[256 * 4];
  ReadExact(file, entries, static_cast<size_t>(count * info.palette_entry_size));
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* e = entries + i * info.palette_entry_size;
    layout.palette[i] = Rgb(e[2], e[1], e[0]);
  }
}

// Reads the headers, masks and palette, and leaves the file at the pixel data.
BmpLayout ReadLayout(TInputFile& file) {
  unsigned char header[kFileHeaderSize + kLargestHeaderSize];
  BmpLayout layout;
  const InfoHeader info = ReadHeaders(file, layout, header);
  CheckCompression(layout);
  const uint64_t header_end = ReadMasks(file, layout, header + kFileHeaderSize, info.size);
  if (layout.pixel_offset < header_end || layout.pixel_offset > file.Size()) NotValid();
  if (layout.bits <= 8) ReadPalette(file, layout, header_end, info);
  file.Seek(layout.pixel_offset);
  return layout;
}

// ------------------------------------------------------- row conversions
//
// Each converts n pixels, from pixel `from` of a piece of a row whose first
// pixel starts the byte at `base`, into dst.

void ConvertPalette1(const unsigned char* base, size_t from, size_t n, TColor* dst, const TColor* palette) {
  for (size_t i = from; i < from + n; ++i) *dst++ = palette[(base[i >> 3] >> (7 - (i & 7))) & 1];
}

void ConvertPalette4(const unsigned char* base, size_t from, size_t n, TColor* dst, const TColor* palette) {
  for (size_t i = from; i < from + n; ++i) *dst++ = palette[(base[i >> 1] >> ((i & 1) ? 0 : 4)) & 15];
}

void ConvertPalette8(const unsigned char* base, size_t from, size_t n, TColor* dst, const TColor* palette) {
  const unsigned char* src = base + from;
  for (size_t i = 0; i < n; ++i) dst[i] = palette[src[i]];
}

void ConvertWords16(const unsigned char* base, size_t from, size_t n, TColor* dst, const TColor* table) {
  const unsigned char* src = base + 2 * from;
  for (size_t i = 0; i < n; ++i, src += 2) dst[i] = table[GetU16(src)];
}

// The block has room for the bytes after the last pixel that the kernel
// reads (bmp_kernels.h).
void ConvertBgr24(const unsigned char* base, size_t from, size_t n, TColor* dst) {
  bmp_kernels::Bgr24ToColors(bmp_kernels::ChosenPath(), base + 3 * from, n, dst);
}

void ConvertBgrx32(const unsigned char* base, size_t from, size_t n, TColor* dst) {
  const unsigned char* src = base + 4 * from;
  for (size_t i = 0; i < n; ++i, src += 4) dst[i] = Rgb(src[2], src[1], src[0]);
}

void ConvertFields32(const unsigned char* base, size_t from, size_t n, TColor* dst, const Channel* channels) {
  const unsigned char* src = base + 4 * from;
  for (size_t i = 0; i < n; ++i, src += 4) {
    uint32_t word = GetU32(src);
    dst[i] = Rgb(channels[0].Value(word), channels[1].Value(word), channels[2].Value(word));
  }
}

uint64_t RowStride(const BmpLayout& layout) {
  const uint64_t row_bits = uint64_t(layout.width) * uint64_t(layout.bits);
  return layout.unpadded ? (row_bits + 7) / 8 : (row_bits + 31) / 32 * 4;
}

// Bytes of pixel data that rows stored as they are take. The last row may
// lack its padding: some writers leave it out.
uint64_t RowDataSize(const BmpLayout& layout) {
  const uint64_t row_bits = uint64_t(layout.width) * uint64_t(layout.bits);
  return layout.height ? RowStride(layout) * uint64_t(layout.height - 1) + (row_bits + 7) / 8 : 0;
}

// Turns a row's bytes into colours, as the layout's pixels are stored.
class RowConverter {
 public:
  explicit RowConverter(const BmpLayout& layout) : layout_(layout) {
    if (layout.bits == 16) {
      // Every 16-bit value gets its colour once, up front.
      Channel red(layout.masks[0]), green(layout.masks[1]), blue(layout.masks[2]);
      words16_.resize(65536);
      for (uint32_t v = 0; v < 65536; ++v) words16_[v] = Rgb(red.Value(v), green.Value(v), blue.Value(v));
    }
    plain32_ =
        layout.bits == 32 && layout.masks[0] == 0xFF0000 && layout.masks[1] == 0x00FF00 && layout.masks[2] == 0x0000FF;
    if (layout.bits == 32 && !plain32_) {
      for (uint32_t mask : layout.masks) channels_.emplace_back(mask);
    }
  }

  // Converts n pixels, from pixel `from` of a piece of a row whose first
  // pixel starts the byte at `base`, into dst.
  void Convert(const unsigned char* base, size_t from, size_t n, TColor* dst) const {
    switch (layout_.bits) {
      case 1:
        ConvertPalette1(base, from, n, dst, layout_.palette);
        break;
      case 4:
        ConvertPalette4(base, from, n, dst, layout_.palette);
        break;
      case 8:
        ConvertPalette8(base, from, n, dst, layout_.palette);
        break;
      case 16:
        ConvertWords16(base, from, n, dst, words16_.data());
        break;
      case 24:
        ConvertBgr24(base, from, n, dst);
        break;
      default:
        if (plain32_) {
          ConvertBgrx32(base, from, n, dst);
        } else {
          ConvertFields32(base, from, n, dst, channels_.data());
        }
    }
  }

 private:
  const BmpLayout layout_;
  std::vector<TColor> words16_;
  std::vector<Channel> channels_;
  bool plain32_ = false;
};

// The pixels of rows stored as they are, in scan order: top row first, so
// that the rows of a bottom-up file come from its end, a block of rows at a
// time, and a row wider than a block comes in pieces. The rows are read from
// the BMP file, or from the scratch file that a run-length picture was
// expanded into (where bytes never written are black).
class BmpRows : public TPixelSource {
 public:
  BmpRows(const BmpLayout& layout, std::unique_ptr<TInputFile> file, std::unique_ptr<TScratchFile> scratch)
      : layout_(layout),
        file_(std::move(file)),
        scratch_(std::move(scratch)),
        width_(static_cast<size_t>(layout.width)),
        stride_(RowStride(layout)),
        converter_(layout),
        data_end_(layout.pixel_offset + RowDataSize(layout)),
        rows_per_block_(stride_ <= tuning::kFileBlockBytes ? static_cast<size_t>(tuning::kFileBlockBytes / stride_)
                                                           : 0),
        // Pieces of a wide row start on a byte: a multiple of 8 pixels.
        piece_pixels_(tuning::kFileBlockBytes * 8 / static_cast<size_t>(layout.bits) / 8 * 8) {
    // Four bytes of room after a block: 24-bit pixels are read four bytes
    // at a time.
    if (scratch_) block_ = NewBuffer(PlacedBytes(tuning::kFileBlockBytes + 4));
  }

  void Rewind() override {
    y_ = 0;
    x_ = 0;
    block_rows_ = 0;
    piece_count_ = 0;
  }

  std::unique_ptr<TPixelReader> NewReader() const override;

  void Read(TColor* pixels, size_t count) override {
    while (count > 0) {
      const unsigned char* base;
      size_t from, available;
      if (rows_per_block_) {
        if (y_ < block_first_ || y_ >= block_first_ + block_rows_) LoadRows();
        base = data_ + (FileRow(y_) - block_file_row_) * stride_;
        from = x_;
        available = width_ - x_;
      } else {
        if (piece_y_ != y_ || x_ < piece_x_ || x_ >= piece_x_ + piece_count_) LoadPiece();
        base = data_;
        from = x_ - piece_x_;
        available = piece_x_ + piece_count_ - x_;
      }
      const size_t n = std::min(count, available);
      converter_.Convert(base, from, n, pixels);
      pixels += n;
      count -= n;
      x_ += n;
      if (x_ == width_) {
        x_ = 0;
        ++y_;
      }
    }
  }

 private:
  friend class BmpReader;
  uint64_t FileRow(uint64_t y) const { return layout_.top_down ? y : uint64_t(layout_.height) - 1 - y; }

  // Where a block or piece lies in the file.
  struct Span {
    uint64_t start = 0;
    size_t size = 0;  // 0: none (past the last row)
  };

  // Reads a block, and names the one after it, which the file's reader
  // reads ahead meanwhile.
  void Fetch(const Span& span, const Span& next) {
    if (scratch_) {
      unsigned char* const block = PlacedAt(block_.get(), span.start);
      if (int code = scratch_->ReadAt(span.start, block, span.size)) {
        throw EReadError(Format("%s. %s", kReadError, SysErrorMessage(code).c_str()));
      }
      data_ = block;
    } else {
      // Made when the rows are first read in order: readers do without.
      if (!ahead_) ahead_ = std::make_unique<TReadAhead>(*file_, tuning::kFileBlockBytes, 4);
      int error;
      if (ahead_->Read(span.start, span.size, data_, error, next.start, next.size) != span.size) ReadFailed();
    }
  }

  // The rows of the block that starts with row y in scan order: the first
  // of them in the file, and how many.
  uint64_t BlockRows(uint64_t y) const { return std::min<uint64_t>(rows_per_block_, uint64_t(layout_.height) - y); }
  uint64_t BlockFileRow(uint64_t y) const { return layout_.top_down ? y : uint64_t(layout_.height) - y - BlockRows(y); }
  Span BlockSpan(uint64_t y) const {
    if (y >= uint64_t(layout_.height)) return {};
    const uint64_t start = layout_.pixel_offset + BlockFileRow(y) * stride_;
    const uint64_t end = std::min(start + BlockRows(y) * stride_, data_end_);
    return {start, static_cast<size_t>(end - start)};
  }

  // The block of rows that starts with row y_ in scan order.
  void LoadRows() {
    Fetch(BlockSpan(y_), BlockSpan(y_ + BlockRows(y_)));
    block_first_ = y_;
    block_rows_ = BlockRows(y_);
    block_file_row_ = BlockFileRow(y_);
  }

  // The piece of row y that starts with pixel x (a multiple of piece_pixels_).
  Span PieceSpan(uint64_t y, size_t x) const {
    if (y >= uint64_t(layout_.height)) return {};
    const size_t count = std::min(piece_pixels_, width_ - x);
    const uint64_t start = layout_.pixel_offset + FileRow(y) * stride_ + uint64_t(x) * layout_.bits / 8;
    return {start, static_cast<size_t>((uint64_t(count) * layout_.bits + 7) / 8)};
  }

  // The piece of row y_ that holds pixel x_.
  void LoadPiece() {
    piece_x_ = x_ / piece_pixels_ * piece_pixels_;
    piece_count_ = std::min(piece_pixels_, width_ - piece_x_);
    piece_y_ = y_;
    const bool row_ends = piece_x_ + piece_count_ == width_;
    Fetch(PieceSpan(y_, piece_x_), row_ends ? PieceSpan(y_ + 1, 0) : PieceSpan(y_, piece_x_ + piece_count_));
  }

  const BmpLayout layout_;
  std::unique_ptr<TInputFile> file_;
  std::unique_ptr<TScratchFile> scratch_;
  const size_t width_;
  const uint64_t stride_;
  const RowConverter converter_;
  const uint64_t data_end_;
  const size_t rows_per_block_;  // 0: rows come in pieces
  const size_t piece_pixels_;
  std::unique_ptr<TReadAhead> ahead_;    // reads the BMP file
  TBuffer block_;                        // holds what is read from the scratch file, placed
  const unsigned char* data_ = nullptr;  // the block or piece read last

  uint64_t y_ = 0;  // the next pixel, in scan order
  size_t x_ = 0;
  uint64_t block_first_ = 0;  // rows in the block, in scan order
  uint64_t block_rows_ = 0;
  uint64_t block_file_row_ = 0;  // the block's first row in the file
  uint64_t piece_y_ = 0;         // the piece of a wide row in the block
  size_t piece_x_ = 0;
  size_t piece_count_ = 0;
};

// Reads the rows of a BMP file at any position, a piece of a row at a time,
// into a buffer of its own.
class BmpReader : public TPixelReader {
 public:
  explicit BmpReader(const BmpRows& rows)
      : rows_(rows), piece_pixels_(tuning::kReaderPieceBytes * 8 / static_cast<size_t>(rows.layout_.bits) / 8 * 8) {}

  void ReadAt(uint64_t first, size_t count, TColor* pixels) override {
    const uint64_t bits = static_cast<uint64_t>(rows_.layout_.bits);
    const uint64_t width = rows_.width_;
    const uint64_t stride = rows_.stride_;
    while (count > 0) {
      const uint64_t y = first / width;
      const uint64_t x = first % width;
      // The rows that the pixels asked for touch lie together in the file
      // (in the other order, bottom up): one read for as many of them as
      // the buffer holds, from the first byte needed to the last.
      const uint64_t rows = std::min<uint64_t>((first + count - 1) / width - y + 1, tuning::kReaderPieceBytes / stride);
      if (rows == 0) {
        const size_t n = ReadPiece(y, static_cast<size_t>(x), count, pixels);
        first += n;
        pixels += n;
        count -= n;
        continue;
      }
      const uint64_t end = std::min<uint64_t>(first + count, (y + rows) * width);
      // The pixels needed of row r, from `from` up to `to`.
      const auto from = [&](uint64_t r) { return r == y ? x : 0; };
      const auto to = [&](uint64_t r) { return std::min(width, end - r * width); };
      const uint64_t low = rows_.layout_.top_down ? y : y + rows - 1;
      const uint64_t high = rows_.layout_.top_down ? y + rows - 1 : y;
      const uint64_t start = RowStart(low) + from(low) * bits / 8;
      const unsigned char* data = Read(start, static_cast<size_t>(RowStart(high) + (to(high) * bits + 7) / 8 - start));
      for (uint64_t r = y; r < y + rows; ++r) {
        // Pixels of fewer than 8 bits may start within a byte.
        const uint64_t bit = from(r) * bits;
        const size_t n = static_cast<size_t>(to(r) - from(r));
        rows_.converter_.Convert(data + (RowStart(r) + bit / 8 - start), static_cast<size_t>(bit % 8 / bits), n,
                                 pixels);
        pixels += n;
      }
      count -= static_cast<size_t>(end - first);
      first = end;
    }
  }

  // The rows of the pixels, whole, as many as the buffer holds, in one
  // read: where ReadAt and Changes find them.
  void Hold(uint64_t first, size_t count) override {
    if (count == 0 || rows_.stride_ > tuning::kReaderPieceBytes) return;
    const uint64_t y = first / rows_.width_;
    ReadWholeRows(y, LastRowHeld(first, count));
  }

  // Compares the file's bytes of each pixel with those of the pixel before
  // it (SameAsBefore), and makes the colour of a pixel that differs only:
  // in a 24-bit row a stretch of one colour is a string of bytes equal to
  // itself shifted by one pixel. Rows that fit the buffer, as many as it
  // holds.
  TChangesFound Changes(uint64_t first, size_t count, TChange* changes, size_t most, size_t near) override {
    const uint64_t width = rows_.width_;
    const uint64_t stride = rows_.stride_;
    if (rows_.layout_.bits != 24 || first == 0 || count == 0 || stride > tuning::kReaderPieceBytes) return {};
    const uint64_t y = first / width;
    const uint64_t x = first % width;
    // The pixel before `first`, taken apart when it ends the row before, so
    // that the read below holds only the rows asked for (in a bottom-up
    // file, that row comes after them).
    unsigned char end_of_row_before[3];
    if (x == 0) std::memcpy(end_of_row_before, Read(RowStart(y - 1) + 3 * (width - 1), 3), 3);
    // Whole rows, as many as the buffer holds.
    const uint64_t last = LastRowHeld(first, count);
    const unsigned char* data = ReadWholeRows(y, last);
    const uint64_t start = RowStart(rows_.layout_.top_down ? y : last);
    const auto row = [&](uint64_t r) { return data + (RowStart(r) - start); };
    const unsigned char* before = x > 0 ? row(y) + 3 * (x - 1) : end_of_row_before;
    const bmp_kernels::TPath path = bmp_kernels::ChosenPath();
    const uint64_t end = std::min(first + count, (last + 1) * width);
    ChangeList list{rows_, changes, most, near, first, first, {}};
    for (uint64_t r = y; r <= last; ++r) {
      const unsigned char* pixels = row(r);
      const uint64_t row_first = r * width;
      const size_t to = static_cast<size_t>(std::min(width, end - row_first));
      size_t k = r == y ? static_cast<size_t>(x) : 0;
      if (k == 0) {
        if (std::memcmp(pixels, before, 3) != 0 && !list.Take(row_first, pixels)) return list.found;
        k = 1;
      }
      while (k < to) {
        k += bmp_kernels::SameAsBefore(path, pixels, k, to);
        if (k == to) break;
        if (!list.Take(row_first + k, pixels + 3 * k)) return list.found;
        ++k;
      }
      before = pixels + 3 * (width - 1);
    }
    list.found.passed = static_cast<size_t>(end - first);
    return list.found;
  }

 private:
  // The changes that Changes lists, and where it stops.
  struct ChangeList {
    const BmpRows& rows;
    TChange* changes;
    size_t most;
    size_t near;
    uint64_t first;
    uint64_t since;  // where the stretch that the next change ends is counted from
    TChangesFound found;

    // Pixel `at`, whose bytes are those at `bytes`, differs from the one
    // before it: listed (true), or the end of the finding.
    bool Take(uint64_t at, const unsigned char* bytes) {
      if (found.listed == most || at - since < near) {
        found.passed = static_cast<size_t>(at - first);
        return false;
      }
      TChange& change = changes[found.listed++];
      change.at = at;
      rows.converter_.Convert(bytes, 0, 1, &change.color);
      since = at;
      return true;
    }
  };

  // Where row r's bytes start in the file.
  uint64_t RowStart(uint64_t r) const { return rows_.layout_.pixel_offset + rows_.FileRow(r) * rows_.stride_; }
  // The last row of the `count` pixels from `first` on that the buffer
  // holds whole with the row of `first` and those between (rows no longer
  // than the buffer).
  uint64_t LastRowHeld(uint64_t first, size_t count) const {
    const uint64_t y = first / rows_.width_;
    return std::min({(first + count - 1) / rows_.width_, y + tuning::kReaderPieceBytes / rows_.stride_ - 1,
                     uint64_t(rows_.layout_.height) - 1});
  }
  // Rows y to last, whole, in one read: the bytes from the first of them
  // in the file (row y's top down, row last's bottom up).
  const unsigned char* ReadWholeRows(uint64_t y, uint64_t last) {
    const uint64_t start = RowStart(rows_.layout_.top_down ? y : last);
    const uint64_t row_bytes = (rows_.width_ * static_cast<uint64_t>(rows_.layout_.bits) + 7) / 8;
    return Read(start, static_cast<size_t>(RowStart(rows_.layout_.top_down ? last : y) + row_bytes - start));
  }

  // The bytes from `offset` on: read into the buffer, unless the bytes it
  // holds from the read before take them in.
  const unsigned char* Read(uint64_t offset, size_t bytes) {
    if (offset >= held_ && offset + bytes <= held_ + held_bytes_)
      return PlacedAt(buffer_.get(), held_) + (offset - held_);
    held_bytes_ = 0;
    // Made by the thread that reads with it, at its first read; each read
    // placed at its file position's offset within a page (memory.h).
    if (!buffer_) buffer_ = NewBuffer(PlacedBytes(tuning::kReaderPieceBytes + 4));
    unsigned char* const at = PlacedAt(buffer_.get(), offset);
    int error;
    if (rows_.file_->ReadAt(offset, at, bytes, error) != bytes) ReadFailed();
    held_ = offset;
    held_bytes_ = bytes;
    return at;
  }

  // The first pixels of `count` from (x, y) in a row wider than the buffer:
  // as many as a piece holds, and says how many.
  size_t ReadPiece(uint64_t y, size_t x, size_t count, TColor* pixels) {
    const uint64_t bits = static_cast<uint64_t>(rows_.layout_.bits);
    const size_t n = std::min({count, rows_.width_ - x, piece_pixels_});
    const uint64_t bit = uint64_t(x) * bits;
    const unsigned char* data = Read(rows_.layout_.pixel_offset + rows_.FileRow(y) * rows_.stride_ + bit / 8,
                                     static_cast<size_t>((bit % 8 + uint64_t(n) * bits + 7) / 8));
    rows_.converter_.Convert(data, static_cast<size_t>(bit % 8 / bits), n, pixels);
    return n;
  }

  const BmpRows& rows_;
  const size_t piece_pixels_;
  TBuffer buffer_;     // with four bytes of room after a piece (see BmpRows)
  uint64_t held_ = 0;  // the bytes of the file it holds
  size_t held_bytes_ = 0;
};

std::unique_ptr<TPixelReader> BmpRows::NewReader() const {
  if (scratch_) return nullptr;  // the scratch file is read in order
  return std::make_unique<BmpReader>(*this);
}

// Run-length pictures are expanded into a scratch file of 24-bit rows,
// bottom row first, 3 bytes a pixel and no padding, which is then read like
// an uncompressed bottom-up BMP. This is the limit on its size: what an
// uncompressed BMP could hold.
constexpr uint64_t kMaxExpandedBytes = 0xFFFFFFFFu;

// Expands RLE8 or RLE4 data. Pixels it does not set stay black; runs and
// literal pixels past the end of a row are dropped, and a skip past the top
// row ends the picture.
// The decoder's loop, one operation of the data at a time, runs for every
// pixel of the picture: its cases stay together.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void ExpandRle(TInputFile& file, const BmpLayout& layout, TScratchFile& scratch) {
  const bool rle4 = layout.compression == kCompressionRle4;
  const int64_t width = layout.width;
  const int64_t height = layout.height;
  const TColor* palette = layout.palette;
  int64_t x = 0;
  int64_t y = 0;  // rows from the bottom
  unsigned char literal[256];
  unsigned char bgr[3 * 256];
  auto put = [&](const unsigned char* data, int64_t n) {
    if (int code = scratch.WriteAt(uint64_t(y * width + x) * 3, data, static_cast<size_t>(n) * 3)) {
      throw EWriteError(Format("%s. %s", kWriteError, SysErrorMessage(code).c_str()));
    }
  };
  auto set = [&](unsigned char* at, TColor c) {
    at[0] = static_cast<unsigned char>(c >> 16);
    at[1] = static_cast<unsigned char>(c >> 8);
    at[2] = static_cast<unsigned char>(c);
  };
  while (y < height) {
    unsigned char op[2];
    if (file.Read(op, 2) != 2) {
      // Data that stops right after the last pixel of the picture, without
      // an end mark, is complete.
      if (y == height - 1 && x >= width) return;
      ReadFailed();
    }
    // How many of the next pixels still land in the row.
    const int64_t room = std::max<int64_t>(0, width - x);
    if (op[0] > 0) {
      const int64_t n = std::min<int64_t>(op[0], room);
      if (n > 0) {
        const TColor pair[2] = {rle4 ? palette[op[1] >> 4] : palette[op[1]],
                                rle4 ? palette[op[1] & 15] : palette[op[1]]};
        for (int64_t i = 0; i < n; ++i) set(bgr + 3 * i, pair[i & 1]);
        put(bgr, n);
      }
      x += op[0];
      continue;
    }
    switch (op[1]) {
      case 0:  // end of line
        x = 0;
        ++y;
        break;
      case 1:  // end of bitmap
        return;
      case 2: {  // skip
        unsigned char delta[2];
        ReadExact(file, delta, 2);
        x += delta[0];
        y += delta[1];
        break;
      }
      default: {  // literal pixels
        const int count = op[1];
        size_t bytes = rle4 ? (static_cast<size_t>(count) + 1) / 2 : static_cast<size_t>(count);
        ReadExact(file, literal, bytes + (bytes & 1));
        const int64_t n = std::min<int64_t>(count, room);
        if (n > 0) {
          for (int64_t i = 0; i < n; ++i) {
            unsigned index = rle4 ? (literal[i >> 1] >> ((i & 1) ? 0 : 4)) & 15 : literal[i];
            set(bgr + 3 * i, palette[index]);
          }
          put(bgr, n);
        }
        x += count;
        break;
      }
    }
  }
}

}  // namespace

void TBitmap::LoadFromFile(const std::string& path) {
  auto file = std::make_unique<TInputFile>();
  // Nobody may change the picture while it is being read.
  if (int code = file->Open(path, /*deny_write=*/true)) {
    throw EFOpenError(
        Format("Cannot open file \"%s\". %s", ExpandFileName(path).c_str(), SysErrorMessage(code).c_str()));
  }
  if (file->Size() == 0) {
    SetSize(0, 0);
    return;
  }
  BmpLayout layout = ReadLayout(*file);
  // The new picture replaces this one only once it is ready, so that a
  // failure leaves the bitmap as it was.
  TBitmap picture;
  if (layout.width == 0 || layout.height == 0) {
    picture.SetSource(layout.width, layout.height, nullptr);
  } else if (layout.compression == kCompressionRle8 || layout.compression == kCompressionRle4) {
    const uint64_t expanded = PixelsIn(layout.width, layout.height) * 3;
    if (expanded > kMaxExpandedBytes) {
      throw EInvalidGraphic(
          Format("A run-length picture of %d x %d pixels is larger than this program expands "
                 "(4 GiB of pixels)",
                 layout.width, layout.height));
    }
    auto scratch = std::make_unique<TScratchFile>();
    if (int code = scratch->Create()) {
      throw EFCreateError(Format("Cannot create a temporary file. %s", TrimmedSysErrorMessage(code).c_str()));
    }
    ExpandRle(*file, layout, *scratch);
    if (int code = scratch->Flush()) throw EWriteError(Format("%s. %s", kWriteError, SysErrorMessage(code).c_str()));
    BmpLayout rows = layout;
    rows.bits = 24;
    rows.top_down = false;
    rows.pixel_offset = 0;
    rows.unpadded = true;
    picture.SetSource(layout.width, layout.height, std::make_unique<BmpRows>(rows, nullptr, std::move(scratch)));
  } else {
    // A file too short for its rows fails here, before anything is written.
    if (RowDataSize(layout) > file->Size() - layout.pixel_offset) ReadFailed();
    picture.SetSource(layout.width, layout.height, std::make_unique<BmpRows>(layout, std::move(file), nullptr));
  }
  Swap(picture);
}

namespace {

// True when a pixel of the rows (16 or 32 bits each) has less than all of
// the alpha mask's bits set. The rows are read in pieces of at most a block.
bool RowsHoldTransparency(TInputFile& file, const BmpLayout& layout) {
  const uint64_t pixel_bytes = uint64_t(layout.bits) / 8;
  const uint64_t stride = RowStride(layout);
  const uint64_t pixel_end = uint64_t(layout.width) * pixel_bytes;
  std::vector<unsigned char> piece(static_cast<size_t>(std::min<uint64_t>(stride, tuning::kFileBlockBytes / 4 * 4)));
  for (int y = 0; y < layout.height; ++y) {
    for (uint64_t start = 0; start < stride; start += piece.size()) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), stride - start));
      const size_t n = file.Read(piece.data(), want);
      for (uint64_t at = 0; at + pixel_bytes <= n && start + at < pixel_end; at += pixel_bytes) {
        const unsigned char* p = piece.data() + at;
        const uint32_t word = pixel_bytes == 4 ? GetU32(p) : GetU16(p);
        if ((word & layout.alpha_mask) != layout.alpha_mask) return true;
      }
      if (n < want) return false;
    }
  }
  return false;
}

}  // namespace

bool BmpFileHasTransparency(const std::string& path) {
  TInputFile file;
  if (file.Open(path) != 0 || file.Size() == 0) return false;
  try {
    const BmpLayout layout = ReadLayout(file);
    if (!layout.bit_fields || layout.alpha_mask == 0) return false;
    return RowsHoldTransparency(file, layout);
  } catch (const Exception&) {
    return false;
  }
}
