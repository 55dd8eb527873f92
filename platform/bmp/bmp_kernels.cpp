// The BMP codec's vector kernels and the choice of their path (see
// bmp_kernels.h).
#include "platform/bmp/bmp_kernels.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/processors.h"

namespace bmp_kernels {

namespace {

#if defined(__SSE2__)
constexpr bool kBuildHasSse2 = true;
#else
constexpr bool kBuildHasSse2 = false;
#endif

TPath& Chosen() {
  static TPath chosen = BestPath();
  return chosen;
}

}  // namespace

TPath BestPath() { return TPath{kBuildHasSse2, ProcessorHasSsse3(), ProcessorHasAvx2(), ProcessorHasAvx512()}; }

size_t Paths(TPath* paths, size_t room) {
  const TPath best = BestPath();
  size_t n = 0;
  // Every choice of the four that the build and the processor allow,
  // AVX-512 only beside AVX2.
  for (int k = 0; k < 16; ++k) {
    const TPath path{(k & 1) != 0, (k & 2) != 0, (k & 4) != 0, (k & 8) != 0};
    if ((path.sse2 && !best.sse2) || (path.ssse3 && !best.ssse3) || (path.avx2 && !best.avx2) ||
        (path.avx512 && (!best.avx512 || !path.avx2))) {
      continue;
    }
    if (n < room) paths[n] = path;
    ++n;
  }
  return n;
}

TPath ChosenPath() { return Chosen(); }
void UsePath(TPath path) { Chosen() = path; }

#if defined(__x86_64__) || defined(__i386__)
namespace {

// The orders of _mm_shuffle_epi8 that move sixteen pixels at a time: 48
// bytes of a file in three 16-byte words, 64 bytes of colours in four.
// Each result word takes its bytes from one or two source words; -128
// leaves a byte zero, for the other word's bytes to be added.
struct Order {
  signed char bytes[16];
};

// Byte j of colour word `word` (red, green, blue, zero of colour j / 4)
// from file word `from` (blue, green, red of each pixel).
constexpr Order ToColors(int word, int from) {
  Order order{};
  for (int j = 0; j < 16; ++j) {
    const int at = 12 * word + 3 * (j / 4) + 2 - j % 4 - 16 * from;
    order.bytes[j] = static_cast<signed char>(j % 4 == 3 || at < 0 || at >= 16 ? -128 : at);
  }
  return order;
}

// Byte j of file word `word` from colour word `from`.
constexpr Order ToFile(int word, int from) {
  Order order{};
  for (int j = 0; j < 16; ++j) {
    const int pixel = (16 * word + j) / 3;
    const int at = 4 * pixel + 2 - (16 * word + j) % 3 - 16 * from;
    order.bytes[j] = static_cast<signed char>(pixel / 4 != from ? -128 : at);
  }
  return order;
}

template <Order order>
__attribute__((target("ssse3"))) inline __m128i Move(__m128i v) {
  return _mm_shuffle_epi8(
      v, _mm_setr_epi8(order.bytes[0], order.bytes[1], order.bytes[2], order.bytes[3], order.bytes[4], order.bytes[5],
                       order.bytes[6], order.bytes[7], order.bytes[8], order.bytes[9], order.bytes[10], order.bytes[11],
                       order.bytes[12], order.bytes[13], order.bytes[14], order.bytes[15]));
}

// Reads 16 bytes for every 12: the four after the last pixel must be there.
__attribute__((target("ssse3"))) size_t ShuffleBgr24ToColors(const unsigned char* src, size_t n, TColor* dst) {
  size_t i = 0;
  // Sixteen pixels in three loads and four stores.
  for (; i + 16 <= n; i += 16) {
    const auto* in = reinterpret_cast<const __m128i*>(src + 3 * i);
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    auto* out = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(out, Move<ToColors(0, 0)>(a));
    _mm_storeu_si128(out + 1, _mm_or_si128(Move<ToColors(1, 0)>(a), Move<ToColors(1, 1)>(b)));
    _mm_storeu_si128(out + 2, _mm_or_si128(Move<ToColors(2, 1)>(b), Move<ToColors(2, 2)>(c)));
    _mm_storeu_si128(out + 3, Move<ToColors(3, 2)>(c));
  }
  // Then four at a time, reading the four bytes after them.
  for (; i + 4 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), Move<ToColors(0, 0)>(v));
  }
  return i;
}

