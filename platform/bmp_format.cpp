// The BMP format's shared pieces (see bmp_format.h).
#include "platform/bmp_format.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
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

__attribute__((target("ssse3"))) size_t ShuffleBgr24ToColors(const unsigned char* src, size_t n, TColor* dst) {
  // An index with its high bit set (-128) yields zero, which clears the top byte of each colour.
  const __m128i order = _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_shuffle_epi8(v, order));
  }
  return i;
}

__attribute__((target("ssse3"))) size_t ShuffleColorsToBgr24(const TColor* src, size_t n, unsigned char* dst) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -128, -128, -128, -128);
  size_t i = 0;
  // Each store covers 16 bytes: with five pixels left (15 bytes) it would overrun dst by one, with
  // six (18) it fits.
  for (; i + 6 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), _mm_shuffle_epi8(v, order));
  }
  return i;
}
#else
bool ShufflesBytes() { return false; }
size_t ShuffleBgr24ToColors(const unsigned char*, size_t, TColor*) { return 0; }
size_t ShuffleColorsToBgr24(const TColor*, size_t, unsigned char*) { return 0; }
#endif

}  // namespace bmp_format
