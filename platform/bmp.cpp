// Reading and writing Windows BMP files for TBitmap.
//
// The file layout, all numbers little-endian:
//
//   file header, 14 bytes
//      0  "BM"
//      2  u32  file size (not used: many writers get it wrong)
//      6  u32  reserved
//     10  u32  offset of the pixel data from the start of the file
//
//   info header, starting with its own size (u32):
//     12 bytes (OS/2 core header)
//      4  u16  width, u16 height (always bottom row first)
//      8  u16  planes (1), u16 bits per pixel (1, 4, 8 or 24)
//     40 bytes and longer
//      4  i32  width, i32 height (negative: top row first)
//     12  u16  planes (1), u16 bits per pixel (1, 4, 8, 16, 24 or 32)
//     16  u32  compression: 0 none, 1 RLE8, 2 RLE4, 3 bit fields,
//              6 bit fields with alpha
//     20  u32  size of the pixel data (not used)
//     24  i32  horizontal and vertical pixels per metre (not used)
//     32  u32  colours used (0: all 2^bits of a palette picture)
//     36  u32  colours important (not used)
//     52 bytes add the red, green and blue masks (u32 each) at 40, 56 bytes
//     the alpha mask at 52; 108 and 124 bytes add colour space data that
//     the picture does not need.
//
//   bit-field masks: behind a 40-byte header, compression 3 puts three u32
//     masks (red, green, blue) and compression 6 four (with alpha). Longer
//     headers hold them inside. Each mask is one run of set bits.
//
//   palette (1, 4 and 8 bits per pixel): right after the header and masks,
//     entries of 4 bytes (blue, green, red, 0), or 3 bytes (blue, green, red)
//     after an OS/2 core header. It never reaches into the pixel data.
//
//   pixel data: rows of pixels, each row padded to a multiple of 4 bytes,
//     bottom row first unless the height is negative. A pixel is a palette
//     index (1 and 4 bits packed from the high bits of a byte down), a 16-bit
//     word (5-5-5 unless bit fields say otherwise), blue, green, red bytes, or
//     a 32-bit word (blue, green, red, unused unless bit fields say otherwise).
//
//   RLE8 and RLE4 pixel data: pairs of bytes, bottom row first:
//     n > 0, c           n pixels of index c (RLE4: the two nibbles of c in turn)
//     0, 0               end of line
//     0, 1               end of bitmap
//     0, 2, dx, dy       skip dx pixels to the right and dy rows up
//     0, n >= 3, ...     n indices as they are (RLE4: two a byte), padded to
//                        an even number of bytes
//
// A damaged file ends in EInvalidGraphic (the headers make no sense) or
// EReadError (the data ends before the picture does); nothing in it is
// trusted before it is checked against the file's size and the bitmap's
// limits, and no pixel memory is allocated before those checks.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/graphics.h"
#include "platform/sysutils.h"

