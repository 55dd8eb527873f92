// The platform bitmap: a raster image of COLORREF pixels (0x00BBGGRR, red
// in the low byte), with BMP file loading and saving.
//
// A bitmap holds its pixels in one of two ways:
//   in memory    one contiguous buffer, top row first, for pictures that are
//                painted pixel by pixel (SetSize, SetPixel, Pixels);
//   from a source  a picture being read from a file (a BMP being loaded, a
//                KVD file being decoded), produced in scan order each time
//                the bitmap is scanned (TBitmapScan), so that a conversion
//                holds only a few rows' worth of it at any time, whatever
//                its size.
// The first access to single pixels of a bitmap backed by a source reads
// the whole picture into memory (within the in-memory limits below); the
// converter's steps only scan.
//
// Defined in graphics.cpp, but for the BMP files: LoadFromFile in
// bmp/bmp_read.cpp, SaveToFile in bmp/bmp_write.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/memory.h"

using TColor = uint32_t;

class TBlockWork;
class TReadPass;

// What a pixel read outside the picture yields; no real pixel has it.
constexpr TColor kInvalidColor = 0xFFFFFFFF;

// The largest picture held in memory: 2^28 pixels (1 GiB of pixels), each
// side at most 2^20. Larger sizes are refused before anything is allocated.
// Pictures backed by a source have no such limit.
constexpr int64_t kMaxBitmapPixels = int64_t{1} << 28;
constexpr int kMaxBitmapSide = 1 << 20;

// True when the BMP file declares an alpha channel (bit fields with an
// alpha mask) and a pixel of it is not opaque: the transparency that a
// conversion drops. Reads the whole file; false for a file it cannot read.
// (Defined in bmp/bmp_read.cpp.)
bool BmpFileHasTransparency(const std::string& path);

// True when a picture of this size may be held in memory.
inline bool BitmapSizeAllowed(int64_t width, int64_t height) {
  return width >= 0 && height >= 0 && width <= kMaxBitmapSide && height <= kMaxBitmapSide &&
         width * height <= kMaxBitmapPixels;
}

// The pixels of a picture of width x height (each from 0 to 2^31 - 1).
inline uint64_t PixelsIn(int width, int height) { return uint64_t(uint32_t(width)) * uint64_t(uint32_t(height)); }

// The system's colour for a system colour index (the system's GetSysColor).
TColor SystemColor(int index);

// Frees a picture's pixels.
struct TPixelsDeleter {
  size_t bytes = 0;
  void operator()(TColor* p) const { FreeZeroedMemory(p, bytes); }
};

// A pixel that differs from the one before it (TPixelReader::Changes):
// where it is in scan order, and its colour.
struct TChange {
  uint64_t at = 0;
  TColor color = 0;
};

// How far TPixelReader::Changes went, and how many changes it listed.
struct TChangesFound {
  size_t passed = 0;
  size_t listed = 0;
};

// Reads a picture's pixels at any position, for one thread; several
// threads each read with a reader of their own.
class TPixelReader {
 public:
  virtual ~TPixelReader() = default;
  // Fills `pixels` with the `count` pixels from position `first` in scan
  // order (y * width + x), rows running on into each other. Failures raise
  // what reading in order would raise.
  virtual void ReadAt(uint64_t first, size_t count, TColor* pixels) = 0;
  // The same pixels as a BMP file's blue, green and red bytes, 3 * count
  // of them at `bgr` and nothing after them, made straight from the
  // source's data where the reader can (true); false, having read
  // nothing, where it cannot (the default): the caller then reads colours.
  virtual bool ReadBgrAt(uint64_t /*first*/, size_t /*count*/, unsigned char* /*bgr*/) { return false; }
  // The pixels among the `count` from position `first` on that differ
  // from the pixel before each, as far as the reader finds them without
  // making the colours of the others (stretches of one colour, passed at
  // the speed of memory): lists them in order in `changes`, `most` at
  // most, and says how many pixels it passed (each one listed, or the same
  // as the one before it). It stops at the end of the pixels asked for or
  // of what its buffer holds, and before a change that it would not list:
  // one more than `most`, or one that comes fewer than `near` pixels after
  // the change listed before it (after `first`, for the first), where the
  // colours change too often to be worth the finding. With `most` 0 it
  // passes one stretch of one colour. A reader that cannot tell cheaply
  // (the default) passes none. Fails as ReadAt.
  virtual TChangesFound Changes(uint64_t /*first*/, size_t /*count*/, TChange* /*changes*/, size_t /*most*/,
                                size_t /*near*/) {
    return {};
  }
  // Reads the pixels from position `first` on, as many of the `count` as
  // its buffer holds, so that ReadAt and Changes among them read nothing
  // more: for a caller that is about to take them in several steps. Does
  // nothing by default. Fails as ReadAt.
  virtual void Hold(uint64_t /*first*/, size_t /*count*/) {}
  // Ends the reader's part in a pass (TReadPass::End): hands its source
  // what it read, for the check after the pass
  // (TPixelSource::ReadAnywhereAsInOrder). Until it is called, the reader
  // counts as having read nothing.
  virtual void EndPass() {}
};

