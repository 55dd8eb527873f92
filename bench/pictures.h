// Test pictures for the benchmarks.
#pragma once

#include <cstdint>

#include "platform/graphics.h"

// Every pixel differs from its neighbours: the worst case for the format.
inline void PaintNoise(TBitmap& bitmap) {
  uint32_t state = 2463534242u;
  TColor* p = bitmap.Pixels();
  for (size_t i = 0; i < bitmap.PixelCount(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    TColor c = state & 0xFFFFFF;
    if (i > 0 && c == p[i - 1]) c ^= 1;
    p[i] = c;
  }
}

// A few flat shapes on a plain background: the common case.
inline void PaintShapes(TBitmap& bitmap) {
  const int w = bitmap.Width(), h = bitmap.Height();
  for (int y = 0; y < h; ++y) {
    TColor* row = bitmap.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      TColor c = 0xF0E0D0;
      if (x > w / 8 && x < w / 2 && y > h / 8 && y < h / 2) c = 0x2040C0;
      int64_t dx = x - 2 * w / 3, dy = y - 2 * h / 3, r = h / 4;
      if (dx * dx + dy * dy < r * r) c = 0x30A030;
      if (y > 7 * h / 8 && x < w / 3) c = 0x101010;
      row[x] = c;
    }
  }
}
