// The KVD format's two halves, side by side: the records, the encoder
// (pixels in, records out) and the decoder (bytes in, pixels out): the C++
// inside of libkvd, on the standard library alone. Buffers in and out, no
// files and no system calls (the converter's kvd_files.cpp does the work on
// files; kvd.h is the C API over this).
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
//
// Any width and height from 1 to 2^31 - 1 is a picture; a header whose
// width or height is zero or negative is refused.
//
// A colour with its top bit set names a system colour by its low byte: the
// decoders paint it through their table of system colours (TSystemColors),
// which the caller passes in; the default is the classic scheme that
// kvd_system_colors() gives.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "libkvd/kvd.h"

static_assert(std::endian::native == std::endian::little,
              "records are stored in memory order, which must be little-endian");

// A colour 0x00BBGGRR, as the pixels hold it (the same type as the
// converter's bitmaps).
using TColor = uint32_t;

struct TKvdRecord {
  int32_t X;
  int32_t Y;
  int32_t Color;
};
static_assert(sizeof(TKvdRecord) == 12, "a KVD record is 12 bytes");

namespace kvd_format {

inline int32_t AsField(TColor color) { return static_cast<int32_t>(color); }

// The terminator's colour, which no pixel holds.
constexpr TColor kEndColor = 0xFFFFFFFF;

// The pixels of a picture of width x height.
inline uint64_t PixelCount(int width, int height) { return uint64_t(uint32_t(width)) * uint64_t(uint32_t(height)); }

// What the decoders report: a kvd_status (KVD_ERROR_SIZE for a header whose
// width or height is below 1, KVD_ERROR_LIMIT for a picture too large for
// the scaled decoder, KVD_ERROR_TRUNCATED for bytes that ended before the
// picture did) and the header's size. The C API turns it into its status,
// the converter into its own exceptions.
class EKvdError : public std::exception {
 public:
  EKvdError(kvd_status status, int width, int height);
  kvd_status Status() const { return status_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // "KVD image size <w> x <h> is not supported" for a size, else
  // kvd_error_message()'s sentence.
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  kvd_status status_;
  int width_;
  int height_;
  std::string message_;
};

// The sentence for a size that a reader does not accept, the one place it
// is written: "KVD image size <w> x <h> is not supported".
std::string SizeMessage(int width, int height);

// The table of system colours that a colour with its top bit set names by
// its low byte: entry (Color & 0xFF), black past the table's end; of any
// other colour the top byte is dropped. Not copied: the table must stay
// while a decoder uses it.
class TSystemColors {
 public:
  // The default: the classic scheme (kvd_system_colors()).
  TSystemColors();
  TSystemColors(const uint32_t* colors, size_t count) : colors_(colors), count_(count) {}
  // The colour a pixel takes from a record's colour.
  TColor Paint(TColor color) const {
    if (color & 0x80000000u) {
      const size_t index = color & 0xFF;
      return index < count_ ? colors_[index] & 0x00FFFFFF : 0;
    }
    return color & 0x00FFFFFF;
  }

 private:
  const uint32_t* colors_;
  size_t count_;
};

// The classic scheme of system colours, and its length.
const uint32_t* DefaultSystemColors(size_t& count);

// Which of the fast paths the encoder and the decoder take: SSE2 in their
// loops (where the build has it), AVX2 to paint long runs and to take
// records eight at a time (where the processor has it too), AVX-512 for the
// decoder to take them sixteen at a time and for the encoder to pick out
// the changes among sixteen pixels (with SSE2 and AVX2). Chosen here, once;
// the tests run every path that Paths() lists against the reference codec
// (kvd_reference.h).
struct TPath {
  bool sse2 = false;
  bool avx2 = false;
  bool avx512 = false;
};
// The fastest path of this build on this processor.
TPath BestPath();
// Every path this build and processor can take, the plain one first.
size_t Paths(TPath* paths, size_t room);

// A record outside the picture takes effect nowhere.
constexpr uint64_t kNowhere = UINT64_MAX;

// The pixel, in scan order, at which a record takes effect, or kNowhere.
inline uint64_t RecordPixel(const TKvdRecord& record, int width, int height) {
  if (record.X < 0 || record.X >= width || record.Y < 0 || record.Y >= height) return kNowhere;
  return uint64_t(uint32_t(record.Y)) * uint32_t(width) + uint32_t(record.X);
}

// Records the encoder may write past those it keeps, and which the room
// it is given must hold.
constexpr size_t kEncoderSlack = 64;

// The encoder: makes the records of `count` pixels in scan order, the
// first of them at position `first` (y * width + x) of a picture `width`
// wide, given `current`, the colour in force before them. Writes the
// records at `records`, which has room for count + kEncoderSlack of them
// (what lies past the records kept is undefined), returns how many it kept
// and leaves in `current` the colour in force after the last pixel. The
// header and the terminator are the caller's.
size_t EncodePixels(const TColor* pixels, size_t count, uint64_t first, int width, TColor& current,
                    unsigned char* records);
// The same on a given path.
size_t EncodePixelsOn(TPath path, const TColor* pixels, size_t count, uint64_t first, int width, TColor& current,
                      unsigned char* records);

// The records of a KVD stream handed in pieces of any size: whole records
// are taken where they lie in the piece, and a record split between two
// pieces is kept until the next one completes it. Both decoders read
// through it.
class TRecordFeed {
 public:
  // The next piece; it is not copied, and must stay valid while records
  // are taken from it.
  void Feed(const void* data, size_t size) {
    in_ = static_cast<const unsigned char*>(data);
    in_end_ = in_ + size;
  }
  // The next record; false (keeping what there is of it) when the piece
  // runs out first.
  bool Take(TKvdRecord& record);
  // The records that lie whole in the piece from here, for loops that read
  // them in place (none while a split record waits to be completed), and
  // the step past those a loop has read.
  const unsigned char* Whole(size_t& records) const {
    records = carried_ != 0 ? 0 : static_cast<size_t>(in_end_ - in_) / sizeof(TKvdRecord);
    return in_;
  }
  void Skip(size_t records) { in_ += records * sizeof(TKvdRecord); }
  // Leaves the rest of the piece unread.
  void Drop() { in_ = in_end_; }