namespace {

constexpr char kNotValid[] = "Bitmap image is not valid";
constexpr char kReadError[] = "Stream read error";
constexpr char kWriteError[] = "Stream write error";

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kLargestHeaderSize = 124;

constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionRle8 = 1;
constexpr uint32_t kCompressionRle4 = 2;
constexpr uint32_t kCompressionBitFields = 3;
constexpr uint32_t kCompressionAlphaBitFields = 6;

[[noreturn]] void NotValid() { throw EInvalidGraphic(kNotValid); }
[[noreturn]] void ReadFailed() { throw EReadError(kReadError); }
[[noreturn]] void WriteFailed() { throw EWriteError(kWriteError); }

void ReadExact(TInputFile& file, void* data, size_t n) {
  if (file.Read(data, n) != n) ReadFailed();
}

uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t GetU32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void PutU16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void PutU32(unsigned char* p, uint32_t v) {
  PutU16(p, v);
  PutU16(p + 2, v >> 16);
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
  explicit Channel(uint32_t mask)
      : mask_(mask), shift_(mask ? std::countr_zero(mask) : 0), bits_(std::popcount(mask)) {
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
  uint64_t pixel_offset = 0;
  TColor palette[256] = {};  // entries the file lacks stay black
};

bool KnownHeaderSize(uint32_t size) {
  return size == kCoreHeaderSize || size == kInfoHeaderSize || size == 52 || size == 56 || size == 108 ||
         size == kLargestHeaderSize;
}

// Reads the headers, masks and palette, and leaves the file at the pixel data.
BmpLayout ReadLayout(TInputFile& file) {
  const uint64_t file_size = file.Size();
  unsigned char header[kFileHeaderSize + kLargestHeaderSize];
  ReadExact(file, header, kFileHeaderSize);
  if (header[0] != 'B' || header[1] != 'M') NotValid();
  BmpLayout layout;
  layout.pixel_offset = GetU32(header + 10);

  unsigned char* info = header + kFileHeaderSize;
  ReadExact(file, info, 4);
  const uint32_t header_size = GetU32(info);
  if (!KnownHeaderSize(header_size)) NotValid();
  ReadExact(file, info + 4, header_size - 4);

  int64_t width = 0;
  int64_t height = 0;
  uint32_t planes = 0;
  uint32_t colors_used = 0;
  uint32_t palette_entry_size = 4;
  if (header_size == kCoreHeaderSize) {
    width = GetU16(info + 4);
    height = GetU16(info + 6);
    planes = GetU16(info + 8);
    layout.bits = GetU16(info + 10);
    palette_entry_size = 3;
    if (layout.bits != 1 && layout.bits != 4 && layout.bits != 8 && layout.bits != 24) NotValid();
  } else {
    width = static_cast<int32_t>(GetU32(info + 4));
    height = static_cast<int32_t>(GetU32(info + 8));
    planes = GetU16(info + 12);
    layout.bits = GetU16(info + 14);
    layout.compression = GetU32(info + 16);
    colors_used = GetU32(info + 32);
  }
  if (planes != 1 || width < 0) NotValid();
  if (height < 0) {
    layout.top_down = true;
    height = -height;
  }
  if (!BitmapSizeAllowed(width, height)) NotValid();
  layout.width = static_cast<int>(width);
  layout.height = static_cast<int>(height);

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

  uint64_t header_end = kFileHeaderSize + header_size;
  if (layout.bit_fields) {
    if (header_size >= 52) {
      for (int i = 0; i < 3; ++i) layout.masks[i] = GetU32(info + 40 + 4 * i);
    } else {
      // The masks follow a 40-byte header; the alpha mask is not needed.
      unsigned char masks[16];
      uint32_t count = layout.compression == kCompressionAlphaBitFields ? 4 : 3;
      ReadExact(file, masks, 4 * count);
      for (int i = 0; i < 3; ++i) layout.masks[i] = GetU32(masks + 4 * i);
      header_end += 4 * count;
    }
    for (uint32_t mask : layout.masks) {
      if ((bits == 16 && mask > 0xFFFF) || !OneRunOfBits(mask)) NotValid();
    }
  } else if (bits == 16) {
    layout.masks[0] = 0x7C00;
    layout.masks[1] = 0x03E0;
    layout.masks[2] = 0x001F;
  } else if (bits == 32) {
    layout.masks[0] = 0xFF0000;
    layout.masks[1] = 0x00FF00;
    layout.masks[2] = 0x0000FF;
  }

  if (layout.pixel_offset < header_end || layout.pixel_offset > file_size) NotValid();

  if (bits <= 8) {
    const uint32_t full = uint32_t{1} << bits;
    if (colors_used > full) NotValid();
    uint64_t count = colors_used ? colors_used : full;
    // A short palette: the entries that do not fit before the pixel data
    // are missing, and indices beyond the palette give black.
    count = std::min<uint64_t>(count, (layout.pixel_offset - header_end) / palette_entry_size);
    unsigned char entries[256 * 4];
    ReadExact(file, entries, static_cast<size_t>(count * palette_entry_size));
    for (uint64_t i = 0; i < count; ++i) {
      const unsigned char* e = entries + i * palette_entry_size;
      layout.palette[i] = Rgb(e[2], e[1], e[0]);
    }
  }
  file.Seek(layout.pixel_offset);
  return layout;
}

// ------------------------------------------------------- row conversions

void ConvertPalette1(const unsigned char* src, TColor* dst, int width, const TColor* palette) {
  for (int x = 0; x < width; ++x) dst[x] = palette[(src[x >> 3] >> (7 - (x & 7))) & 1];
}

void ConvertPalette4(const unsigned char* src, TColor* dst, int width, const TColor* palette) {
  for (int x = 0; x < width; ++x) dst[x] = palette[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15];
}

void ConvertPalette8(const unsigned char* src, TColor* dst, int width, const TColor* palette) {
  for (int x = 0; x < width; ++x) dst[x] = palette[src[x]];
}

void ConvertWords16(const unsigned char* src, TColor* dst, int width, const TColor* table) {
  for (int x = 0; x < width; ++x, src += 2) dst[x] = table[GetU16(src)];
}

void ConvertBgr24(const unsigned char* src, TColor* dst, int width) {
  for (int x = 0; x < width; ++x, src += 3) dst[x] = Rgb(src[2], src[1], src[0]);
}

void ConvertBgrx32(const unsigned char* src, TColor* dst, int width) {
  for (int x = 0; x < width; ++x, src += 4) dst[x] = Rgb(src[2], src[1], src[0]);
}

void ConvertFields32(const unsigned char* src, TColor* dst, int width, const Channel* channels) {
  for (int x = 0; x < width; ++x, src += 4) {
    uint32_t word = GetU32(src);
    dst[x] = Rgb(channels[0].Value(word), channels[1].Value(word), channels[2].Value(word));
  }
}

// Bytes of pixel data that rows stored as they are take. The last row may
// lack its padding: some writers leave it out.
uint64_t RowDataSize(const BmpLayout& layout) {
  const uint64_t row_bits = uint64_t(layout.width) * uint64_t(layout.bits);
  const uint64_t row_bytes = (row_bits + 31) / 32 * 4;
  return layout.height ? row_bytes * uint64_t(layout.height - 1) + (row_bits + 7) / 8 : 0;
}

// Rows stored as they are, one at a time through the file's buffer.
void DecodeRows(TInputFile& file, const BmpLayout& layout, TBitmap& bitmap) {
  const int width = layout.width;
  const int height = layout.height;
  const uint64_t row_bits = uint64_t(width) * uint64_t(layout.bits);
  const uint64_t row_bytes = (row_bits + 31) / 32 * 4;
  const uint64_t last_row_bytes = (row_bits + 7) / 8;
  const uint64_t needed = RowDataSize(layout);
  if (needed > file.Size() - layout.pixel_offset) ReadFailed();
  if (!needed) return;

  std::vector<TColor> words16;
  std::vector<Channel> channels;
  if (layout.bits == 16) {
    // Every 16-bit value gets its colour once, up front.
    Channel red(layout.masks[0]), green(layout.masks[1]), blue(layout.masks[2]);
    words16.resize(65536);
    for (uint32_t v = 0; v < 65536; ++v) words16[v] = Rgb(red.Value(v), green.Value(v), blue.Value(v));
  }
  const bool plain32 = layout.bits == 32 && layout.masks[0] == 0xFF0000 && layout.masks[1] == 0x00FF00 &&
                       layout.masks[2] == 0x0000FF;
  if (layout.bits == 32 && !plain32) {
    for (uint32_t mask : layout.masks) channels.emplace_back(mask);
  }

  std::vector<unsigned char> row(static_cast<size_t>(row_bytes));
  for (int i = 0; i < height; ++i) {
    ReadExact(file, row.data(), static_cast<size_t>(i + 1 < height ? row_bytes : last_row_bytes));
    TColor* dst = bitmap.ScanLine(layout.top_down ? i : height - 1 - i);
    const unsigned char* src = row.data();
    switch (layout.bits) {
      case 1: ConvertPalette1(src, dst, width, layout.palette); break;
      case 4: ConvertPalette4(src, dst, width, layout.palette); break;
      case 8: ConvertPalette8(src, dst, width, layout.palette); break;
      case 16: ConvertWords16(src, dst, width, words16.data()); break;
      case 24: ConvertBgr24(src, dst, width); break;
      default:
        if (plain32) {
          ConvertBgrx32(src, dst, width);
        } else {
          ConvertFields32(src, dst, width, channels.data());
        }
    }
  }
}

// RLE8 and RLE4 data. Pixels it does not set stay black; runs and literal
// pixels past the end of a row are dropped, and a skip past the top row
// ends the picture.
void DecodeRle(TInputFile& file, const BmpLayout& layout, TBitmap& bitmap) {
  const bool rle4 = layout.compression == kCompressionRle4;
  const int64_t width = layout.width;
  const int64_t height = layout.height;
  const TColor* palette = layout.palette;
  int64_t x = 0;
  int64_t y = 0;  // rows from the bottom
  unsigned char literal[256];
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
        TColor* dst = bitmap.ScanLine(static_cast<int>(height - 1 - y)) + x;
        if (rle4) {
          const TColor pair[2] = {palette[op[1] >> 4], palette[op[1] & 15]};
          for (int64_t i = 0; i < n; ++i) dst[i] = pair[i & 1];
        } else {
          std::fill(dst, dst + n, palette[op[1]]);
        }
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
          TColor* dst = bitmap.ScanLine(static_cast<int>(height - 1 - y)) + x;
          for (int64_t i = 0; i < n; ++i) {
            unsigned index = rle4 ? (literal[i >> 1] >> ((i & 1) ? 0 : 4)) & 15 : literal[i];
            dst[i] = palette[index];
          }
        }
        x += count;
        break;
      }
    }
  }
}