namespace {

// Eight pixels at a time, in one load, two shuffles and one store of 32
// bytes, the last 8 of them the next pixels' to be: stops three pixels
// before the end, which the caller writes after.
__attribute__((target("avx2"))) size_t ShuffleColorsToBgr24Avx2(const TColor* src, size_t n, unsigned char* dst) {
  // Each half: its four colours' blue, green and red, then four zeros.
  const __m256i to_file = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -128, -128, -128, -128,  //
                                           2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -128, -128, -128, -128);
  // Both halves' twelve bytes side by side.
  const __m256i together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t i = 0;
  for (; i + 11 <= n; i += 8) {
    const __m256i colors = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3 * i),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(colors, to_file), together));
  }
  return i;
}

// Sixteen pixels at a time where the processor has SSSE3, then four.
__attribute__((target("ssse3"))) size_t ShuffleColorsToBgr24Ssse3(const TColor* src, size_t n, unsigned char* dst) {
  size_t i = 0;
  // Sixteen pixels in four loads and three stores, nothing after them.
  for (; i + 16 <= n; i += 16) {
    const auto* in = reinterpret_cast<const __m128i*>(src + i);
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    const __m128i d = _mm_loadu_si128(in + 3);
    auto* out = reinterpret_cast<__m128i*>(dst + 3 * i);
    _mm_storeu_si128(out, _mm_or_si128(Move<ToFile(0, 0)>(a), Move<ToFile(0, 1)>(b)));
    _mm_storeu_si128(out + 1, _mm_or_si128(Move<ToFile(1, 1)>(b), Move<ToFile(1, 2)>(c)));
    _mm_storeu_si128(out + 2, _mm_or_si128(Move<ToFile(2, 2)>(c), Move<ToFile(2, 3)>(d)));
  }
  // Then four at a time, writing four bytes after them.
  for (; i + 6 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), Move<ToFile(0, 0)>(v));
  }
  return i;
}

}  // namespace

// Writes 16 bytes for every 12 (32 for every 24 with AVX2), those after
// them overwritten by the next pixels: stops two or three pixels before the
// end, and writes nothing past it.
size_t ShuffleColorsToBgr24(TPath path, const TColor* src, size_t n, unsigned char* dst) {
  const size_t wide = path.avx2 ? ShuffleColorsToBgr24Avx2(src, n, dst) : 0;
  return wide + ShuffleColorsToBgr24Ssse3(src + wide, n - wide, dst + 3 * wide);
}

}  // namespace
#endif

void Bgr24ToColors([[maybe_unused]] TPath path, const unsigned char* src, size_t n, TColor* dst) {
  size_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (path.ssse3) done = ShuffleBgr24ToColors(src, n, dst);
#endif
  src += 3 * done;
  // Read as a little-endian word, the bytes B, G, R and the next one swap
  // into next, R, G, B from the top: shifted down, that is the colour.
  for (size_t i = done; i < n; ++i, src += 3) {
    uint32_t v;
    std::memcpy(&v, src, 4);
    dst[i] = __builtin_bswap32(v) >> 8;
  }
}