 private:
  const unsigned char* in_ = nullptr;
  const unsigned char* in_end_ = nullptr;
  unsigned char carry_[sizeof(TKvdRecord)] = {};
  size_t carried_ = 0;
};

// The header check, the one there is: KVD_ERROR_SIZE for a width or height
// below 1, else KVD_OK.
inline kvd_status HeaderStatus(const TKvdRecord& header) {
  return header.X <= 0 || header.Y <= 0 ? KVD_ERROR_SIZE : KVD_OK;
}
// The same, raising EKvdError.
void CheckHeader(const TKvdRecord& header);

}  // namespace kvd_format

// The decoder on its own: no files, no memory of its own beyond one partial
// record. It is fed the bytes of a KVD file in pieces of any size, checks
// the header as soon as its 12 bytes are in (before the caller sizes
// anything), and gives the picture back in scan order, any number of
// pixels at a time, rows running on into each other.
//
//   TKvdDecoder decoder;
//   while (more bytes) {
//     decoder.Feed(piece, size);        // may raise EKvdError (header)
//     if (decoder.HasHeader()) ...      // Width(), Height() are known
//     n = decoder.Read(pixels, count);  // the next n pixels; fewer than
//                                       // count: feed the next piece
//   }
//   decoder.Finish();                   // raises EKvdError when it ended early
//
// A piece is not copied: it must stay valid until Read says that more
// bytes are needed (gives fewer pixels than asked); the bytes of a record
// split between two pieces are kept. Bytes after the record that ends the
// picture are ignored.
//
// Failures, as EKvdError:
//   KVD_ERROR_SIZE       (Feed, for a width or height below 1)
//   KVD_ERROR_TRUNCATED  (Finish, when the bytes ended before the picture did)
class TKvdDecoder {
 public:
  // Before the first Feed: the system colours (see TSystemColors), and the
  // path (BestPath() unless a test says otherwise).
  void SetSystemColors(const kvd_format::TSystemColors& colors) { colors_ = colors; }
  const kvd_format::TSystemColors& SystemColors() const { return colors_; }
  void SetPath(kvd_format::TPath path) { path_ = path; }

  // Takes the next piece of the file (see above).
  void Feed(const void* data, size_t size);
  // Whether the header has been read; until then the size is 0 x 0.
  bool HasHeader() const { return has_header_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // The header's colour, in force from the first pixel on.
  TColor HeaderColor() const { return header_color_; }

  // Fills up to `count` of the next pixels in scan order into `pixels`,
  // rows running on into each other; fewer only when more bytes are needed
  // or the picture is complete. Returns the pixels given, n. It writes
  // nothing past the `count` pixels, but may have painted some after the n
  // (which the next call paints again).
  size_t Read(TColor* pixels, size_t count);
  // The same, as a BMP file's blue, green and red bytes: 3 * n bytes at
  // `bgr`, and nothing past 3 * count.
  size_t ReadBgr(unsigned char* bgr, size_t count);
  // True when at least one more pixel can be given out without more bytes,
  // or the picture is complete.
  bool CanRead();
  // Pixels handed out, and in the whole picture.
  uint64_t PixelsDone() const { return done_; }
  uint64_t PixelCount() const { return total_; }
  // Every pixel has been handed out.
  bool Complete() const { return has_header_ && done_ == total_; }

  // The file has no more bytes: raises KVD_ERROR_TRUNCATED unless the bytes
  // fed so far decide every pixel of the picture.
  void Finish() const;

  // Goes on from the middle of a file, as a decoder that has read it up to
  // pixel `pixel` would, given that the records up to record `index` took
  // effect in turn and the last of them at pixel `earliest` - 1 (the
  // header: index and earliest 0), leaving `color` in force. The bytes fed
  // next are those of the record after it.
  void Resume(int width, int height, uint64_t index, uint64_t pixel, TColor color, uint64_t earliest);
  // Records that have taken effect, the header included; the one read
  // ahead does not count until the scan reaches its pixel.
  uint64_t RecordsApplied() const { return records_taken_ - (run_known_ ? 1 : 0); }

 private:
  bool TakeRecord(TKvdRecord& record);
  bool FindRunEnd();
  template <typename Out>
  size_t ReadInto(Out out, size_t count);
  template <bool kSse2, typename Out>
  size_t ReadWholeRecords(Out out, size_t base, size_t room);

  kvd_format::TRecordFeed feed_;
  kvd_format::TSystemColors colors_;
  kvd_format::TPath path_ = kvd_format::BestPath();

  bool has_header_ = false;
  int width_ = 0;
  int height_ = 0;
  uint64_t total_ = 0;
  TColor header_color_ = 0;
  uint64_t done_ = 0;           // pixels handed out
  TColor color_ = 0;            // the colour in force at pixel done_
  bool run_known_ = false;      // whether run_end_ is known
  uint64_t run_end_ = 0;        // where color_ stops: the pending record's pixel
  TColor next_color_ = 0;       // the colour from run_end_ on
  uint64_t earliest_ = 0;       // the first pixel a record may still take effect at
  uint64_t records_taken_ = 0;  // whole records taken from the bytes fed
};