// A system message without the blanks and full stops at its end.
std::string TrimMessageEnd(std::string message) {
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
  return message;
}

}  // namespace

void TBitmap::LoadFromFile(const std::string& path) {
  TInputFile file;
  // Nobody may change the picture while it is being read.
  if (int code = file.Open(path, /*deny_write=*/true)) {
    throw EFOpenError(Format("Cannot open file \"%s\". %s", ExpandFileName(path).c_str(),
                             SysErrorMessage(code).c_str()));
  }
  if (file.Size() == 0) {
    SetSize(0, 0);
    return;
  }
  const BmpLayout layout = ReadLayout(file);
  const bool rle = layout.compression == kCompressionRle8 || layout.compression == kCompressionRle4;
  // A file too short for its rows fails before the picture's memory is
  // taken: a few bytes that claim a picture at the size limit must not cost
  // a gigabyte first.
  if (!rle && RowDataSize(layout) > file.Size() - layout.pixel_offset) ReadFailed();
  // The new picture replaces this one only once it is complete, so that a
  // failure leaves the bitmap as it was.
  TBitmap picture;
  picture.SetSize(layout.width, layout.height);
  if (rle) {
    DecodeRle(file, layout, picture);
  } else {
    DecodeRows(file, layout, picture);
  }
  pixels_.swap(picture.pixels_);
  std::swap(width_, picture.width_);
  std::swap(height_, picture.height_);
}

