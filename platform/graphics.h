// The platform bitmap: a raster image of COLORREF pixels (0x00BBGGRR, red
// in the low byte) in one contiguous buffer, top row first, with BMP file
// loading and saving.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

using TColor = uint32_t;

// What a pixel read outside the picture yields; no real pixel has it.
constexpr TColor kInvalidColor = 0xFFFFFFFF;

// The largest picture the bitmap holds: 2^28 pixels (1 GiB of pixels), each
// side at most 2^20. Larger sizes are refused before anything is allocated.
constexpr int64_t kMaxBitmapPixels = int64_t{1} << 28;
constexpr int kMaxBitmapSide = 1 << 20;

// Zeroed memory for large buffers, from the system in whole pages (large
// pages where the system offers them, so that a big picture costs few page
// faults). Null when there is not enough memory.
void* AllocateZeroedMemory(size_t bytes);
void FreeZeroedMemory(void* memory, size_t bytes);

// True when a picture of this size may be allocated.
bool BitmapSizeAllowed(int64_t width, int64_t height);

// The system's colour for a system colour index (the system's GetSysColor).
TColor SystemColor(int index);

// Frees a picture's pixels.
struct TPixelsDeleter {
  size_t bytes = 0;
  void operator()(TColor* p) const { FreeZeroedMemory(p, bytes); }
};

class TBitmap {
 public:
  TBitmap() = default;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Resizing keeps no content; new pixels are black. Sizes below zero or
  // beyond the limit raise EInvalidGraphic.
  void SetWidth(int width) { SetSize(width, height_); }
  void SetHeight(int height) { SetSize(width_, height); }
  void SetSize(int width, int height);

  // The pixel at (x, y), or kInvalidColor outside the picture.
  TColor Pixel(int x, int y) const {
    if (static_cast<unsigned>(x) >= static_cast<unsigned>(width_) ||
        static_cast<unsigned>(y) >= static_cast<unsigned>(height_)) {
      return kInvalidColor;
    }
    return pixels_.get()[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
  }
  // Paints (x, y); outside the picture nothing happens.
  void SetPixel(int x, int y, TColor color) {
    if (static_cast<unsigned>(x) < static_cast<unsigned>(width_) &&
        static_cast<unsigned>(y) < static_cast<unsigned>(height_)) {
      pixels_.get()[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)] =
          PaintColor(color);
    }
  }

  // The colour a pixel holds after being painted with `color`: a value with
  // the top bit set names a system colour by its low byte; otherwise the top
  // byte is dropped, since the picture holds 24-bit colour.
  static TColor PaintColor(TColor color) {
    if (color & 0x80000000u) return SystemColor(static_cast<int>(color & 0xFF));
    return color & 0x00FFFFFF;
  }

  // All pixels, row after row, top row first (Width() * Height() of them).
  TColor* Pixels() { return pixels_.get(); }
  const TColor* Pixels() const { return pixels_.get(); }
  TColor* ScanLine(int y) { return pixels_.get() + static_cast<size_t>(y) * static_cast<size_t>(width_); }
  const TColor* ScanLine(int y) const {
    return pixels_.get() + static_cast<size_t>(y) * static_cast<size_t>(width_);
  }
  size_t PixelCount() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_); }

  // Loads a Windows BMP file. A file of zero bytes gives an empty picture.
  // Raises EFOpenError, EReadError or EInvalidGraphic.
  void LoadFromFile(const std::string& path);
  // Saves an uncompressed 24-bit bottom-up BMP in place of `path`.
  // Raises EFCreateError when the file cannot be created, EWriteError when
  // it cannot be written; the earlier file then stays as it was.
  void SaveToFile(const std::string& path) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<TColor, TPixelsDeleter> pixels_;
};
