// The KVD format in code, inside the codec: where a record takes effect,
// and the encoder that turns pixels into records (pixels in, records out,
// no files). The records and the decoder are in kvd_unit.h; the work on
// files is in kvd_files.cpp.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "converter/kvd_unit.h"

static_assert(std::endian::native == std::endian::little,
              "records are stored in memory order, which must be little-endian");

namespace kvd_format {

inline int32_t AsField(TColor color) { return static_cast<int32_t>(color); }

inline void PutField(unsigned char* at, uint32_t value) { std::memcpy(at, &value, 4); }

// A record outside the picture takes effect nowhere.
constexpr uint64_t kNowhere = UINT64_MAX;

// The pixel, in scan order, at which a record takes effect, or kNowhere.
inline uint64_t RecordPixel(const TKvdRecord& record, int width, int height) {
  if (record.X < 0 || record.X >= width || record.Y < 0 || record.Y >= height) return kNowhere;
  return uint64_t(uint32_t(record.Y)) * uint32_t(width) + uint32_t(record.X);
}

// Writes the records of row y from column x to end, given the colour in
// force before x; returns the colour in force after end. Stretches of the
// colour in force are passed over eight pixels at a time; elsewhere every
// pixel's record is written into the file's buffer and kept only where the
// colour changes, without a branch on each pixel, which irregular pictures
// would mispredict.
// `out` is where the records go (Room(n) for up to n records, Wrote(k) for
// the k of them kept): the record file, or a block's records in memory.
template <typename Records>
TColor EncodeRow(Records& out, const TColor* row, int x, int end, int y, TColor current) {
  constexpr int kStretch = 64;
  while (x < end) {
    while (end - x >= 8) {
      TColor differs = 0;
      for (int k = 0; k < 8; ++k) differs |= row[x + k] ^ current;
      if (differs) break;
      x += 8;
    }
    if (x == end) break;
    const int stop = std::min(end, x + kStretch);
    unsigned char* const room = out.Room(kStretch);
    size_t kept = 0;
    // x and y go in as one 64-bit word: x in its low half.
    const uint64_t row_of_y = uint64_t{static_cast<uint32_t>(y)} << 32;
#if defined(__SSE2__)
    // Four pixels that each differ from the one before (most of a busy
    // picture) go in as four records, 48 bytes, in three stores.
    for (; stop - x >= 4; x += 4) {
      const __m128i colors = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const __m128i before = _mm_or_si128(_mm_slli_si128(colors, 4), _mm_cvtsi32_si128(static_cast<int>(current)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(colors, before)) != 0) break;
      const __m128i xs = _mm_add_epi32(_mm_set1_epi32(x), _mm_setr_epi32(0, 1, 2, 3));
      const __m128i ys = _mm_set1_epi32(y);
      const __m128 x_y_low = _mm_castsi128_ps(_mm_unpacklo_epi32(xs, ys));       // x0 y x1 y
      const __m128 x_c_low = _mm_castsi128_ps(_mm_unpacklo_epi32(xs, colors));   // x0 c0 x1 c1
      const __m128 y_c_low = _mm_castsi128_ps(_mm_unpacklo_epi32(ys, colors));   // y c0 y c1
      const __m128 x_y_high = _mm_castsi128_ps(_mm_unpackhi_epi32(xs, ys));      // x2 y x3 y
      const __m128 c_x_high = _mm_castsi128_ps(_mm_unpackhi_epi32(colors, xs));  // c2 x2 c3 x3
      const __m128 y_c_high = _mm_castsi128_ps(_mm_unpackhi_epi32(ys, colors));  // y c2 y c3
      unsigned char* at = room + kept * sizeof(TKvdRecord);
      _mm_storeu_ps(reinterpret_cast<float*>(at), _mm_shuffle_ps(x_y_low, x_c_low, _MM_SHUFFLE(2, 1, 1, 0)));
      _mm_storeu_ps(reinterpret_cast<float*>(at + 16), _mm_shuffle_ps(y_c_low, x_y_high, _MM_SHUFFLE(1, 0, 3, 2)));
      _mm_storeu_ps(reinterpret_cast<float*>(at + 32), _mm_shuffle_ps(c_x_high, y_c_high, _MM_SHUFFLE(3, 2, 3, 0)));
      kept += 4;
      current = row[x + 3];
    }
#endif
    for (; x < stop; ++x) {
      const TColor pixel = row[x];
      unsigned char* at = room + kept * sizeof(TKvdRecord);
      const uint64_t position = row_of_y | static_cast<uint32_t>(x);
      std::memcpy(at, &position, 8);
      PutField(at + 8, pixel);
      kept += pixel != current;
      current = pixel;
    }
    out.Wrote(kept);
  }
  return current;
}

// Encodes the pixels from position `first` on, given the colour in force
// before them; returns the colour in force after them.
template <typename Records>
TColor EncodePixels(Records& out, const TColor* pixels, size_t count, uint64_t first, int width, TColor current) {
  int x = static_cast<int>(first % static_cast<uint32_t>(width));
  int y = static_cast<int>(first / static_cast<uint32_t>(width));
  size_t i = 0;
  while (i < count) {
    // The part that lies in row y.
    const size_t n = std::min(count - i, static_cast<size_t>(width - x));
    current = EncodeRow(out, pixels + i - x, x, x + static_cast<int>(n), y, current);
    x += static_cast<int>(n);
    i += n;
    if (x == width) {
      x = 0;
      ++y;
    }
  }
  return current;
}

// Records made in memory, such as a block's (the `out` of EncodePixels).
struct TMemoryRecords {
  unsigned char* data;
  size_t count = 0;
  unsigned char* Room(size_t) { return data + count * sizeof(TKvdRecord); }
  void Wrote(size_t n) { count += n; }
};

}  // namespace kvd_format
