// A KVD image decoded at a smaller size as its bytes arrive: what the
// desktop's picture loaders (the gdk-pixbuf loader, the Windows thumbnail
// handler) make of a file, through kvd_decoder_read_scaled. Pure: bytes in,
// rows of pixels out, no files and no system calls.
//
//   TScaledKvdDecoder decoder;
//   while (more bytes) {
//     decoder.Feed(piece, size);            // may raise kvd_format::EKvdError
//     if (decoder.HasHeader() && !decoder.Started()) {
//       check Width() x Height(), choose the size (FitThumbnail)
//       decoder.Start(out_width, out_height, [](int row, const TColor* pixels) { ... });
//     }
//   }
//   decoder.Finish();                       // raises EKvdError when it ended early
//
// Each output pixel is the rounded average of the source pixels it covers:
// source column x falls into output column x * out_width / width (rounded
// down), rows alike. At the picture's own size the rows are its own.
// Output rows come out in order, each once, as soon as every source pixel
// they cover is known; `pixels` holds out_width colours (0x00BBGGRR) and is
// valid only during the call.
//
// The picture's pixels are never written out one by one: each record's run
// of one colour is added to the output columns it covers, a stretch of
// whole rows at a time, and the columns a stretch covers whole are added at
// once when the output row is handed out. A thumbnail costs in proportion
// to the file's records and the thumbnail's size, whatever the picture's
// area; at the picture's own size (and width), in proportion to its pixels,
// which it then hands out.
//
// A piece is not copied: it must stay valid until the next Feed, and until
// Start when the header came in it. Nothing of the caller's is kept after
// that. Memory: about 70 bytes for each output column, one row of colours,
// and nothing for the source's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "libkvd/kvd_format.h"

// The size a picture of width x height takes when it has to fit a square
// of max_side a side: the aspect kept (each side rounded, at least 1),
// never larger than the picture itself.
void FitThumbnail(int width, int height, int max_side, int& out_width, int& out_height);

class TScaledKvdDecoder {
 public:
  using RowSink = std::function<void(int row, const TColor* pixels)>;

  // Before the first Feed: the system colours (see kvd_format.h).
  void SetSystemColors(const kvd_format::TSystemColors& colors) { colors_ = colors; }

  // Takes the next piece of the file; after Start, every row it completes
  // is handed out before it returns. Raises as TKvdDecoder::Feed: a header
  // whose width or height is below 1 (KVD_ERROR_SIZE).
  void Feed(const void* data, size_t size);
  bool HasHeader() const { return has_header_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Once the header is in: the output size (each side clamped to 1 ..
  // the picture's own), and where the rows go. The rows the bytes fed so
  // far complete are handed out at once. Raises EKvdError KVD_ERROR_LIMIT
  // for a picture of more than 2^56 pixels, whose sums would not fit.
  void Start(int out_width, int out_height, RowSink sink);
  bool Started() const { return static_cast<bool>(sink_); }
  int OutWidth() const { return out_width_; }
  int OutHeight() const { return out_height_; }
  bool Complete() const { return Started() && rows_done_ == out_height_; }

  // The file has no more bytes: raises EKvdError KVD_ERROR_TRUNCATED
  // unless the picture is complete.
  void Finish() const;

 private:
  void TakeRecords();
  void Paint(uint64_t end);
  void AddSpan(int x0, int x1, uint64_t rows);
  size_t ColumnOf(int x) const;
  void EmitRow();
  int FirstRowOf(int out_row) const;

  kvd_format::TRecordFeed feed_;
  kvd_format::TSystemColors colors_;

  bool has_header_ = false;
  int width_ = 0;
  int height_ = 0;
  uint64_t total_ = 0;
  uint64_t done_ = 0;      // pixels whose colour is known
  uint64_t earliest_ = 0;  // the first pixel a record may still take effect at
  TColor color_ = 0;       // the colour in force at pixel done_
  int x_ = 0;              // done_ as column and row
  int y_ = 0;

  RowSink sink_;
  int out_width_ = 0;
  int out_height_ = 0;
  bool scaled_ = false;             // the width or the height differs from the picture's
  int rows_done_ = 0;               // output rows handed out
  int band_end_ = 0;                // the first source row after the current output row
  double column_scale_ = 0;         // out_width / width
  std::vector<uint32_t> first_of_;  // first source column of each output column, and the width
  std::vector<uint64_t> sums_;      // red, green, blue and count of each output column
  std::vector<uint64_t> whole_;     // the same a source column, for stretches of whole columns: the
                                    // change where each starts and ends, summed up from the left
  std::vector<TColor> out_row_;
};
