// The KVD format's two halves (see kvd_format.h): the encoder, pixels in
// and records out, and the decoder, the bytes of a KVD file in and pixels
// in scan order out. No files: kvd_files.cpp and kvd.cpp feed them.
//
// The loops have a plain form and, where the build has SSE2, a vector one:
// each is a template on kSse2, instantiated for the paths this build can
// take, and BestPath() picks one.
#include "libkvd/kvd_format.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "libkvd/kvd_processor.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

using kvd_format::kNowhere;
using kvd_format::RecordPixel;
using kvd_format::TPath;
using kvd_format::TSystemColors;

namespace kvd_format {

namespace {

// The classic scheme of system colours, by index.
constexpr uint32_t kSystemColors[] = {
    0xC8D0D4, 0xA56E3A, 0x6A240A, 0x808080, 0xC8D0D4, 0xFFFFFF, 0x000000, 0x000000, 0x000000, 0xFFFFFF, 0xC8D0D4,
    0xC8D0D4, 0x808080, 0x6A240A, 0xFFFFFF, 0xC8D0D4, 0x808080, 0x808080, 0x000000, 0xC8D0D4, 0xFFFFFF, 0x404040,
    0xC8D0D4, 0x000000, 0xE1FFFF, 0xB5B5B5, 0x800000, 0xF0CAA6, 0xC0C0C0, 0xFF0000, 0xC8D0D4,
};

bool ProcessorHasAvx2() { return kvd_processor::Features().avx2; }
bool ProcessorHasAvx512() { return kvd_processor::Features().avx512; }

#if defined(__SSE2__)
constexpr bool kBuildHasSse2 = true;
#else
constexpr bool kBuildHasSse2 = false;
#endif

void PutField(unsigned char* at, uint32_t value) { std::memcpy(at, &value, 4); }

// Records made in memory: where the next one goes, and how many are kept.
struct Records {
  unsigned char* data;
  size_t count = 0;
  unsigned char* Room(size_t) { return data + count * sizeof(TKvdRecord); }
  void Wrote(size_t n) { count += n; }
};

#if defined(__x86_64__) || defined(__i386__)
// For each set of changes among eight pixels (bit k for pixel k), the
// places of the pixels that change, in turn, packed to the front.
struct PackOrder {
  unsigned char places[256][8];
};
constexpr PackOrder kPackOrder = [] {
  PackOrder order{};
  for (int changes = 0; changes < 256; ++changes) {
    int n = 0;
    for (int k = 0; k < 8; ++k) {
      if ((changes >> k) & 1) order.places[changes][n++] = static_cast<unsigned char>(k);
    }
  }
  return order;
}();

// Pixels that change colour now and then (a drawing's runs of a few pixels,
// and a busy picture's too), eight at a time where the processor has AVX2:
// the pixels that differ from the one before are picked out, their columns
// and colours packed to the front (by the table of their places), and their
// records (as many as they are) written in three stores of 32 bytes,
// without a branch on where they lie. Takes groups of eight from row[x] on
// while they lie before `stop`, a stretch's too (eight of the colour in
// force write nothing); writes the records at `at` (room for 8 more than it
// keeps) and returns how many; leaves `x` and `current` after the pixels
// taken.
__attribute__((target("avx2"))) size_t TakeChangesAvx2(const TColor* row, int& x, int stop, int y, TColor& current,
                                                       unsigned char* at) {
  const __m256i ys = _mm256_set1_epi32(y);
  const __m256i up_a_lane = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  const __m256i all_places = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // The three stores, of the fields x y c of each record in turn:
  //   x0 y c0 x1 y c1 x2 y | c2 x3 y c3 x4 y c4 x5 | y c5 x6 y c6 x7 y c7
  // each the packed columns and colours moved to their lanes, and the row,
  // blended: which record's column and colour stand in each lane.
  const __m256i columns_a = _mm256_setr_epi32(0, 0, 0, 1, 0, 0, 2, 0);
  const __m256i columns_b = _mm256_setr_epi32(0, 3, 0, 0, 4, 0, 0, 5);
  const __m256i columns_c = _mm256_setr_epi32(0, 0, 6, 0, 0, 7, 0, 0);
  const __m256i colors_a = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 0, 0);
  const __m256i colors_b = _mm256_setr_epi32(2, 0, 0, 3, 0, 0, 4, 0);
  const __m256i colors_c = _mm256_setr_epi32(0, 5, 0, 0, 6, 0, 0, 7);
  TColor in_force = current;
  size_t kept = 0;
  // The column in a register of its own (see TakeChangesAvx512).
  int column = x;
  for (; stop - column >= 8; column += 8) {
    const __m256i colors = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + column));
    const __m256i before = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(colors, up_a_lane),
                                              _mm256_set1_epi32(static_cast<int>(in_force)), 0x01);
    const unsigned changes =
        ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(colors, before)))) & 0xFF;
    in_force = row[column + 7];
    if (changes == 0) continue;  // eight of the colour in force: part of a stretch
    // Where all eight change (noise, most of a photo), they are in place.
    __m256i xs = _mm256_add_epi32(_mm256_set1_epi32(column), all_places);
    __m256i cs = colors;
    if (changes != 0xFF) {
      const __m256i places =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackOrder.places[changes])));
      xs = _mm256_add_epi32(_mm256_set1_epi32(column), places);
      cs = _mm256_permutevar8x32_epi32(colors, places);
    }
    auto* out = reinterpret_cast<__m256i*>(at + kept * sizeof(TKvdRecord));
    _mm256_storeu_si256(out,
                        _mm256_blend_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(xs, columns_a), ys, 0x92),
                                           _mm256_permutevar8x32_epi32(cs, colors_a), 0x24));
    _mm256_storeu_si256(out + 1,
                        _mm256_blend_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(xs, columns_b), ys, 0x24),
                                           _mm256_permutevar8x32_epi32(cs, colors_b), 0x49));
    _mm256_storeu_si256(out + 2,
                        _mm256_blend_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(xs, columns_c), ys, 0x49),
                                           _mm256_permutevar8x32_epi32(cs, colors_c), 0x92));
    kept += static_cast<size_t>(__builtin_popcount(changes));
  }
  x = column;
  current = in_force;
  return kept;
}

// Sixteen records in three words of sixteen fields: field l of word w is
// field (16w + l) % 3 of record (16w + l) / 3, its column, its row or its
// colour, which the masks mark.
struct SixteenRecords {
  alignas(64) int32_t record[3][16];
  uint16_t columns[3];
  uint16_t rows[3];
  uint16_t colors[3];
};
constexpr SixteenRecords kSixteenRecords = [] {
  SixteenRecords layout{};
  for (int f = 0; f < 48; ++f) {
    const int w = f / 16;
    const auto lane = static_cast<uint16_t>(1u << (f % 16));
    layout.record[w][f % 16] = f / 3;
    uint16_t& kind = f % 3 == 0 ? layout.columns[w] : f % 3 == 1 ? layout.rows[w] : layout.colors[w];
    kind = static_cast<uint16_t>(kind | lane);
  }
  return layout;
}();

// Pixels that change colour now and then (a drawing's runs of a few pixels,
// and a busy picture's too), sixteen at a time where the processor has
// AVX-512: the pixels that differ from the one before are picked out, their
// columns and colours packed to the front, and their records (as many as
// they are) written in three stores of 64 bytes, without a branch on
// where they lie. Takes groups of sixteen from row[x] on while they lie
// before `stop`, a stretch's too (sixteen of the colour in force write
// nothing: a drawing's stretches are a few groups long, and ending the step
// at them cost more than they); writes the records at `at` (room for 16
// more than it keeps) and returns how many; leaves `x` and `current` after
// the pixels taken.
__attribute__((target("avx512f"))) size_t TakeChangesAvx512(const TColor* row, int& x, int stop, int y, TColor& current,
                                                            unsigned char* at) {
  // Each field of the sixteen records from the packed columns (index j for
  // record j) or the packed colours (index 16 + j); the rows put in after.
  __m512i from[3];
  for (int w = 0; w < 3; ++w) {
    const __m512i record = _mm512_load_si512(kSixteenRecords.record[w]);
    from[w] = _mm512_mask_add_epi32(record, kSixteenRecords.colors[w], record, _mm512_set1_epi32(16));
  }
  const uint16_t* const rows = kSixteenRecords.rows;
  const __m512i steps = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i ys = _mm512_set1_epi32(y);
  __m512i before_all = _mm512_set1_epi32(static_cast<int>(current));
  size_t kept = 0;
  // The column in a register of its own: the records' stores might write
  // over x, as far as the compiler knows, which it would then read back.
  int column = x;
  for (; stop - column >= 16; column += 16) {
    const __m512i colors = _mm512_loadu_si512(row + column);
    // Each pixel beside the one before it: the last of the group before
    // (or the colour in force) first.
    const __m512i before = _mm512_maskz_alignr_epi32(0xFFFF, colors, before_all, 15);  // (see BgrOut)
    const __mmask16 changes = _mm512_cmpneq_epi32_mask(colors, before);
    if (changes == 0) continue;  // sixteen of the colour in force: part of a stretch
    const __m512i columns = _mm512_maskz_compress_epi32(changes, _mm512_add_epi32(_mm512_set1_epi32(column), steps));
    const __m512i packed = _mm512_maskz_compress_epi32(changes, colors);
    auto* const out = at + kept * sizeof(TKvdRecord);
    _mm512_storeu_si512(out, _mm512_mask_mov_epi32(_mm512_permutex2var_epi32(columns, from[0], packed), rows[0], ys));
    _mm512_storeu_si512(out + 64,
                        _mm512_mask_mov_epi32(_mm512_permutex2var_epi32(columns, from[1], packed), rows[1], ys));
    _mm512_storeu_si512(out + 128,
                        _mm512_mask_mov_epi32(_mm512_permutex2var_epi32(columns, from[2], packed), rows[2], ys));
    kept += static_cast<size_t>(__builtin_popcount(changes));
    before_all = colors;
  }
  x = column;
  current = static_cast<TColor>(_mm_extract_epi32(_mm512_maskz_extracti32x4_epi32(0xF, before_all, 3), 3));
  return kept;
}
#endif