// A picture's pixels produced in scan order: rows from the top, each from
// the left. Failures raise the exception of the kind the reading calls for.
class TPixelSource {
 public:
  virtual ~TPixelSource() = default;
  // Goes back to the first pixel.
  virtual void Rewind() = 0;
  // Fills `pixels` with the next `count` pixels, rows running on into each
  // other.
  virtual void Read(TColor* pixels, size_t count) = 0;
  // A reader of the pixels at any position (see TPixelReader), when the
  // source can be read out of order; null when it is read only in order.
  virtual std::unique_ptr<TPixelReader> NewReader() const { return nullptr; }

  // A pass of readers over the picture (TReadPass), in two steps:
  //   StartReadAnywhere()      forgets what readers handed in before;
  //   ... readers read the picture, each ends its part (EndPass) ...
  //   ReadAnywhereAsInOrder()  false when what they gave may differ from
  //                            what reading in order gives (a file whose
  //                            data is not all in order), or when they did
  //                            not read the whole picture (reads that
  //                            failed); the caller then reads the picture
  //                            in order. It changes nothing: asked again,
  //                            it answers the same.
  virtual void StartReadAnywhere() {}
  virtual bool ReadAnywhereAsInOrder() const { return true; }
};

class TBitmap {
 public:
  TBitmap() = default;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;
  ~TBitmap();

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Resizing keeps no content; new pixels are black. Sizes below zero or
  // beyond the limit raise EInvalidGraphic.
  void SetSize(int width, int height);
  // Makes the bitmap a picture of this size whose pixels come from
  // `source` (sizes of 1 to 2^31 - 1 a side).
  void SetSource(int width, int height, std::unique_ptr<TPixelSource> source);
  // Total number of pixels, whatever the size.
  uint64_t PixelTotal() const { return PixelsIn(width_, height_); }

  // The pixel at (x, y), or kInvalidColor outside the picture.
  TColor Pixel(int x, int y) const {
    if (static_cast<unsigned>(x) >= static_cast<unsigned>(width_) ||
        static_cast<unsigned>(y) >= static_cast<unsigned>(height_)) {
      return kInvalidColor;
    }
    if (source_) ReadIntoMemory();
    return pixels_.get()[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
  }
  // Paints (x, y); outside the picture nothing happens.
  void SetPixel(int x, int y, TColor color) {
    if (static_cast<unsigned>(x) < static_cast<unsigned>(width_) &&
        static_cast<unsigned>(y) < static_cast<unsigned>(height_)) {
      if (source_) ReadIntoMemory();
      pixels_.get()[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)] = PaintColor(color);
    }
  }

  // The colour a pixel holds after being painted with `color`: a value with
  // the top bit set names a system colour by its low byte; otherwise the top
  // byte is dropped, since the picture holds 24-bit colour.
  static TColor PaintColor(TColor color) {
    if (color & 0x80000000u) return SystemColor(static_cast<int>(color & 0xFF));
    return color & 0x00FFFFFF;
  }

