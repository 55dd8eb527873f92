// A KVD image decoded at a smaller size as its bytes arrive: what the
// desktop's picture loaders (the gdk-pixbuf loader, the Windows thumbnail
// handler) make of a file. Pure: bytes in, rows of pixels out, no files and
// no system calls.
//
//   TScaledKvdDecoder decoder;
//   while (more bytes) {
//     decoder.Feed(piece, size);            // may raise EInvalidGraphic
//     if (decoder.HasHeader() && !decoder.Started()) {
//       check Width() x Height(), choose the size (FitThumbnail)
//       decoder.Start(out_width, out_height, [](int row, const TColor* pixels) { ... });
//     }
//   }
//   decoder.Finish();                       // raises EInOutError when it ended early
//
// Each output pixel is the rounded average of the source pixels it covers:
// source column x falls into output column x * out_width / width (rounded
// down), rows alike. At the picture's own size the rows are its own.
// Output rows come out in order, each once, as soon as every source pixel
// they cover is known; `pixels` holds out_width colours (0x00BBGGRR) and is
// valid only during the call.
//
// A piece is not copied: it must stay valid until the next Feed, and until
// Start when the header came in it. Nothing of the caller's is kept after
// that. Memory: 4 bytes for each source column and 40 for each output
// column when scaled, one source row at the picture's own size, and a
// piece of 64 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "converter/kvd_unit.h"
#include "platform/graphics.h"

// The size a picture of width x height takes when it has to fit a square
// of max_side a side: the aspect kept (each side rounded, at least 1),
// never larger than the picture itself.
void FitThumbnail(int width, int height, int max_side, int& out_width, int& out_height);

class TScaledKvdDecoder {
 public:
  using RowSink = std::function<void(int row, const TColor* pixels)>;

  // Takes the next piece of the file; after Start, every row it completes
  // is handed out before it returns. Raises as TKvdDecoder::Feed.
  void Feed(const void* data, size_t size);
  bool HasHeader() const { return decoder_.HasHeader(); }
  int Width() const { return decoder_.Width(); }
  int Height() const { return decoder_.Height(); }

  // Once the header is in: the output size (each side clamped to 1 ..
  // the picture's own), and where the rows go. The rows the bytes fed so
  // far complete are handed out at once.
  void Start(int out_width, int out_height, RowSink sink);
  bool Started() const { return static_cast<bool>(sink_); }
  int OutWidth() const { return out_width_; }
  int OutHeight() const { return out_height_; }
  // Output rows handed out so far.
  int RowsDone() const { return rows_done_; }
  bool Complete() const { return Started() && rows_done_ == out_height_; }

  // The file has no more bytes: raises "Read beyond end of file" unless
  // the picture is complete; otherwise hands out the last rows.
  void Finish();

 private:
  void Drain();
  void Accumulate(const TColor* pixels, size_t n);
  void EmitRow(int out_row);
  int OutRow(int y) const;

  TKvdDecoder decoder_;
  RowSink sink_;
  int out_width_ = 0;
  int out_height_ = 0;
  bool scaled_ = false;
  int rows_done_ = 0;
  int x_ = 0;  // the next source pixel, when scaled
  int y_ = 0;
  std::vector<TColor> chunk_;        // pixels taken from the decoder at a time, or a row
  size_t row_filled_ = 0;            // of the row in chunk_, when not scaled
  std::vector<uint64_t> sums_;       // red, green, blue and count of each output column
  std::vector<uint32_t> column_of_;  // output column of each source column
  std::vector<uint32_t> first_of_;   // first source column of each output column, and the width
  std::vector<TColor> out_row_;
};