// Writes the records of row y from column x to end, given the colour in
// force before x; returns the colour in force after end. Stretches of the
// colour in force are passed over several pixels at a time (16 with SSE2);
// elsewhere every pixel's record is written into the buffer and kept only
// where the colour changes, without a branch on each pixel, which irregular
// pictures would mispredict: a branch on each eight.
// `out` is where the records go, and how many are kept there. With AVX2,
// the changes among eight pixels go at once, however many, and with
// AVX-512 those among sixteen.
// The encoder's hot loop: its steps stay in one function, in registers.
template <bool kSse2, bool kAvx2, bool kAvx512>
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
TColor EncodeRow(Records& out, const TColor* row, int x, int end, int y, TColor current) {
  constexpr int kStretch = static_cast<int>(kEncoderSlack);
  // Whether pixels that each change colour are looked for in groups of
  // four (SSE2 alone): at first, and again once eight in turn have gone
  // by; not after a stretch cut them short, as in a drawing, whose runs are
  // a few pixels long, where looking for a group at every run costs more
  // than its pixels.
  [[maybe_unused]] bool in_turn = true;
  while (x < end) {
    if constexpr (kSse2) {
#if defined(__SSE2__)
      // Four pixels at a time, and 16 while they go on.
      const __m128i in_force = _mm_set1_epi32(static_cast<int>(current));
      const auto same = [&](int at) {
        return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at)), in_force);
      };
      while (end - x >= 4 && _mm_movemask_epi8(same(x)) == 0xFFFF) {
        x += 4;
        while (end - x >= 16 && _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(same(x), same(x + 4)),
                                                                _mm_and_si128(same(x + 8), same(x + 12)))) == 0xFFFF) {
          x += 16;
        }
      }
#endif
    } else {
      while (end - x >= 8) {
        TColor differs = 0;
        for (int k = 0; k < 8; ++k) differs |= row[x + k] ^ current;
        if (differs) break;
        x += 8;
      }
    }
    if (x == end) break;
    const int stop = std::min(end, x + kStretch);
    unsigned char* const room = out.Room(kStretch);
    size_t kept = 0;
    // x and y go in as one 64-bit word: x in its low half.
    const uint64_t row_of_y = uint64_t{static_cast<uint32_t>(y)} << 32;
    if constexpr (kSse2) {
#if defined(__SSE2__)
#if defined(__x86_64__) || defined(__i386__)
      // With AVX-512, every group of sixteen up to the row part's end,
      // stretches too (each keeps at most as many records as pixels), and
      // with AVX2 every group of eight; what is left goes on below.
      if constexpr (kAvx512) {
        kept += TakeChangesAvx512(row, x, end, y, current, room + kept * sizeof(TKvdRecord));
      } else if constexpr (kAvx2) {
        kept += TakeChangesAvx2(row, x, end, y, current, room + kept * sizeof(TKvdRecord));
      }
#endif
      // Four pixels that each differ from the one before (most of a busy
      // picture) go in as four records, 48 bytes, in three stores.
      for (; !kAvx2 && in_turn && stop - x >= 4; x += 4) {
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
      in_turn = kept > 0;
#endif
    }
    // Eight pixels at a time, until four of the colour in force follow: a
    // stretch again (after a shape's edge, mostly), passed over above; or
    // eight that each change colour, for the groups above.
    while (x < stop) {
      [[maybe_unused]] const size_t kept_before = kept;
      [[maybe_unused]] const bool eight = stop - x >= 8;
      for (const int group = std::min(stop, x + 8); x < group; ++x) {
        const TColor pixel = row[x];
        unsigned char* at = room + kept * sizeof(TKvdRecord);
        const uint64_t position = row_of_y | static_cast<uint32_t>(x);
        std::memcpy(at, &position, 8);
        PutField(at + 8, pixel);
        kept += pixel != current;
        current = pixel;
      }
      if constexpr (kSse2) {
#if defined(__SSE2__)
        if (eight && kept - kept_before == 8) {
          in_turn = true;
          break;
        }
        if (end - x >= 4 &&
            _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)),
                                              _mm_set1_epi32(static_cast<int>(current)))) == 0xFFFF) {
          in_turn = false;
          break;
        }
#endif
      } else if (end - x >= 4 && row[x] == current && row[x + 1] == current && row[x + 2] == current &&
                 row[x + 3] == current) {
        break;
      }
    }
    out.Wrote(kept);
  }
  return current;
}

}  // namespace

EKvdError::EKvdError(kvd_status status, int width, int height)
    : status_(status),
      width_(width),
      height_(height),
      message_(status == KVD_ERROR_SIZE || status == KVD_ERROR_LIMIT ? SizeMessage(width, height)
                                                                     : kvd_error_message(status)) {}

std::string SizeMessage(int width, int height) {
  char text[80];
  std::snprintf(text, sizeof text, "KVD image size %d x %d is not supported", width, height);
  return text;
}

TSystemColors::TSystemColors() : colors_(kSystemColors), count_(std::size(kSystemColors)) {}

const uint32_t* DefaultSystemColors(size_t& count) {
  count = std::size(kSystemColors);
  return kSystemColors;
}

TPath BestPath() {
  static const TPath best{kBuildHasSse2, kBuildHasSse2 && ProcessorHasAvx2(), kBuildHasSse2 && ProcessorHasAvx512()};
  return best;
}

size_t Paths(TPath* paths, size_t room) {
  TPath all[5];
  size_t n = 0;
  all[n++] = TPath{false, false, false};
  if (ProcessorHasAvx2()) all[n++] = TPath{false, true, false};
  if (kBuildHasSse2) all[n++] = TPath{true, false, false};
  if (kBuildHasSse2 && ProcessorHasAvx2()) all[n++] = TPath{true, true, false};
  if (kBuildHasSse2 && ProcessorHasAvx512()) all[n++] = TPath{true, true, true};
  std::copy_n(all, std::min(n, room), paths);
  return n;
}

namespace {

// The encoder on one path, row part by row part. The records are written
// through `records`, which the check of parameters that could be const does
// not follow.
template <bool kSse2, bool kAvx2, bool kAvx512>
size_t EncodeParts(const TColor* pixels, size_t count, uint64_t first, int width, TColor& current,
                   unsigned char* records) {  // NOLINT(readability-non-const-parameter)
  Records out{records};
  int x = static_cast<int>(first % static_cast<uint32_t>(width));
  int y = static_cast<int>(first / static_cast<uint32_t>(width));
  size_t i = 0;
  while (i < count) {
    // The part that lies in row y.
    const size_t n = std::min(count - i, static_cast<size_t>(width - x));
    current = EncodeRow<kSse2, kAvx2, kAvx512>(out, pixels + i - x, x, x + static_cast<int>(n), y, current);
    x += static_cast<int>(n);
    i += n;
    if (x == width) {
      x = 0;
      ++y;
    }
  }
  return out.count;
}

}  // namespace

size_t EncodePixels(const TColor* pixels, size_t count, uint64_t first, int width, TColor& current,
                    unsigned char* records) {  // NOLINT(readability-non-const-parameter)
  return EncodePixelsOn(BestPath(), pixels, count, first, width, current, records);
}

