// The BMP format's shared pieces (see bmp_format.h).
#include "platform/bmp_format.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/sysutils.h"

namespace bmp_format {

// Raises the format's errors and converts 24-bit pixels between blue, green, red bytes and TColor,
// whose low byte is red. The x86 shuffles need SSSE3, so ShufflesBytes must have returned true
// before either is called; the caller converts the pixels past the returned count, which on other
// processors is all of them.
void NotValid() { throw EInvalidGraphic(kNotValid); }
void ReadFailed() { throw EReadError(kReadError); }
void WriteFailed() { throw EWriteError(kWriteError); }

#if defined(__x86_64__) || defined(__i386__)
bool ShufflesBytes() {
  static const bool shuffles = __builtin_cpu_supports("ssse3");
  return shuffles;
}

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

__attribute__((target("ssse3"))) size_t ShuffleColorsToBgr24(const TColor* src, size_t n, unsigned char* dst) {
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

namespace {

__attribute__((target("avx2"))) size_t SkipRepeatedPixelBytesAvx2(const unsigned char* row, size_t at, size_t end) {
  for (; at + 128 <= end; at += 128) {
    const unsigned char* now = row + at;
    const unsigned char* before = now - 3;
    __m256i same = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(now)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(before)));
    for (int part = 32; part < 128; part += 32) {
      same = _mm256_and_si256(same,
                              _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(now + part)),
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(before + part))));
    }
    if (_mm256_movemask_epi8(same) != -1) break;
  }
  return at;
}

}  // namespace

size_t SkipRepeatedPixelBytes(const unsigned char* row, size_t at, size_t end) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? SkipRepeatedPixelBytesAvx2(row, at, end) : at;
}
#else
bool ShufflesBytes() { return false; }
size_t ShuffleBgr24ToColors(const unsigned char*, size_t, TColor*) { return 0; }
size_t ShuffleColorsToBgr24(const TColor*, size_t, unsigned char*) { return 0; }
size_t SkipRepeatedPixelBytes(const unsigned char*, size_t at, size_t) { return at; }
#endif

}  // namespace bmp_format
