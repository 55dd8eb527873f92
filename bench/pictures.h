// Test pictures for the benchmarks, produced in scan order as a source of
// pixels, so that a picture of any size costs no memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/graphics.h"

class PictureSource : public TPixelSource {
 public:
  PictureSource(std::string kind, int width, int height) : kind_(std::move(kind)), width_(width), height_(height) {}

  void Rewind() override {
    x_ = y_ = 0;
    state_ = 2463534242u;
    last_ = kInvalidColor;
  }

  void Read(TColor* pixels, size_t count) override {
    for (size_t i = 0; i < count; ++i) {
      pixels[i] = kind_ == "noise" ? NextNoise() : Shape(x_, y_);
      if (++x_ == width_) {
        x_ = 0;
        ++y_;
      }
    }
  }

 private:
  // Every pixel differs from the one before it: the worst case for the format.
  TColor NextNoise() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    TColor c = state_ & 0xFFFFFF;
    if (c == last_) c ^= 1;
    last_ = c;
    return c;
  }

  // A few flat shapes on a plain background: the common case.
  TColor Shape(int64_t x, int64_t y) const {
    const int64_t w = width_, h = height_;
    TColor c = 0xF0E0D0;
    if (x > w / 8 && x < w / 2 && y > h / 8 && y < h / 2) c = 0x2040C0;
    int64_t dx = x - 2 * w / 3, dy = y - 2 * h / 3, r = h / 4;
    if (dx * dx + dy * dy < r * r) c = 0x30A030;
    if (y > 7 * h / 8 && x < w / 3) c = 0x101010;
    return c;
  }

  std::string kind_;
  int width_, height_;
  int x_ = 0, y_ = 0;
  uint32_t state_ = 2463534242u;
  TColor last_ = kInvalidColor;
};

// A picture of the kind ("noise" or "shapes"), backed by its source.
inline void MakePicture(TBitmap& bitmap, const std::string& kind, int width, int height) {
  bitmap.SetSource(width, height, std::make_unique<PictureSource>(kind, width, height));
}