size_t EncodePixelsOn(TPath path, const TColor* pixels, size_t count, uint64_t first, int width, TColor& current,
                      unsigned char* records) {  // NOLINT(readability-non-const-parameter)
  if (kBuildHasSse2 && path.sse2 && path.avx2 && path.avx512) {
    return EncodeParts<kBuildHasSse2, true, kBuildHasSse2>(pixels, count, first, width, current, records);
  }
  if (kBuildHasSse2 && path.sse2 && path.avx2) {
    return EncodeParts<kBuildHasSse2, true, false>(pixels, count, first, width, current, records);
  }
  if (kBuildHasSse2 && path.sse2)
    return EncodeParts<kBuildHasSse2, false, false>(pixels, count, first, width, current, records);
  return EncodeParts<false, false, false>(pixels, count, first, width, current, records);
}

// ------------------------------------------------------- the record feed

bool TRecordFeed::Take(TKvdRecord& record) {
  const size_t available = static_cast<size_t>(in_end_ - in_);
  if (carried_ == 0 && available >= sizeof record) {
    std::memcpy(&record, in_, sizeof record);
    in_ += sizeof record;
    return true;
  }
  const size_t take = std::min(sizeof record - carried_, available);
  if (take) std::memcpy(carry_ + carried_, in_, take);
  carried_ += take;
  in_ += take;
  if (carried_ < sizeof record) return false;
  std::memcpy(&record, carry_, sizeof record);
  carried_ = 0;
  return true;
}

void CheckHeader(const TKvdRecord& header) {
  if (const kvd_status status = HeaderStatus(header)) throw EKvdError(status, header.X, header.Y);
}

}  // namespace kvd_format

// ------------------------------------------------------------- the decoder

namespace {

#if defined(__x86_64__) || defined(__i386__)
// 32 pixels a store where the processor has AVX2: runs of a flat
// picture are thousands of pixels long.
__attribute__((target("avx2"))) void FillAvx2(TColor* pixels, size_t n, TColor color) {
  const __m256i eight = _mm256_set1_epi32(static_cast<int>(color));
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    auto* out = reinterpret_cast<__m256i*>(pixels + i);
    _mm256_storeu_si256(out, eight);
    _mm256_storeu_si256(out + 1, eight);
    _mm256_storeu_si256(out + 2, eight);
    _mm256_storeu_si256(out + 3, eight);
  }
  for (; i + 8 <= n; i += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + i), eight);
  // The last few in one store that ends with them (n is at least 8).
  if (i < n) _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + n - 8), eight);
}

// Groups of eight records at the eight pixels from (x, y) on, `most` of
// them at most, as the groups of four below are taken: 96 bytes in three
// loads, each coordinate compared with what it must be and each colour's
// top bit with zero; the pixels are the colour in force before and the
// first seven colours, the eighth the colour in force after, put at pixel
// `at` of `out` on. Returns the groups taken and leaves `color` in force
// after them.
template <typename Out>
__attribute__((target("avx2"))) size_t TakeEightsAvx2(const unsigned char* from, size_t most, int x, int y,
                                                      TColor& color, Out out, size_t at) {
  // The 24 fields of eight records, eight to a word: x y c of each in turn.
  __m256i expect_a = _mm256_setr_epi32(x, y, 0, x + 1, y, 0, x + 2, y);
  __m256i expect_b = _mm256_setr_epi32(0, x + 3, y, 0, x + 4, y, 0, x + 5);
  __m256i expect_c = _mm256_setr_epi32(y, 0, x + 6, y, 0, x + 7, y, 0);
  const int all = -1;
  const int top = INT32_MIN;
  const __m256i care_a = _mm256_setr_epi32(all, all, top, all, all, top, all, all);
  const __m256i care_b = _mm256_setr_epi32(top, all, all, top, all, all, top, all);
  const __m256i care_c = _mm256_setr_epi32(all, top, all, all, top, all, all, top);
  const __m256i step_a = _mm256_setr_epi32(8, 0, 0, 8, 0, 0, 8, 0);
  const __m256i step_b = _mm256_setr_epi32(0, 8, 0, 0, 8, 0, 0, 8);
  const __m256i step_c = _mm256_setr_epi32(0, 0, 8, 0, 0, 8, 0, 0);
  // The colours stand at lanes of their own: c0 and c1 at 2 and 5 of the
  // first word, c2 to c4 at 0, 3 and 6 of the second, c5 and c6 at 1 and 4
  // of the third, and the colour in force (c7 of the group before) at 7 of
  // its third; blended into one word, one move puts them in order.
  const __m256i colors = _mm256_setr_epi32(7, 2, 5, 0, 3, 6, 1, 4);
  const __m256i low24 = _mm256_set1_epi32(0x00FFFFFF);
  __m256i before = _mm256_set1_epi32(static_cast<int>(color));
  size_t taken = 0;
  for (; taken < most; ++taken) {
    const auto* group = reinterpret_cast<const __m256i*>(from + taken * 8 * sizeof(TKvdRecord));
    const __m256i a = _mm256_loadu_si256(group);
    const __m256i b = _mm256_loadu_si256(group + 1);
    const __m256i c = _mm256_loadu_si256(group + 2);
    const __m256i wrong = _mm256_or_si256(_mm256_and_si256(_mm256_xor_si256(a, expect_a), care_a),
                                          _mm256_or_si256(_mm256_and_si256(_mm256_xor_si256(b, expect_b), care_b),
                                                          _mm256_and_si256(_mm256_xor_si256(c, expect_c), care_c)));
    if (!_mm256_testz_si256(wrong, wrong)) break;
    const __m256i all_colors =
        _mm256_blend_epi32(_mm256_blend_epi32(_mm256_blend_epi32(b, a, 0x24), c, 0x12), before, 0x80);
    out.Eight(at + 8 * taken, _mm256_and_si256(_mm256_permutevar8x32_epi32(all_colors, colors), low24));
    before = c;
    expect_a = _mm256_add_epi32(expect_a, step_a);
    expect_b = _mm256_add_epi32(expect_b, step_b);
    expect_c = _mm256_add_epi32(expect_c, step_c);
  }
  if (taken > 0) color = static_cast<TColor>(_mm256_extract_epi32(before, 7)) & 0x00FFFFFF;
  return taken;
}

// Where the columns, rows and colours of sixteen records stand in their
// three words (fields 3j, 3j+1 and 3j+2 of the 48 for record j): first
// from the first two words (index 16 on: the second), then, for the lanes
// `from_third` marks, from the third.
struct RecordFields {
  alignas(64) int32_t from_two[3][16];
  alignas(64) int32_t from_third[3][16];
  uint16_t third[3];
};
constexpr RecordFields kRecordFields = [] {
  RecordFields fields{};
  for (int field = 0; field < 3; ++field) {
    for (int j = 0; j < 16; ++j) {
      const int f = 3 * j + field;
      if (f < 32) {
        fields.from_two[field][j] = f;
      } else {
        fields.from_third[field][j] = f - 32;
        fields.third[field] = static_cast<uint16_t>(fields.third[field] | 1u << j);
      }
    }
  }
  return fields;
}();

// Field `field` (0 column, 1 row, 2 colour) of the sixteen records in a,
// b and c.
__attribute__((target("avx512f"))) inline __m512i RecordField(int field, __m512i a, __m512i b, __m512i c) {
  const __m512i two = _mm512_permutex2var_epi32(a, _mm512_load_si512(kRecordFields.from_two[field]), b);
  return _mm512_mask_permutexvar_epi32(two, kRecordFields.third[field],
                                       _mm512_load_si512(kRecordFields.from_third[field]), c);
}