void ColorsToBgr24([[maybe_unused]] TPath path, const TColor* src, size_t n, unsigned char* dst) {
  // Four bytes at a time, the fourth overwritten by the next pixel: the
  // colour swapped and shifted is blue, green, red and a zero as a
  // little-endian word. The last pixel goes a byte at a time, so that
  // nothing is written past it.
  const size_t whole = n > 0 ? n - 1 : 0;
  size_t shuffled = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (path.ssse3) shuffled = ShuffleColorsToBgr24(path, src, whole, dst);
#endif
  dst += 3 * shuffled;
  for (size_t i = shuffled; i < whole; ++i, dst += 3) {
    const uint32_t v = __builtin_bswap32(src[i]) >> 8;
    std::memcpy(dst, &v, 4);
  }
  for (size_t i = whole; i < n; ++i, dst += 3) {
    const TColor c = src[i];
    dst[0] = static_cast<unsigned char>(c >> 16);  // blue
    dst[1] = static_cast<unsigned char>(c >> 8);   // green
    dst[2] = static_cast<unsigned char>(c);        // red
  }
}

namespace {

// A pixel's three bytes over and over, as 32-bit words, the first byte
// lowest (as x86 and WebAssembly load them): word q holds the four bytes
// that start q bytes into a pixel.
struct Repeated {
  explicit Repeated(const unsigned char* pixel) {
    const uint32_t c = pixel[0] | uint32_t{pixel[1]} << 8 | uint32_t{pixel[2]} << 16;
    words[0] = c | c << 24;
    words[1] = c >> 8 | c << 16;
    words[2] = c >> 16 | c << 8;
  }
  // The 8 bytes that start `phase` bytes into a pixel.
  uint64_t Eight(size_t phase) const { return words[phase] | uint64_t{words[(phase + 1) % 3]} << 32; }
  unsigned char Byte(size_t phase) const { return static_cast<unsigned char>(words[0] >> (8 * phase)); }
  uint32_t words[3];
};

}  // namespace

#if defined(__x86_64__) || defined(__i386__)
namespace {

// The 16 bytes that start `phase` bytes into a pixel.
__m128i Sixteen(const Repeated& pixel, size_t phase) {
  const auto word = [&](size_t k) { return static_cast<int>(pixel.words[(phase + k) % 3]); };
  return _mm_setr_epi32(word(0), word(1), word(2), word(0));
}

// Passes over the bytes of a row from `at` (the start of a pixel) up to
// `end` while they are those of `pixel` over and over, 192 at a time;
// returns where it stopped, a whole number of steps on.
__attribute__((target("avx2"))) size_t SkipRepeatedAvx2(const unsigned char* row, size_t at, size_t end,
                                                        const Repeated& pixel) {
  // The 32 bytes that start 0, 32 and 64 bytes into a step (32 bytes are a
  // pixel and two thirds), and again from 96 bytes on.
  const __m256i at0 = _mm256_setr_m128i(Sixteen(pixel, 0), Sixteen(pixel, 1));
  const __m256i at32 = _mm256_setr_m128i(Sixteen(pixel, 2), Sixteen(pixel, 0));
  const __m256i at64 = _mm256_setr_m128i(Sixteen(pixel, 1), Sixteen(pixel, 2));
  for (; at + 192 <= end; at += 192) {
    const auto* in = reinterpret_cast<const __m256i*>(row + at);
    const __m256i first = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(in), at0),
                                           _mm256_cmpeq_epi8(_mm256_loadu_si256(in + 1), at32));
    const __m256i second = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(in + 2), at64),
                                            _mm256_cmpeq_epi8(_mm256_loadu_si256(in + 3), at0));
    const __m256i third = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(in + 4), at32),
                                           _mm256_cmpeq_epi8(_mm256_loadu_si256(in + 5), at64));
    if (_mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(first, second), third)) != -1) break;
  }
  return at;
}

// The 64 bytes that start `phase` bytes into a pixel (in masked inserts:
// the plain ones start from a register left undefined, which GCC 12 warns
// of).
__attribute__((target("avx512f"))) __m512i SixtyFour(const Repeated& pixel, size_t phase) {
  const __m256i low = _mm256_setr_m128i(Sixteen(pixel, phase), Sixteen(pixel, phase + 1));
  const __m256i high = _mm256_setr_m128i(Sixteen(pixel, phase + 2), Sixteen(pixel, phase));
  return _mm512_maskz_inserti64x4(0xFF, _mm512_maskz_inserti64x4(0xFF, _mm512_setzero_si512(), low, 0), high, 1);
}

