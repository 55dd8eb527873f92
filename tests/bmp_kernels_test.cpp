// The BMP codec's vector kernels (platform/bmp/bmp_kernels.cpp): every path
// this build and processor can take gives what the plain one gives.
#include "platform/bmp/bmp_kernels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::vector<bmp_kernels::TPath> AllPaths() {
  std::vector<bmp_kernels::TPath> paths(bmp_kernels::Paths(nullptr, 0));
  bmp_kernels::Paths(paths.data(), paths.size());
  return paths;
}

std::string PathName(const bmp_kernels::TPath& path) {
  std::string name = "plain";
  if (path.sse2) name += "+sse2";
  if (path.ssse3) name += "+ssse3";
  if (path.avx2) name += "+avx2";
  if (path.avx512) name += "+avx512";
  return name;
}

TEST(BmpKernels, PathsStartWithThePlainOneAndHoldTheBest) {
  const std::vector<bmp_kernels::TPath> paths = AllPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_FALSE(paths[0].sse2 || paths[0].ssse3 || paths[0].avx2 || paths[0].avx512);
  const bmp_kernels::TPath best = bmp_kernels::BestPath();
  bool found = false;
  for (const bmp_kernels::TPath& path : paths) {
    found = found || (path.sse2 == best.sse2 && path.ssse3 == best.ssse3 && path.avx2 == best.avx2 &&
                      path.avx512 == best.avx512);
  }
  EXPECT_TRUE(found);
}

// Pixels of every count from 0 to 100, from every start within 16 bytes,
// both ways: the same colours and bytes as on the plain path, and nothing
// written past the last pixel.
TEST(BmpKernels, EveryPathConvertsAsThePlainOne) {
  constexpr size_t kMost = 100;
  std::vector<unsigned char> bytes(3 * kMost + 64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  std::vector<TColor> colors(kMost + 16);
  for (size_t i = 0; i < colors.size(); ++i) colors[i] = test::Noise(static_cast<int>(i), 3) & 0x00FFFFFF;
  for (const bmp_kernels::TPath path : AllPaths()) {
    SCOPED_TRACE(PathName(path));
    for (size_t start = 0; start < 16; ++start) {
      for (size_t n = 0; n <= kMost; ++n) {
        SCOPED_TRACE(::testing::Message() << n << " pixels from " << start);
        std::vector<TColor> plain(n + 8, 0x5A5A5A5A), got(n + 8, 0x5A5A5A5A);
        bmp_kernels::Bgr24ToColors(bmp_kernels::TPath{}, bytes.data() + start, n, plain.data());
        bmp_kernels::Bgr24ToColors(path, bytes.data() + start, n, got.data());
        ASSERT_EQ(plain, got);
        std::vector<unsigned char> plain_bytes(3 * n + 32, 0xA5), got_bytes(3 * n + 32, 0xA5);
        bmp_kernels::ColorsToBgr24(bmp_kernels::TPath{}, colors.data() + start, n, plain_bytes.data());
        bmp_kernels::ColorsToBgr24(path, colors.data() + start, n, got_bytes.data());
        ASSERT_EQ(plain_bytes, got_bytes);
        for (size_t i = 3 * n; i < got_bytes.size(); ++i) ASSERT_EQ(0xA5, got_bytes[i]) << "byte " << i;
      }
    }
  }
}

// The comparison itself, on rows of one pixel repeated that change at each
// place in turn, in each of a pixel's three bytes: every offset within the
// steps of 8, 16, 48 and 192 bytes, and every start, ends where it should,
// on every path.
TEST(BmpKernels, SameAsBeforeStopsAtTheFirstPixelThatDiffersOnEveryPath) {
  for (const bmp_kernels::TPath path : AllPaths()) {
    SCOPED_TRACE(PathName(path));
    constexpr size_t kPixels = 230;  // more than a 192-byte step past any start
    const unsigned char pixel[3] = {0x12, 0x34, 0x56};
    for (size_t from : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
      for (size_t to = from; to <= kPixels; to += (to < from + 70 ? 1 : 9)) {
        for (size_t change = from; change <= to; ++change) {
          for (int byte = 0; byte < 3; ++byte) {
            // A byte past `to` too, which must not be looked at.
            std::vector<unsigned char> row(3 * kPixels + 3);
            for (size_t i = 0; i < row.size(); ++i) row[i] = pixel[i % 3];
            if (change < to) row[3 * change + byte] ^= 0x80;
            row[3 * to] ^= 0x01;
            ASSERT_EQ(change - from, bmp_kernels::SameAsBefore(path, row.data(), from, to))
                << "from " << from << " to " << to << ", byte " << byte << " of pixel " << change;
            if (change == to) break;  // no change within: one case
          }
        }
      }
    }
  }
}

}  // namespace