// The same for groups of sixteen where the processor has AVX-512: 192
// bytes in three loads, the fields of record i at 3i, 3i+1 and 3i+2 of
// their 48. Takes `most` groups at most.
template <typename Out>
__attribute__((target("avx512f,avx512vbmi"))) size_t TakeSixteensAvx512(const unsigned char* from, size_t most, int x,
                                                                        int y, TColor& color, Out out, size_t at) {
  // Each field as it must be: a column x and the record's place, the row
  // y; of a colour, only the top bit is looked at.
  const kvd_format::SixteenRecords& layout = kvd_format::kSixteenRecords;
  __m512i expect[3];
  __m512i care[3];
  __m512i step[3];
  for (int w = 0; w < 3; ++w) {
    const uint16_t columns = layout.columns[w];
    const __m512i places = _mm512_load_si512(layout.record[w]);
    expect[w] = _mm512_mask_mov_epi32(_mm512_maskz_add_epi32(columns, places, _mm512_set1_epi32(x)), layout.rows[w],
                                      _mm512_set1_epi32(y));
    care[w] = _mm512_mask_mov_epi32(_mm512_set1_epi32(-1), layout.colors[w], _mm512_set1_epi32(INT32_MIN));
    step[w] = _mm512_maskz_mov_epi32(columns, _mm512_set1_epi32(16));
  }
  const __m512i low24 = _mm512_set1_epi32(0x00FFFFFF);
  // The colours of the group before: the last one in force.
  __m512i before = _mm512_set1_epi32(static_cast<int>(color));
  size_t taken = 0;
  for (; taken < most; ++taken) {
    const unsigned char* const group = from + taken * 16 * sizeof(TKvdRecord);
    const __m512i a = _mm512_loadu_si512(group);
    const __m512i b = _mm512_loadu_si512(group + 64);
    const __m512i c = _mm512_loadu_si512(group + 128);
    // (field ^ expected) & care for each word, then the three or'ed.
    constexpr int kXorAnd = 0x28;
    constexpr int kOr = 0xFE;
    const __m512i wrong = _mm512_ternarylogic_epi32(_mm512_ternarylogic_epi32(a, expect[0], care[0], kXorAnd),
                                                    _mm512_ternarylogic_epi32(b, expect[1], care[1], kXorAnd),
                                                    _mm512_ternarylogic_epi32(c, expect[2], care[2], kXorAnd), kOr);
    if (_mm512_test_epi32_mask(wrong, wrong) != 0) break;
    // The sixteen pixels: the colour in force before, then the colours of
    // the first fifteen records.
    const __m512i colors = RecordField(2, a, b, c);
    out.Sixteen(at + 16 * taken, _mm512_and_si512(_mm512_maskz_alignr_epi32(0xFFFF, colors, before, 15), low24));
    before = colors;
    for (int w = 0; w < 3; ++w) expect[w] = _mm512_add_epi32(expect[w], step[w]);
  }
  if (taken > 0) {
    color = static_cast<TColor>(_mm_extract_epi32(_mm512_maskz_extracti32x4_epi32(0xF, before, 3), 3)) & 0x00FFFFFF;
  }
  return taken;
}
#endif

// Paints n pixels in one colour, with AVX2 stores where `avx2` says so.
void Fill(TColor* pixels, size_t n, TColor color, bool avx2) {
#if defined(__x86_64__) || defined(__i386__)
  if (n >= 32 && avx2) return FillAvx2(pixels, n, color);
#else
  (void)avx2;
#endif
  std::fill_n(pixels, n, color);
}

// A colour's blue, green and red bytes, as a BMP file holds them, at dst.
void PutBgr(unsigned char* dst, TColor color) {
  dst[0] = static_cast<unsigned char>(color >> 16);
  dst[1] = static_cast<unsigned char>(color >> 8);
  dst[2] = static_cast<unsigned char>(color);
}

#if defined(__x86_64__) || defined(__i386__)
// For each phase k, the byte of a colour's word that stands at each of 32
// bytes that start k bytes into a pixel: blue (2), green (1), red (0) in
// turn; each half of the word shuffles within its own 16 bytes, all of
// which hold the colour.
struct BgrPhases {
  alignas(32) unsigned char bytes[3][32];
};
constexpr BgrPhases kBgrPhases = [] {
  BgrPhases phases{};
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 32; ++j) phases.bytes[k][j] = static_cast<unsigned char>(2 - (j + k) % 3);
  }
  return phases;
}();

// 32 pixels of blue, green and red bytes in three stores where the
// processor has AVX2; the last few in a store that ends with them (n is at
// least 11, so that a store fits).
__attribute__((target("avx2"))) void FillBgrAvx2(unsigned char* dst, size_t n, TColor color) {
  // phase[k]: the 32 bytes that start k bytes into a pixel, shuffled from
  // the colour in every word (made in memory, they would be read back in
  // wider loads than their stores, which wait for the stores).
  const __m256i colors = _mm256_set1_epi32(static_cast<int>(color));
  const __m256i phase[3] = {
      _mm256_shuffle_epi8(colors, _mm256_load_si256(reinterpret_cast<const __m256i*>(kBgrPhases.bytes[0]))),
      _mm256_shuffle_epi8(colors, _mm256_load_si256(reinterpret_cast<const __m256i*>(kBgrPhases.bytes[1]))),
      _mm256_shuffle_epi8(colors, _mm256_load_si256(reinterpret_cast<const __m256i*>(kBgrPhases.bytes[2])))};
  const size_t total = 3 * n;
  size_t at = 0;
  for (; at + 96 <= total; at += 96) {
    auto* out = reinterpret_cast<__m256i*>(dst + at);
    _mm256_storeu_si256(out, phase[0]);
    _mm256_storeu_si256(out + 1, phase[2]);  // 32 bytes in: 2 bytes into a pixel
    _mm256_storeu_si256(out + 2, phase[1]);
  }
  for (; at + 32 <= total; at += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at), phase[at % 3]);
  if (at < total) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + total - 32), phase[(total - 32) % 3]);
}
#endif

// Paints n pixels in one colour as blue, green and red bytes, and nothing
// after them: with AVX2 stores where `avx2` says so, else eight bytes at a
// time.
void FillBgr(unsigned char* dst, size_t n, TColor color, bool avx2) {
#if defined(__x86_64__) || defined(__i386__)
  if (n >= 11 && avx2) return FillBgrAvx2(dst, n, color);
#else
  (void)avx2;
#endif
  if (n >= 8) {
    // 24 bytes, eight pixels, in three words.
    unsigned char bytes[24];
    for (size_t i = 0; i < 8; ++i) PutBgr(bytes + 3 * i, color);
    uint64_t words[3];
    std::memcpy(words, bytes, sizeof words);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) std::memcpy(dst + 3 * i, words, sizeof words);
    n -= i;
    dst += 3 * i;
  }
  for (size_t i = 0; i < n; ++i) PutBgr(dst + 3 * i, color);
}

// Where the decoder puts pixels: colours (TColor each), or a BMP file's
// blue, green and red bytes; `at` counts pixels from the start of the
// caller's room. Each writes nothing past the pixels it is given, but
// Short, which paints kShort pixels in one colour, however few of them the
// run holds: in a few stores, where a branch on the run's length would
// often go the wrong way (a drawing's runs are 1 to 8 pixels long, in no
// order). The decoder paints the pixels after the run again.
constexpr size_t kShort = 8;

struct ColorsOut {
  TColor* pixels;
  void Put(size_t at, TColor color) const { pixels[at] = color; }
  void Fill(size_t at, size_t n, TColor color, bool avx2) const { ::Fill(pixels + at, n, color, avx2); }
  void Short(size_t at, TColor color) const {
    TColor some[kShort];
    std::fill_n(some, kShort, color);
    std::memcpy(pixels + at, some, sizeof some);
  }
#if defined(__SSE2__)
  void Four(size_t at, __m128i colors) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + at), colors); }
#endif
#if defined(__x86_64__) || defined(__i386__)
  __attribute__((target("avx2"))) void Eight(size_t at, __m256i colors) const {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + at), colors);
  }
  __attribute__((target("avx512f,avx512vbmi"))) void Sixteen(size_t at, __m512i colors) const {
    _mm512_storeu_si512(pixels + at, colors);
  }
  __attribute__((target("avx512f,avx512vbmi"))) void SixtyFour(size_t at, const __m512i (&colors)[4]) const {
    for (int q = 0; q < 4; ++q) _mm512_storeu_si512(pixels + at + 16 * q, colors[q]);
  }
#endif
};

#if defined(__x86_64__) || defined(__i386__)
// Where each of sixteen pixels' blue, green and red bytes come from in the
// word of their colours (byte 2, 1 and 0 of each); the last 16 are not kept.
struct BgrOrder {
  alignas(64) unsigned char bytes[64];
};
constexpr BgrOrder kBgrOfSixteenOrder = [] {
  BgrOrder order{};
  for (int i = 0; i < 48; ++i) order.bytes[i] = static_cast<unsigned char>(4 * (i / 3) + 2 - i % 3);
  return order;
}();
const unsigned char* const kBgrOfSixteen = kBgrOfSixteenOrder.bytes;

// Where each of the 192 bytes of 64 pixels come from, 64 at a time, in
// two words of sixteen colours each: the first and second, the second and
// third, the third and fourth.
struct BgrOfSixtyFour {
  alignas(64) unsigned char bytes[3][64];
};
constexpr BgrOfSixtyFour kBgrOfSixtyFour = [] {
  BgrOfSixtyFour order{};
  for (int w = 0; w < 3; ++w) {
    for (int j = 0; j < 64; ++j) {
      const int at = 64 * w + j;
      order.bytes[w][j] = static_cast<unsigned char>(4 * (at / 3 - 16 * w) + 2 - at % 3);
    }
  }
  return order;
}();
#endif