  // All pixels, row after row, top row first (Width() * Height() of them),
  // in memory.
  TColor* Pixels() {
    if (source_) ReadIntoMemory();
    return pixels_.get();
  }
  const TColor* Pixels() const {
    if (source_) ReadIntoMemory();
    return pixels_.get();
  }
  size_t PixelCount() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_); }

  // A reader of the pixels at any position, for one thread (see
  // TPixelReader); null when the pixels come from a source that is read
  // only in order. It must be gone before the bitmap changes in any way.
  std::unique_ptr<TPixelReader> NewReader() const;
  // Makes something of the pixels: with `anywhere`, given a pass of
  // readers (TReadPass, one for each thread of a block work), when the
  // pixels can be read at any position; else, or when the readers may have
  // given other pixels than reading in order gives (see TPixelSource),
  // with `in_order`, which `again` tells to start afresh, since `anywhere`
  // made some of it. A failure of `anywhere` is raised as it is, unless
  // reading in order might not fail so.
  void ReadAnywhereOrInOrder(const std::function<void(TReadPass& pass)>& anywhere,
                             const std::function<void(bool again)>& in_order) const;

  // Loads a Windows BMP file. A file of zero bytes gives an empty picture.
  // Raises EFOpenError, EReadError or EInvalidGraphic.
  void LoadFromFile(const std::string& path);
  // Saves an uncompressed 24-bit bottom-up BMP in place of `path`.
  // Raises EInvalidGraphic, before anything is created, for a picture whose
  // file would reach 4 GiB (more than a BMP file holds); EFCreateError when
  // the file cannot be created, EWriteError when it cannot be written, or
  // the failure of the picture's source; the earlier file then stays as it
  // was.
  void SaveToFile(const std::string& path) const;

 private:
  friend class TBitmapScan;
  friend class TReadPass;
  // Takes the pixels from the source into memory, and drops the source.
  void ReadIntoMemory() const;
  void Swap(TBitmap& other);

  int width_ = 0;
  int height_ = 0;
  mutable std::unique_ptr<TColor, TPixelsDeleter> pixels_;
  mutable std::unique_ptr<TPixelSource> source_;
};

// A pass of readers over a bitmap's pixels at any position, one for each
// thread, each with memory of its own, checked once they are done against
// reading in order:
//   TReadPass pass(bitmap, readers);   readers start afresh
//   pass.GiveEach(bytes);              memory for each thread's buffers
//   pass.Run(work, blocks, ...);       the threads read and make the blocks
//   pass.End()                         true when they gave what reading in
//                                      order gives
// TBitmap::ReadAnywhereOrInOrder runs one and falls back on reading in order.
class TReadPass {
 public:
  // The readers of a new pass over `bitmap`, `readers` of them (what
  // readers handed in before is forgotten); none when the bitmap is read
  // only in order (Readable() is then false).
  TReadPass(const TBitmap& bitmap, size_t readers);
  TReadPass(const TReadPass&) = delete;
  TReadPass& operator=(const TReadPass&) = delete;
  ~TReadPass();

  bool Readable() const { return !readers_.empty(); }
  TPixelReader& Reader(size_t i) const { return *readers_[i]; }
  // Gives each reader's thread `bytes` of memory, rounded up to whole
  // pages, all in one buffer whose pages come as they are written and which
  // goes back to the system at once (memory.h).
  void GiveEach(size_t bytes);
  unsigned char* Memory(size_t i) const { return memory_.get() + i * memory_bytes_; }
  // Runs block_work(reader, memory, block) for every block on the threads
  // of `work` (see TBlockWork), each thread with its reader and its memory.
  void Run(TBlockWork& work, uint64_t blocks,
           const std::function<void(TPixelReader& reader, unsigned char* memory, uint64_t block)>& block_work) const;
  // Ends every reader's part, and says whether what they gave is what
  // reading in order gives (see TPixelSource::ReadAnywhereAsInOrder).
  bool End();
  // The same, asked again (or after a failure, of readers whose part did
  // not end): it changes nothing.
  bool AsInOrder() const;

 private:
  const TBitmap& bitmap_;
  std::vector<std::unique_ptr<TPixelReader>> readers_;
  TBuffer memory_;
  size_t memory_bytes_ = 0;
};

// Reads a bitmap's pixels once through, in scan order, a piece at a time:
// straight from memory, or from the bitmap's source, which starts again from
// its first pixel for each scan. One scan of a bitmap at a time.
class TBitmapScan {
 public:
  explicit TBitmapScan(const TBitmap& bitmap);
  // The next pixels, at most `most` of them (at least one while any are
  // left); `count` says how many, 0 at the end. They stay valid until the
  // next call.
  const TColor* Next(size_t most, size_t& count);

 private:
  const TBitmap& bitmap_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  std::unique_ptr<TColor[]> buffer_;
};
