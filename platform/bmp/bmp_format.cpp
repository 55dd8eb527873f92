// The BMP format's shared pieces (see bmp_format.h): the failures of a file
// that does not hold, and the headers of the files the writer makes.
#include "platform/bmp/bmp_format.h"

#include <cstring>

#include "platform/sysutils.h"

namespace bmp_format {

void NotValid() { throw EInvalidGraphic(kNotValid); }
void ReadFailed() { throw EReadError(kReadError); }
void WriteFailed() { throw EWriteError(kWriteError); }

Bmp24Layout Bmp24LayoutOf(uint32_t width, uint32_t height) {
  Bmp24Layout layout;
  layout.row_bytes = (uint64_t{width} * 3 + 3) & ~uint64_t{3};
  layout.image_size = layout.row_bytes * uint64_t{height};
  layout.pixel_offset = kFileHeaderSize + kInfoHeaderSize;
  layout.file_size = layout.pixel_offset + layout.image_size;
  return layout;
}

void PutBmp24Headers(const Bmp24Layout& layout, uint32_t width, uint32_t height, unsigned char* header) {
  std::memset(header, 0, kFileHeaderSize + kInfoHeaderSize);
  header[0] = 'B';
  header[1] = 'M';
  PutU32(header + 2, static_cast<uint32_t>(layout.file_size));
  PutU32(header + 10, layout.pixel_offset);
  unsigned char* info = header + kFileHeaderSize;
  PutU32(info, kInfoHeaderSize);
  PutU32(info + 4, width);
  PutU32(info + 8, height);  // positive: bottom row first
  PutU16(info + 12, 1);      // planes
  PutU16(info + 14, 24);     // bits per pixel
  PutU32(info + 16, kCompressionNone);
  PutU32(info + 20, static_cast<uint32_t>(layout.image_size));
  // Resolution, colours used and important stay 0.
}

}  // namespace bmp_format