struct BgrOut {
  unsigned char* bytes;
  void Put(size_t at, TColor color) const { PutBgr(bytes + 3 * at, color); }
  void Fill(size_t at, size_t n, TColor color, bool avx2) const { FillBgr(bytes + 3 * at, n, color, avx2); }
  // Eight pixels' 24 bytes in three words: blue, green and red from the
  // first byte on, then from red and from green.
  void Short(size_t at, TColor color) const {
    static_assert(kShort == 8);
    if constexpr (std::endian::native == std::endian::little) {
      // Each word stored on its own: put together in memory first, they
      // would be read back in one wider load, which waits for both stores.
      // The copies of the pixel in each word do not overlap, so that one
      // multiply makes them all.
      const uint64_t bgr = __builtin_bswap32(color) >> 8;
      const uint64_t first = bgr * 0x0001000001000001u;               // bgr, << 24, << 48
      const uint64_t second = bgr >> 16 | bgr * 0x0100000100000100u;  // << 8, << 32, << 56
      const uint64_t third = bgr >> 8 | bgr * 0x0000010000010000u;    // << 16, << 40
      unsigned char* const dst = bytes + 3 * at;
      std::memcpy(dst, &first, 8);
      std::memcpy(dst + 8, &second, 8);
      std::memcpy(dst + 16, &third, 8);
    } else {
      for (size_t i = 0; i < kShort; ++i) Put(at + i, color);
    }
  }
#if defined(__SSE2__)
  // SSE2 has no byte shuffle: a byte at a time (eight at a time, below,
  // takes most where the processor has AVX2).
  void Four(size_t at, __m128i colors) const {
    TColor four[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(four), colors);
    for (size_t i = 0; i < 4; ++i) Put(at + i, four[i]);
  }
#endif
#if defined(__x86_64__) || defined(__i386__)
  // Each half's four colours to twelve bytes, then the two twelves side by
  // side: 24 bytes in two stores.
  __attribute__((target("avx2"))) void Eight(size_t at, __m256i colors) const {
    const __m256i bgr = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(colors, bgr), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    unsigned char* const dst = bytes + 3 * at;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(packed, 1));
  }
  // Sixteen colours' 48 bytes in one move across the word, and two stores.
  // The masked forms keep every lane: the plain ones start from a register
  // left undefined, which this compiler warns of.
  __attribute__((target("avx512f,avx512vbmi"))) void Sixteen(size_t at, __m512i colors) const {
    const __m512i packed = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, _mm512_load_si512(kBgrOfSixteen), colors);
    unsigned char* const dst = bytes + 3 * at;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm512_maskz_extracti64x4_epi64(0xF, packed, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm512_maskz_extracti32x4_epi32(0xF, packed, 2));
  }
  // Sixty-four colours' 192 bytes in three moves across two words each,
  // and three stores.
  __attribute__((target("avx512f,avx512vbmi"))) void SixtyFour(size_t at, const __m512i (&colors)[4]) const {
    unsigned char* const dst = bytes + 3 * at;
    for (int w = 0; w < 3; ++w) {
      const __m512i order = _mm512_load_si512(kBgrOfSixtyFour.bytes[w]);
      _mm512_storeu_si512(dst + 64 * w, _mm512_maskz_permutex2var_epi8(~__mmask64{0}, colors[w], order, colors[w + 1]));
    }
  }
#endif
};

#if defined(__x86_64__) || defined(__i386__)
// What TakeRunsAvx512 (or TakeRunsAvx2) took: records, and the pixels it
// handed out; and whether the last group were each a pixel after the one
// before (for the groups of such records, which take them faster).
struct RunsTaken {
  size_t records = 0;
  size_t pixels = 0;
  bool singles = false;

  // Takes the first `count` records of `group`: the last of them is where
  // the next group starts (`x`) and its colour the one in force after them;
  // returns the pixels they hand out. Called with the whole group's count
  // as a constant, it reads from a place known before the group was looked
  // at, so that the next group need not wait for this one.
  uint32_t Take(const unsigned char* group, unsigned count, uint32_t& x, TColor& in_force) {
    const unsigned char* const last = group + (count - 1) * sizeof(TKvdRecord);
    uint32_t last_x;
    uint32_t last_color;
    std::memcpy(&last_x, last, 4);
    std::memcpy(&last_color, last + 8, 4);
    const uint32_t length = last_x - x;
    in_force = last_color & 0x00FFFFFF;
    records += count;
    pixels += length;
    x = last_x;
    return length;
  }
};

// GCC 12's forms of these without a mask start from a register left
// undefined, which it then warns of (see BgrOut for the masked forms),
// as maybe so or, once inlined, as so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// For each of 32 places after a column, bits 0 to the place of a word:
// the runs started at or before it, where bit k marks a run that starts k
// places after the column.
struct PlaceMasks {
  alignas(64) uint32_t below[32];
};
constexpr PlaceMasks kPlaceMasks = [] {
  PlaceMasks masks{};
  for (int p = 0; p < 32; ++p) masks.below[p] = p < 31 ? (uint32_t{2} << p) - 1 : ~uint32_t{0};
  return masks;
}();

