// The BMP codec's vector kernels: 24-bit pixels turned into colours and
// back, and stretches of one colour found in a row's bytes. Each has a plain
// path and vector paths: SSE2 in the comparison (where the build has it),
// SSSE3 to shuffle bytes (x86 processors since about 2008), AVX2 in both,
// and AVX-512 in the comparison (where the processor has them; AVX-512 as
// the codec asks for it, kvd_processor.h, and only beside AVX2). The path
// is chosen here, once
// (ChosenPath); the tests run every path that Paths() lists against the
// plain one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/graphics.h"

namespace bmp_kernels {

struct TPath {
  bool sse2 = false;
  bool ssse3 = false;
  bool avx2 = false;
  bool avx512 = false;
};
// The fastest path of this build on this processor.
TPath BestPath();
// Every path this build and processor can take, the plain one first.
size_t Paths(TPath* paths, size_t room);
// The path the BMP reader and writer take: BestPath(), unless a test has
// chosen another with UsePath (before any conversion starts).
TPath ChosenPath();
void UsePath(TPath path);

// Turns n pixels of blue, green and red bytes at src into colours: sixteen
// at a time, then four, where the path shuffles bytes, then one at a time,
// each read as four bytes. The byte after the last pixel, and with a
// shuffle the four after it, must be there to be read.
void Bgr24ToColors(TPath path, const unsigned char* src, size_t n, TColor* dst);
// Puts n colours at dst as blue, green and red bytes, and writes nothing
// past them: sixteen at a time, then four (eight at a time with AVX2 first)
// where the path shuffles bytes, else four bytes at a time each overwritten
// by the next pixel, and the last pixel a byte at a time.
void ColorsToBgr24(TPath path, const TColor* src, size_t n, unsigned char* dst);

// How many of a 24-bit row's pixels from `from` (at least 1) up to `to`
// are each, one after another, the same as the pixel before: the same, that
// is, as the pixel before `from`. The row's bytes are compared with that
// pixel's, repeated, without making a colour of either: 192 bytes at a
// time with AVX2, 48 with SSE2, else 8.
size_t SameAsBefore(TPath path, const unsigned char* row, size_t from, size_t to);

}  // namespace bmp_kernels
