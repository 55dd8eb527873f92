// What the codec's tests share: pictures painted by a function, KVD
// records as bytes (and, from the test support, pixels compared).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/kvd_unit.h"
#include "platform/graphics.h"
#include "test_support.h"

namespace codec_test {

using test::Records;
using test::SamePixels;

inline void Fill(TBitmap& bitmap, int width, int height, const std::function<TColor(int, int)>& color) {
  bitmap.SetSize(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) bitmap.SetPixel(x, y, color(x, y));
  }
}

// The pixels of a KVD file decoded in order, row after row.
inline std::vector<TColor> DecodedPixels(const std::string& path) {
  TBitmap bitmap;
  ReadKvdFile(path, bitmap);
  return std::vector<TColor>(bitmap.Pixels(), bitmap.Pixels() + bitmap.PixelCount());
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::stat(path.c_str(), &st));
  return st.st_mode & 07777;
}

// The 2x2 picture of the format's description: red row over blue row.
inline const std::string kWorkedExample = std::string(
    "\x02\x00\x00\x00\x02\x00\x00\x00\xFF\x00\x00\x00"
    "\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\xFF\x00"
    "\x00\x00\x00\x00\x02\x00\x00\x00\xFF\xFF\xFF\xFF",
    36);

}  // namespace codec_test