// Paints the 64 pixels from `at` on, pixel p the colour in `table` (or
// `beyond`, past its end) of the runs started at or before it: those of
// `used` whose `after` is p or less, and `earlier` more. Always inlined:
// left to itself, the compiler made it a call, which took 3 % more time.
template <typename Out>
__attribute__((target("avx512f,avx512vbmi,avx512vpopcntdq"), always_inline)) inline void PaintRuns(
    Out out, size_t at, __m512i after, __mmask16 used, __m512i table, __m512i beyond, unsigned earlier) {
  const __m512i ones = _mm512_set1_epi32(1);
  const __m512i below_first = _mm512_load_si512(kPlaceMasks.below);
  const __m512i below_second = _mm512_load_si512(kPlaceMasks.below + 16);
  // Where runs start, in the first 32 pixels and in the next 32 (a shift
  // of 32 or more gives none): each word ORed across the lanes into every
  // even lane (the first) and odd one (the second).
  const __m512i first = _mm512_maskz_sllv_epi32(used, ones, after);
  const __m512i second = _mm512_maskz_sllv_epi32(used, ones, _mm512_sub_epi32(after, _mm512_set1_epi32(32)));
  __m512i starts = _mm512_or_si512(_mm512_unpacklo_epi32(first, second), _mm512_unpackhi_epi32(first, second));
  starts = _mm512_or_si512(starts, _mm512_shuffle_epi32(starts, _MM_PERM_BADC));
  starts = _mm512_or_si512(starts, _mm512_shuffle_i64x2(starts, starts, _MM_SHUFFLE(2, 3, 0, 1)));
  starts = _mm512_or_si512(starts, _mm512_shuffle_i64x2(starts, starts, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m512i starts_first = _mm512_shuffle_epi32(starts, _MM_PERM_AAAA);
  const __m512i starts_second = _mm512_shuffle_epi32(starts, _MM_PERM_BBBB);
  const __m512i before = _mm512_set1_epi32(static_cast<int>(earlier));
  const __m512i in_first = _mm512_add_epi32(_mm512_popcnt_epi32(starts_first), before);
  const __m512i counts[4] = {
      _mm512_add_epi32(_mm512_popcnt_epi32(_mm512_and_si512(starts_first, below_first)), before),
      _mm512_add_epi32(_mm512_popcnt_epi32(_mm512_and_si512(starts_first, below_second)), before),
      _mm512_add_epi32(_mm512_popcnt_epi32(_mm512_and_si512(starts_second, below_first)), in_first),
      _mm512_add_epi32(_mm512_popcnt_epi32(_mm512_and_si512(starts_second, below_second)), in_first)};
  __m512i pixels[4];
  for (int q = 0; q < 4; ++q) pixels[q] = _mm512_permutex2var_epi32(table, counts[q], beyond);
  out.SixtyFour(at, pixels);
}

// Records of short runs (a drawing's: a few pixels each, in no order),
// sixteen at a time where the processor has AVX-512: the records' columns,
// rows and colours are moved apart; those that follow each other in row y
// after column x, each fewer than 128 pixels after x (64 where the room
// holds fewer than 128 more), of plain colours, are taken, and the pixels
// after x painted 64 at a time (see PaintRuns) as far as the runs reach.
// Takes up to `most` records while `room` holds 64 more pixels; paints
// from pixel `at` of `out` on, up to 63 pixels past the runs (painted
// again after). Stops after sixteen records of a pixel each, for the
// groups above. Leaves `color` in force after them.
//
// Where all sixteen are taken, the next group's column and colour come
// straight from the last record, so that one group need not wait for the
// one before it to be worked out.
template <typename Out>
__attribute__((target("avx512f,avx512vbmi,avx512vpopcntdq"))) RunsTaken TakeRunsAvx512(const unsigned char* from,
                                                                                       size_t most, uint32_t x,
                                                                                       uint32_t y, uint32_t width,
                                                                                       size_t room, TColor& color,
                                                                                       Out out, size_t at) {
  const __m512i low24 = _mm512_set1_epi32(0x00FFFFFF);
  TColor in_force = color;
  RunsTaken taken;
  while (most - taken.records >= 16 && room - taken.pixels >= 64) {
    const int window = room - taken.pixels >= 128 ? 128 : 64;  // pixels the runs may reach
    const unsigned char* const group = from + taken.records * sizeof(TKvdRecord);
    const __m512i a = _mm512_loadu_si512(group);
    const __m512i b = _mm512_loadu_si512(group + 64);
    const __m512i c = _mm512_loadu_si512(group + 128);
    const __m512i xs = RecordField(0, a, b, c);
    const __m512i ys = RecordField(1, a, b, c);
    const __m512i cs = RecordField(2, a, b, c);
    const __m512i reached = _mm512_set1_epi32(static_cast<int>(x));
    // Each record's column beside the one before it (x before the first).
    const __m512i before = _mm512_maskz_alignr_epi32(0xFFFF, xs, reached, 15);  // (see BgrOut)
    const __m512i after = _mm512_sub_epi32(xs, reached);
    const __mmask16 fit = _mm512_cmpeq_epi32_mask(ys, _mm512_set1_epi32(static_cast<int>(y))) &
                          _mm512_cmplt_epu32_mask(xs, _mm512_set1_epi32(static_cast<int>(width))) &
                          _mm512_testn_epi32_mask(cs, _mm512_set1_epi32(INT32_MIN)) &
                          _mm512_cmpgt_epu32_mask(xs, before) &
                          _mm512_cmplt_epu32_mask(after, _mm512_set1_epi32(window));
    const unsigned n = static_cast<unsigned>(__builtin_ctz(~unsigned{fit}));  // those in turn from the first
    if (n == 0) break;
    const __mmask16 used = static_cast<__mmask16>((1u << n) - 1);
    // The colour before each run start: the one in force, then the
    // records' own; past the last taken, the last.
    const __m512i colors = _mm512_and_si512(cs, low24);
    const __m512i table = _mm512_maskz_alignr_epi32(0xFFFF, colors, _mm512_set1_epi32(static_cast<int>(in_force)), 15);
    const __m512i beyond = _mm512_permutexvar_epi32(_mm512_set1_epi32(static_cast<int>(n - 1)), colors);
    PaintRuns(out, at + taken.pixels, after, used, table, beyond, 0);
    // The 64 after them where the runs go on past them.
    const __mmask16 far = _mm512_mask_cmpge_epu32_mask(used, after, _mm512_set1_epi32(64));
    if (far != 0) {
      PaintRuns(out, at + taken.pixels + 64, _mm512_sub_epi32(after, _mm512_set1_epi32(64)), used, table, beyond,
                n - static_cast<unsigned>(__builtin_popcount(far)));
    }
    if (n < 16) {
      taken.Take(group, n, x, in_force);
      break;
    }
    taken.singles = taken.Take(group, 16, x, in_force) == 16;
    if (taken.singles) break;
  }
  color = in_force;
  return taken;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The bits set in each 32-bit lane, where AVX2 has no instruction for it:
// each half byte's from a table, summed by bytes, then by lanes.
__attribute__((target("avx2"))) inline __m256i CountBitsAvx2(__m256i v) {
  const __m256i in_half_byte = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                                0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i bytes =
      _mm256_add_epi8(_mm256_shuffle_epi8(in_half_byte, _mm256_and_si256(v, low)),
                      _mm256_shuffle_epi8(in_half_byte, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
  return _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, _mm256_set1_epi8(1)), _mm256_set1_epi16(1));
}

// PaintRuns with AVX2, 32 pixels from `at` on, in eights: pixel p the
// colour in `table` of the runs started at or before it (those of `used`
// whose `after` is p or less, and `before` more), or `beyond` where that is
// all eight.
template <typename Out>
__attribute__((target("avx2"), always_inline)) inline void PaintRunsAvx2(Out out, size_t at, __m256i after,
                                                                         __m256i used, __m256i table, __m256i beyond,
                                                                         __m256i before) {
  // Where runs start (a shift of 32 or more gives none), ORed across the
  // lanes into every lane.
  __m256i starts = _mm256_and_si256(_mm256_sllv_epi32(_mm256_set1_epi32(1), after), used);
  starts = _mm256_or_si256(starts, _mm256_permute2x128_si256(starts, starts, 1));
  starts = _mm256_or_si256(starts, _mm256_shuffle_epi32(starts, _MM_SHUFFLE(1, 0, 3, 2)));
  starts = _mm256_or_si256(starts, _mm256_shuffle_epi32(starts, _MM_SHUFFLE(2, 3, 0, 1)));
  for (int q = 0; q < 4; ++q) {
    const __m256i below = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPlaceMasks.below + 8 * q));
    const __m256i counts = _mm256_add_epi32(CountBitsAvx2(_mm256_and_si256(starts, below)), before);
    const __m256i pixels = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(table, counts), beyond,
                                              _mm256_cmpgt_epi32(counts, _mm256_set1_epi32(7)));
    out.Eight(at + 8 * static_cast<size_t>(q), pixels);
  }
}

// TakeRunsAvx512 where the processor has AVX2 but not AVX-512: eight
// records at a time, those that follow each other in row y after column x,
// each fewer than 64 pixels after x (32 where the room holds fewer than 64
// more), of plain colours; the pixels after x painted 32 at a time as far
// as the runs reach. Takes up to `most` records while `room` holds 32
// more pixels; paints up to 31 pixels past the runs (painted again
// after). Stops after eight records of a pixel each. Leaves `color` in
// force after them.
template <typename Out>
__attribute__((target("avx2"))) RunsTaken TakeRunsAvx2(const unsigned char* from, size_t most, uint32_t x, uint32_t y,
                                                       uint32_t width, size_t room, TColor& color, Out out, size_t at) {
  // The columns, rows and colours of eight records, 24 fields in three
  // words: each field's three words blended (their lanes differ), then
  // moved to the records' order.
  const __m256i columns_order = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
  const __m256i rows_order = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
  const __m256i colors_order = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
  const __m256i up_a_lane = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
  const __m256i places = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i low24 = _mm256_set1_epi32(0x00FFFFFF);
  const __m256i last_column = _mm256_set1_epi32(static_cast<int>(width - 1));
  const __m256i row = _mm256_set1_epi32(static_cast<int>(y));
  TColor in_force = color;
  RunsTaken taken;
  while (most - taken.records >= 8 && room - taken.pixels >= 32) {
    const int window = room - taken.pixels >= 64 ? 64 : 32;  // pixels the runs may reach
    const unsigned char* const group = from + taken.records * sizeof(TKvdRecord);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 64));
    const __m256i xs =
        _mm256_permutevar8x32_epi32(_mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x92), c, 0x24), columns_order);
    const __m256i ys =
        _mm256_permutevar8x32_epi32(_mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x24), c, 0x49), rows_order);
    const __m256i cs =
        _mm256_permutevar8x32_epi32(_mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x49), c, 0x92), colors_order);
    // Each record's distance from x, and the one before it's (0 before
    // the first): rising, and within the window (those outside it, or
    // before x, are far as unsigned numbers, and fail).
    const __m256i after = _mm256_sub_epi32(xs, _mm256_set1_epi32(static_cast<int>(x)));
    const __m256i after_before =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(after, up_a_lane), _mm256_setzero_si256(), 0x01);
    const __m256i near = _mm256_set1_epi32(window - 1);
    const __m256i fits = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi32(ys, row), _mm256_cmpeq_epi32(_mm256_min_epu32(xs, last_column), xs)),
        _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpgt_epi32(cs, _mm256_set1_epi32(-1)), _mm256_cmpgt_epi32(after, after_before)),
            _mm256_cmpeq_epi32(_mm256_min_epu32(after, near), after)));
    const unsigned fit = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(fits)));
    const unsigned n = static_cast<unsigned>(__builtin_ctz(~fit));  // those in turn from the first
    if (n == 0) break;
    const __m256i used = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), places);
    // The colour before each run start: the one in force, then the
    // records' own; past the last taken, the last.
    const __m256i colors = _mm256_and_si256(cs, low24);
    const __m256i table = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(colors, up_a_lane),
                                             _mm256_set1_epi32(static_cast<int>(in_force)), 0x01);
    const __m256i beyond = _mm256_permutevar8x32_epi32(colors, _mm256_set1_epi32(static_cast<int>(n - 1)));
    PaintRunsAvx2(out, at + taken.pixels, after, used, table, beyond, _mm256_setzero_si256());
    // The 32 after them where the runs go on past them.
    const unsigned far = static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_and_si256(used, _mm256_cmpgt_epi32(after, _mm256_set1_epi32(31))))));
    if (far != 0) {
      PaintRunsAvx2(out, at + taken.pixels + 32, _mm256_sub_epi32(after, _mm256_set1_epi32(32)), used, table, beyond,
                    _mm256_set1_epi32(static_cast<int>(n) - __builtin_popcount(far)));
    }
    if (n < 8) {
      taken.Take(group, n, x, in_force);
      break;
    }
    taken.singles = taken.Take(group, 8, x, in_force) == 8;
    if (taken.singles) break;
  }
  color = in_force;
  return taken;
}
#endif

