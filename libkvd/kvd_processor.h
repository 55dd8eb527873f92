// What the processor runs, for the paths chosen at run time: the codec's
// here, and the converter's BMP kernels (platform/processors.h). Header
// only, and not installed.
//
// Asked of the processor once, with three CPUID questions and a look at
// which registers the system keeps: a hypervisor answers each CPUID itself,
// at some microseconds each, and the compiler's own check asks a dozen.
// x86 only: false elsewhere.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kvd_processor {

struct TFeatures {
  bool ssse3 = false;
  bool avx2 = false;
  // AVX-512 with its byte and word lanes (BW), the byte moves across a
  // whole word (VBMI) and the count of bits in each lane (VPOPCNTDQ); only
  // with AVX2.
  bool avx512 = false;
};

inline TFeatures AskProcessor() {
  TFeatures has;
#if defined(__x86_64__) || defined(__i386__)
  const unsigned highest = __get_cpuid_max(0, nullptr);
  if (highest < 1) return has;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  has.ssse3 = (ecx & bit_SSSE3) != 0;
  // The wide registers count only where the system saves them (OSXSAVE,
  // then XCR0): those of AVX (SSE and AVX state), and of AVX-512 (its
  // masks and both halves of its registers too).
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return has;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr unsigned kAvxState = 0x06;
  constexpr unsigned kAvx512State = 0xE6;
  if ((xcr0_low & kAvxState) != kAvxState) return has;
  if (highest < 7) return has;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  has.avx2 = (ebx & bit_AVX2) != 0;
  has.avx512 = has.avx2 && (xcr0_low & kAvx512State) == kAvx512State && (ebx & bit_AVX512F) != 0 &&
               (ebx & bit_AVX512BW) != 0 && (ecx & bit_AVX512VBMI) != 0 && (ecx & bit_AVX512VPOPCNTDQ) != 0;
#endif
  return has;
}

// This processor's, asked once.
inline const TFeatures& Features() {
  static const TFeatures features = AskProcessor();
  return features;
}

}  // namespace kvd_processor