void TBitmap::SaveToFile(const std::string& path) const {
  TOutputFile file;
  if (int code = file.Create(path)) {
    throw EFCreateError(Format("Cannot create file \"%s\". %s", ExpandFileName(path).c_str(),
                               TrimMessageEnd(SysErrorMessage(code)).c_str()));
  }
  // The largest picture allowed needs less than 4 GiB, so the sizes fit the
  // header's 32-bit fields.
  const uint32_t row_bytes = (static_cast<uint32_t>(width_) * 3 + 3) & ~uint32_t{3};
  const uint32_t image_size = row_bytes * static_cast<uint32_t>(height_);
  const uint32_t pixel_offset = kFileHeaderSize + kInfoHeaderSize;

  unsigned char header[kFileHeaderSize + kInfoHeaderSize] = {};
  header[0] = 'B';
  header[1] = 'M';
  PutU32(header + 2, pixel_offset + image_size);
  PutU32(header + 10, pixel_offset);
  unsigned char* info = header + kFileHeaderSize;
  PutU32(info, kInfoHeaderSize);
  PutU32(info + 4, static_cast<uint32_t>(width_));
  PutU32(info + 8, static_cast<uint32_t>(height_));  // positive: bottom row first
  PutU16(info + 12, 1);                               // planes
  PutU16(info + 14, 24);                              // bits per pixel
  PutU32(info + 16, kCompressionNone);
  PutU32(info + 20, image_size);
  // Resolution, colours used and important stay 0.
  if (!file.Write(header, sizeof header)) WriteFailed();

  std::vector<unsigned char> row(row_bytes, 0);  // the padding stays 0
  // A picture without columns has rows of no bytes: nothing to write (and
  // no row buffer to write from).
  for (int y = row_bytes ? height_ - 1 : -1; y >= 0; --y) {
    const TColor* src = ScanLine(y);
    unsigned char* dst = row.data();
    for (int x = 0; x < width_; ++x, dst += 3) {
      const TColor c = src[x];
      dst[0] = static_cast<unsigned char>(c >> 16);  // blue
      dst[1] = static_cast<unsigned char>(c >> 8);   // green
      dst[2] = static_cast<unsigned char>(c);        // red
    }
    if (!file.Write(row.data(), row_bytes)) WriteFailed();
  }
  if (file.Commit() != 0) WriteFailed();
}
