// The BMP file format as the reader and the writer of BMP files share it
// (bmp_read.cpp, bmp_write.cpp): its layout, its constants, the
// little-endian fields and the failures of a file that does not hold.
// Defined in bmp_format.cpp; the vector kernels that convert its rows are
// bmp_kernels.h's.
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
// limits. Nothing of a picture's size is allocated: its rows are read as
// the bitmap is scanned, a block of rows (or a piece of a wide row) at a
// time, and written the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/graphics.h"

namespace bmp_format {

inline constexpr char kNotValid[] = "Bitmap image is not valid";
inline constexpr char kReadError[] = "Stream read error";
inline constexpr char kWriteError[] = "Stream write error";

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kLargestHeaderSize = 124;

constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionRle8 = 1;
constexpr uint32_t kCompressionRle4 = 2;
constexpr uint32_t kCompressionBitFields = 3;
constexpr uint32_t kCompressionAlphaBitFields = 6;

// EInvalidGraphic, EReadError and EWriteError with the messages above.
[[noreturn]] void NotValid();
[[noreturn]] void ReadFailed();
[[noreturn]] void WriteFailed();

inline uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t GetU32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void PutU16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void PutU32(unsigned char* p, uint32_t v) {
  PutU16(p, v);
  PutU16(p + 2, v >> 16);
}

// The file header and info header of an uncompressed 24-bit bottom-up file
// of width x height, as the writer makes every BMP file (kFileHeaderSize +
// kInfoHeaderSize bytes at `header`), and the sizes that follow from them.
struct Bmp24Layout {
  uint32_t pixel_offset;
  uint64_t row_bytes;
  uint64_t image_size;
  uint64_t file_size;  // more than 0xFFFFFFFF: no BMP file can hold it
};
Bmp24Layout Bmp24LayoutOf(uint32_t width, uint32_t height);
void PutBmp24Headers(const Bmp24Layout& layout, uint32_t width, uint32_t height, unsigned char* header);

}  // namespace bmp_format