// What TakeShortRuns took: records, the pixels it handed out, and how many
// of the last records were a pixel each (for the groups of such records).
struct ShortRunsTaken {
  size_t records = 0;
  size_t pixels = 0;
  unsigned singles = 0;
};

// Records of short runs (a drawing's) on the SSE2 and AVX2 paths, in a
// loop of their own: each in row y after column x (x + 1 may be 0: the
// pixel reached ends the row before), of a plain colour, and within
// `room`, its run painted at once where it is short (see Short), all in
// one test. Takes up to `most` records; stops after the first that is not
// so (which the caller takes), and after `singles_before_groups` records in
// turn of a pixel each, for the groups above. Leaves `color` in force.
template <typename Out>
ShortRunsTaken TakeShortRuns(const unsigned char* from, size_t most, uint32_t x, uint32_t y, uint32_t width,
                             size_t room, TColor& color, Out out, size_t at, bool avx2,
                             unsigned singles_before_groups) {
  TColor in_force = color;
  // Counted in registers of their own: the stores of the pixels might
  // write over the result, as far as the compiler knows.
  size_t records = 0;
  size_t pixels = 0;
  unsigned singles = 0;
  for (; records < most; ++records) {
    const unsigned char* const record = from + records * sizeof(TKvdRecord);
    uint32_t column;
    uint32_t row;
    uint32_t next;
    std::memcpy(&column, record, 4);
    std::memcpy(&row, record + 4, 4);
    std::memcpy(&next, record + 8, 4);
    // The run before it, from the pixel reached: none, or one that wraps
    // round, where the record lies at or before it.
    const uint32_t n = column - x;
    const size_t left = room - pixels;
    if ((row != y) | (column >= width) | (n == 0) | (n > left) | ((next & 0x80000000u) != 0)) break;
    if (n <= kShort && left >= kShort) {
      out.Short(at + pixels, in_force);
    } else {
      out.Fill(at + pixels, n, in_force, avx2);
    }
    pixels += n;
    x = column;
    in_force = next & 0x00FFFFFF;
    singles = (singles + 1) * static_cast<unsigned>(n == 1);
    if (singles >= singles_before_groups) {
      ++records;
      break;
    }
  }
  color = in_force;
  return {records, pixels, singles};
}

}  // namespace

void TKvdDecoder::Feed(const void* data, size_t size) {
  feed_.Feed(data, size);
  TKvdRecord header;
  if (has_header_ || !TakeRecord(header)) return;
  kvd_format::CheckHeader(header);
  has_header_ = true;
  width_ = header.X;
  height_ = header.Y;
  total_ = kvd_format::PixelCount(width_, height_);
  header_color_ = colors_.Paint(static_cast<TColor>(header.Color));
  color_ = header_color_;
}

bool TKvdDecoder::TakeRecord(TKvdRecord& record) {
  if (!feed_.Take(record)) return false;
  ++records_taken_;
  return true;
}

// Reads the pending record, which says where the colour in force stops. A
// record the scan never meets (outside the picture, or at a pixel already
// passed) lets the colour in force fill the rest.
bool TKvdDecoder::FindRunEnd() {
  TKvdRecord pending;
  if (!TakeRecord(pending)) return false;
  const uint64_t at = RecordPixel(pending, width_, height_);
  if (at != kNowhere && at >= earliest_) {
    run_end_ = at;
    next_color_ = colors_.Paint(static_cast<TColor>(pending.Color));
    earliest_ = at + 1;  // at most one record a pixel
  } else {
    run_end_ = total_;
  }
  run_known_ = true;
  return true;
}

size_t TKvdDecoder::Read(TColor* pixels, size_t count) { return ReadInto(ColorsOut{pixels}, count); }

size_t TKvdDecoder::ReadBgr(unsigned char* bgr, size_t count) { return ReadInto(BgrOut{bgr}, count); }

template <typename Out>
size_t TKvdDecoder::ReadInto(Out out, size_t count) {
  size_t filled = 0;
  while (filled < count && has_header_ && done_ < total_) {
    if (!run_known_) {
      constexpr bool kSse2 = kvd_format::kBuildHasSse2;
      filled += kSse2 && path_.sse2 ? ReadWholeRecords<kSse2>(out, filled, count - filled)
                                    : ReadWholeRecords<false>(out, filled, count - filled);
      if (filled == count || done_ == total_ || (!run_known_ && !FindRunEnd())) break;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(run_end_ - done_, count - filled));
    out.Fill(filled, n, color_, path_.avx2);
    filled += n;
    done_ += n;
    if (done_ == run_end_ && done_ < total_) {
      color_ = next_color_;
      run_known_ = false;
    }
  }
  return filled;
}

// The common case, in one tight loop: records that lie whole in the piece,
// each ending a run that fits in the room left. Stops at anything else (a
// record split between pieces, one the scan never meets, a run longer than
// the room), leaving it to the general steps.
// The decoder's hot loop: its steps stay in one function, in registers.
// The pixels go to `out` from pixel `base` on, `room` of them at most.
template <bool kSse2, typename Out>
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
size_t TKvdDecoder::ReadWholeRecords(Out out, size_t base, size_t room) {
  size_t records = 0;
  const unsigned char* const start = feed_.Whole(records);
  if (records == 0) return 0;
  const unsigned char* in = start;
  const unsigned char* const end = in + records * sizeof(TKvdRecord);
  const uint32_t width = static_cast<uint32_t>(width_);
  const uint32_t height = static_cast<uint32_t>(height_);
  uint64_t done = done_;
  uint64_t earliest = earliest_;
  TColor color = color_;
  size_t filled = 0;
  // The pixel after the one reached, on the vector paths: where the next
  // group of four must start, in a row that holds four more, and after
  // which short runs go on.
  [[maybe_unused]] const bool groups = width >= 4;
  [[maybe_unused]] uint32_t next_x = 0;
  [[maybe_unused]] uint32_t next_y = height;
  if (kSse2 && done + 1 < uint64_t(width) * height) {
    next_x = static_cast<uint32_t>((done + 1) % width);
    next_y = static_cast<uint32_t>((done + 1) / width);
  }
  // Groups are looked for after a few records in turn of a pixel each (and
  // at the start): in a picture of short runs (a drawing, a picture of few
  // colours) a group rarely follows a record, and looking for one at every
  // record costs more than the records themselves.
  constexpr unsigned kSinglesBeforeGroups = 4;
  unsigned singles = kSinglesBeforeGroups;
  // Records of short runs are taken sixteen at a time where the processor
  // has AVX-512, eight at a time where it has AVX2, and again some records
  // after a group of them was not.
  [[maybe_unused]] constexpr unsigned kRecordsBeforeRunsAgain = 8;
  [[maybe_unused]] unsigned runs_again = 0;
  [[maybe_unused]] unsigned short_again = 0;
  // Goes on after records of short runs in a row taken by one of the steps
  // below.
  [[maybe_unused]] const auto took_runs = [&](size_t taken, size_t pixels) {
    in += taken * sizeof(TKvdRecord);
    filled += pixels;
    done += pixels;
    earliest = done + 1;
    next_x += static_cast<uint32_t>(pixels);
    if (next_x == width) {
      next_x = 0;
      ++next_y;
    }
  };
  for (; in != end; in += sizeof(TKvdRecord)) {
    // Four records at the four pixels after the one reached (noise, most
    // of a photo): one pixel each, taken together.
    if constexpr (kSse2) {
#if defined(__SSE2__)
      if (singles >= kSinglesBeforeGroups && groups && next_x <= width - 4 && next_y < height) {
        singles = 0;
        // As many groups as the records, the room and the row hold.
        const size_t most = std::min({static_cast<size_t>(end - in) / (4 * sizeof(TKvdRecord)), (room - filled) / 4,
                                      static_cast<size_t>(width - next_x) / 4});
        const auto* const from = in;
        const size_t group_at = base + filled;
        size_t taken = 0;
#if defined(__x86_64__) || defined(__i386__)
        // Sixteen at a time first where the processor has AVX-512, then
        // eight at a time where it has AVX2.
        if (path_.avx512) {
          taken = 4 * TakeSixteensAvx512(from, most / 4, static_cast<int>(next_x), static_cast<int>(next_y), color, out,
                                         group_at);
        }
        if (path_.avx2) {
          taken += 2 * TakeEightsAvx2(from + taken * 4 * sizeof(TKvdRecord), (most - taken) / 2,
                                      static_cast<int>(next_x + 4 * taken), static_cast<int>(next_y), color, out,
                                      group_at + 4 * taken);
        }
#endif
        // The three 16-byte words of four records, as they must be: x0 y0 c0
        // x0+1 | y0 c1 x0+2 y0 | c2 x0+3 y0 c3. A coordinate must equal what
        // is expected, a colour have its top bit clear (a system colour goes
        // the ordinary way); `care` selects those bits.
        const int x0 = static_cast<int>(next_x + 4 * taken);
        const int y0 = static_cast<int>(next_y);
        __m128i expect_a = _mm_setr_epi32(x0, y0, 0, x0 + 1);
        __m128i expect_b = _mm_setr_epi32(y0, 0, x0 + 2, y0);
        __m128i expect_c = _mm_setr_epi32(0, x0 + 3, y0, 0);
        const int all = -1;
        const int top = INT32_MIN;
        const __m128i care_a = _mm_setr_epi32(all, all, top, all);
        const __m128i care_b = _mm_setr_epi32(all, top, all, all);
        const __m128i care_c = _mm_setr_epi32(top, all, all, top);
        const __m128i low24 = _mm_set1_epi32(0x00FFFFFF);
        // The colour in force before each group, in the last lane.
        __m128i before = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(color)), 0);
        for (; taken < most; ++taken) {
          const unsigned char* group = from + taken * 4 * sizeof(TKvdRecord);
          const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
          const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16));
          const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 32));
          const __m128i wrong = _mm_or_si128(_mm_and_si128(_mm_xor_si128(a, expect_a), care_a),
                                             _mm_or_si128(_mm_and_si128(_mm_xor_si128(b, expect_b), care_b),
                                                          _mm_and_si128(_mm_xor_si128(c, expect_c), care_c)));
          if (_mm_movemask_epi8(_mm_cmpeq_epi32(wrong, _mm_setzero_si128())) != 0xFFFF) break;
          // The pixels: the colour in force before, c0, c1 and c2.
          const __m128 first = _mm_shuffle_ps(_mm_castsi128_ps(before), _mm_castsi128_ps(a), _MM_SHUFFLE(2, 2, 3, 3));
          const __m128 second = _mm_shuffle_ps(_mm_castsi128_ps(b), _mm_castsi128_ps(c), _MM_SHUFFLE(0, 0, 1, 1));
          const __m128i four = _mm_castps_si128(_mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
          out.Four(group_at + 4 * taken, _mm_and_si128(four, low24));
          before = c;
          expect_a = _mm_add_epi32(expect_a, _mm_setr_epi32(4, 0, 0, 4));
          expect_b = _mm_add_epi32(expect_b, _mm_setr_epi32(0, 0, 4, 0));
          expect_c = _mm_add_epi32(expect_c, _mm_setr_epi32(0, 4, 0, 0));
        }
        if (taken > 0) {
          color =
              static_cast<TColor>(_mm_cvtsi128_si32(_mm_shuffle_epi32(before, _MM_SHUFFLE(3, 3, 3, 3)))) & 0x00FFFFFF;
          filled += 4 * taken;
          done += 4 * taken;
          earliest = done + 1;
          next_x += static_cast<uint32_t>(4 * taken);
          in += 4 * sizeof(TKvdRecord) * taken;
        }
      }