// SameAsBefore where the processor has AVX-512, to the end: 192 bytes a
// step while they are all those of `pixel` (their differences from them
// ORed and tested, which goes faster here than comparing to masks), then
// 64 at a time, the last in a load of only those left, to the first byte
// that differs. Returns the pixels that are the same.
__attribute__((target("avx512f,avx512bw"))) size_t SameAsBeforeAvx512(const unsigned char* row, size_t begin,
                                                                      size_t end, const Repeated& pixel) {
  // The 64 bytes that start 0, 64 and 128 bytes into a step.
  const __m512i word[3] = {SixtyFour(pixel, 0), SixtyFour(pixel, 1), SixtyFour(pixel, 2)};
  size_t k = begin;
  for (; k + 192 <= end; k += 192) {
    const unsigned char* const in = row + k;
    const __m512i differ = _mm512_ternarylogic_epi64(_mm512_xor_si512(_mm512_loadu_si512(in), word[0]),
                                                     _mm512_xor_si512(_mm512_loadu_si512(in + 64), word[1]),
                                                     _mm512_xor_si512(_mm512_loadu_si512(in + 128), word[2]), 0xFE);
    if (_mm512_test_epi64_mask(differ, differ) != 0) break;
  }
  for (int w = 0; k < end; k += 64, w = (w + 1) % 3) {
    const size_t left = end - k;
    const __mmask64 in = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __mmask64 differ = _mm512_mask_cmpneq_epi8_mask(in, _mm512_maskz_loadu_epi8(in, row + k), word[w]);
    if (differ != 0) return (k + static_cast<size_t>(std::countr_zero(differ)) - begin) / 3;
  }
  return (end - begin) / 3;
}

}  // namespace
#endif

size_t SameAsBefore([[maybe_unused]] TPath path, const unsigned char* row, size_t from, size_t to) {
  const size_t begin = 3 * from;
  const size_t end = 3 * to;
  // The pixel before: every byte from `begin` on is compared with the byte
  // of it that stands there in a stretch of it, `phase` bytes into a pixel.
  const Repeated pixel(row + begin - 3);
  size_t k = begin;
#if defined(__x86_64__) || defined(__i386__)
  if (path.avx512) return SameAsBeforeAvx512(row, begin, end, pixel);
  if (path.avx2) k = SkipRepeatedAvx2(row, k, end, pixel);
#endif
  size_t phase = 0;
#if defined(__SSE2__)
  if (path.sse2) {
    // 48 bytes a step while they are all the same (16 bytes are a pixel and
    // a third), then 16 to find where.
    const __m128i at0 = Sixteen(pixel, 0);
    const __m128i at16 = Sixteen(pixel, 1);
    const __m128i at32 = Sixteen(pixel, 2);
    const auto same = [&](size_t at, __m128i expected) {
      return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at)), expected);
    };
    for (; k + 48 <= end; k += 48) {
      if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(same(k, at0), same(k + 16, at16)), same(k + 32, at32))) !=
          0xFFFF) {
        break;
      }
    }
    const __m128i in_turn[3] = {at0, at16, at32};
    for (; k + 16 <= end; k += 16, phase = (phase + 1) % 3) {
      const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(same(k, in_turn[phase])));
      if (equal != 0xFFFF) return (k + static_cast<size_t>(std::countr_one(equal)) - begin) / 3;
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 8 <= end; k += 8, phase = (phase + 2) % 3) {
      uint64_t now;
      std::memcpy(&now, row + k, 8);
      if (now != pixel.Eight(phase)) break;
    }
  }
  for (; k < end && row[k] == pixel.Byte(phase); ++k) phase = (phase + 1) % 3;
  return (k - begin) / 3;
}

}  // namespace bmp_kernels
