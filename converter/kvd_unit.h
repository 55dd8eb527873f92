// The KVD image codec.
//
// A KVD file ("Kovadex Image", .kvd) holds a picture losslessly as the list
// of colour changes that a scan of its pixels meets: rows from top to
// bottom, each row from left to right, a run of one colour continuing from
// the end of a row into the next. There is no signature, version, palette
// or other compression.
//
// The file is a plain sequence of 12-byte records, nothing before, between
// or after them. Each record is three 32-bit signed little-endian integers:
//
//   offset 0  X      header: width    change: column where it takes effect
//   offset 4  Y      header: height   change: row of that pixel
//   offset 8  Color  header: colour of pixel (0, 0)
//                    change: colour in force from that pixel on
//
//   record 0        header (width, height, colour of the top-left pixel)
//   records 1..n-2  changes, in scan order, each at a later pixel than the
//                   one before and to a colour other than the one in force
//   record n-1      terminator (0, height, 0xFFFFFFFF): a change to the
//                   invalid colour at the first pixel below the picture
//
// Colours are COLORREF values 0x00BBGGRR. A picture of one colour is 24
// bytes; in general a file is 12 * (2 + number of colour changes) bytes.
// Example, 2x2, top row red, bottom row blue:
//   02 00 00 00 02 00 00 00 FF 00 00 00   header
//   00 00 00 00 01 00 00 00 00 00 FF 00   change at (0, 1) to blue
//   00 00 00 00 02 00 00 00 FF FF FF FF   terminator
//
// The decoder reads one record ahead of the pixel it paints, so it needs the
// record after the last change inside the picture (the terminator); records
// after that are never read. A record the scan never meets (outside the
// picture, or at a pixel already passed) is never applied: the colour then
// in force fills the rest of the picture.
#pragma once

#include <cstdint>
#include <string>

#include "platform/graphics.h"

struct TKvdRecord {
  int32_t X;
  int32_t Y;
  int32_t Color;
};
static_assert(sizeof(TKvdRecord) == 12, "a KVD record is 12 bytes");

// Encodes the bitmap into the named file, which takes the place of any
// earlier file of that name only once it is complete. A picture without
// pixels raises EInvalidGraphic and writes nothing. File failures raise
// EInOutError; the earlier file then stays as it was.
void WriteKvdFile(const std::string& file_name, const TBitmap& bitmap);

// Decodes the named file into the bitmap. Raises EInOutError for file
// failures ("Read beyond end of file" for a file that ends too early) and
// EInvalidGraphic for a header whose size is not a picture we can hold. The
// file's attributes are as they were afterwards, whatever happens.
void ReadKvdFile(const std::string& file_name, TBitmap& bitmap);

// Stores the file's attribute bits and clears them; failures are ignored.
void SaveAttributes(const std::string& file_name);
// Puts back the bits that SaveAttributes stored; failures are ignored.
void RestoreAttributes(const std::string& file_name);