#endif
    } else if (singles >= kSinglesBeforeGroups) {
      singles = 0;
      while (end - in >= 4 * static_cast<ptrdiff_t>(sizeof(TKvdRecord)) && room - filled >= 4) {
        uint32_t f[12];  // x, y and colour of each
        std::memcpy(f, in, sizeof f);
        const uint32_t x0 = f[0];
        const uint32_t y0 = f[1];
        if (width < 4 || x0 > width - 4 || y0 >= height || uint64_t(y0) * width + x0 != done + 1) break;
        if (f[3] != x0 + 1 || f[6] != x0 + 2 || f[9] != x0 + 3 || f[4] != y0 || f[7] != y0 || f[10] != y0) break;
        // A system colour (top bit set) goes the ordinary way.
        if ((f[2] | f[5] | f[8] | f[11]) & 0x80000000u) break;
        out.Put(base + filled, color);
        out.Put(base + filled + 1, f[2] & 0x00FFFFFF);
        out.Put(base + filled + 2, f[5] & 0x00FFFFFF);
        out.Put(base + filled + 3, f[8] & 0x00FFFFFF);
        color = f[11] & 0x00FFFFFF;
        filled += 4;
        done += 4;
        earliest = done + 1;
        in += 4 * sizeof(TKvdRecord);
      }
    }
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (kSse2) {
      // Short runs, in a row from the pixel reached (which next_x follows).
      if (path_.avx2 && singles < kSinglesBeforeGroups && runs_again == 0 && next_x > 0 && next_y < height) {
        const size_t most = static_cast<size_t>(end - in) / sizeof(TKvdRecord);
        const RunsTaken runs =
            path_.avx512 ? TakeRunsAvx512(in, most, next_x - 1, next_y, width, room - filled, color, out, base + filled)
                         : TakeRunsAvx2(in, most, next_x - 1, next_y, width, room - filled, color, out, base + filled);
        if (runs.records == 0) {
          runs_again = kRecordsBeforeRunsAgain;
        } else {
          took_runs(runs.records, runs.pixels);
          singles = runs.singles ? kSinglesBeforeGroups : 0;
        }
      }
    }
#endif
    // Short runs on the SSE2 and AVX2 paths, in a row from the pixel reached;
    // again some records after it took only a few (a photo's runs of one
    // pixel and two, whose groups go faster).
    if (kSse2 && !path_.avx512 && singles < kSinglesBeforeGroups && short_again == 0 && next_y < height) {
      const ShortRunsTaken runs =
          TakeShortRuns(in, static_cast<size_t>(end - in) / sizeof(TKvdRecord), next_x - 1, next_y, width,
                        room - filled, color, out, base + filled, path_.avx2, kSinglesBeforeGroups);
      if (runs.records < kSinglesBeforeGroups) short_again = kRecordsBeforeRunsAgain;
      if (runs.records > 0) {
        took_runs(runs.records, runs.pixels);
        singles = runs.singles;
      }
    }
    if (in == end) break;
    uint32_t x, y, next;
    std::memcpy(&x, in, 4);
    std::memcpy(&y, in + 4, 4);
    std::memcpy(&next, in + 8, 4);
    if (x >= width || y >= height) break;  // never met
    const uint64_t at = uint64_t(y) * width + x;
    if (at < earliest) break;  // a pixel already passed: never met
    const uint64_t n = at - done;
    if (n > room - filled) break;
    singles = (singles + 1) * static_cast<unsigned>(n == 1);  // without a branch
    if (runs_again > 0) --runs_again;
    if (short_again > 0) --short_again;
    // Most runs of a busy picture are a pixel or two long, and most of a
    // drawing's a few.
    if (n <= kShort && room - filled >= kShort) {
      out.Short(base + filled, color);
    } else if (n <= 2) {
      if (n > 0) out.Put(base + filled, color);
      if (n > 1) out.Put(base + filled + 1, color);
    } else {
      out.Fill(base + filled, static_cast<size_t>(n), color, path_.avx2);
    }
    filled += static_cast<size_t>(n);
    done = at;
    earliest = at + 1;
    color = colors_.Paint(next);
    if constexpr (kSse2) {
      next_x = x + 1;
      next_y = y;
      if (next_x == width) {
        next_x = 0;
        ++next_y;
      }
    }
  }
  const auto read = static_cast<size_t>(in - start) / sizeof(TKvdRecord);
  records_taken_ += read;
  feed_.Skip(read);
  done_ = done;
  earliest_ = earliest;
  color_ = color;
  return filled;
}

bool TKvdDecoder::CanRead() {
  if (!has_header_) return false;
  if (done_ == total_) return true;
  // A change at the very pixel reached gives a run of none: take it and
  // look at the next record.
  while (run_known_ || FindRunEnd()) {
    if (run_end_ > done_) return true;
    color_ = next_color_;
    run_known_ = false;
  }
  return false;
}

void TKvdDecoder::Resume(int width, int height, uint64_t index, uint64_t pixel, TColor color, uint64_t earliest) {
  const TSystemColors colors = colors_;
  const TPath path = path_;
  *this = TKvdDecoder();
  colors_ = colors;
  path_ = path;
  has_header_ = true;
  width_ = width;
  height_ = height;
  total_ = kvd_format::PixelCount(width_, height_);
  done_ = pixel;
  color_ = color;
  earliest_ = earliest;
  records_taken_ = index + 1;
}

void TKvdDecoder::Finish() const {
  // What is left is decided only when every pixel has been handed out, or
  // a record the scan never meets says the colour in force runs to the end.
  if (Complete() || (has_header_ && run_known_ && run_end_ == total_)) return;
  throw kvd_format::EKvdError(KVD_ERROR_TRUNCATED, width_, height_);
}
