// The scaled decoder that the picture loaders share: the size a thumbnail
// takes, each output pixel the average of the pixels it covers (checked
// against a plain computation from the whole decoded picture), whatever
// pieces the bytes come in, and damaged files.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/kvd_unit.h"
#include "libkvd/kvd_thumbnail.h"
#include "platform/graphics.h"
#include "platform/sysutils.h"
#include "test_support.h"

namespace {

TEST(FitThumbnail, KeepsTheAspectWithinTheSquare) {
  const struct {
    int width, height, max_side, out_width, out_height;
  } cases[] = {
      {100, 50, 256, 100, 50},                                 // fits: its own size, never larger
      {256, 256, 256, 256, 256},  {1000, 500, 256, 256, 128},  // wider than high
      {500, 1000, 256, 128, 256},                              // higher than wide
      {1000, 333, 100, 100, 33},                               // rounded
      {1000, 335, 100, 100, 34},  {100000, 1, 32, 32, 1},      // never below one pixel a side
      {1, 100000, 32, 1, 32},     {2147483647, 2147483647, 1024, 1024, 1024},
      {2147483647, 1, 96, 96, 1},
  };
  for (const auto& c : cases) {
    int w = 0, h = 0;
    FitThumbnail(c.width, c.height, c.max_side, w, h);
    EXPECT_EQ(c.out_width, w) << c.width << " x " << c.height << " in " << c.max_side;
    EXPECT_EQ(c.out_height, h) << c.width << " x " << c.height << " in " << c.max_side;
  }
}

std::string KvdBytes(int width, int height, const test::ColorAt& color) {
  test::TempDir dir;
  test::MakeKvd(dir / "p.kvd", width, height, color);
  return test::ReadFile(dir / "p.kvd");
}

// The reference: the whole picture decoded, then each output pixel the
// rounded average of the source pixels that fall into it.
std::vector<TColor> Reference(const std::string& bytes, int out_width, int out_height) {
  TKvdDecoder decoder;
  decoder.Feed(bytes.data(), bytes.size());
  const int width = decoder.Width();
  const int height = decoder.Height();
  std::vector<TColor> pixels(size_t(width) * size_t(height));
  EXPECT_EQ(pixels.size(), decoder.Read(pixels.data(), pixels.size()));
  std::vector<uint64_t> sums(size_t(out_width) * size_t(out_height) * 4, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t ox = size_t(int64_t(x) * out_width / width);
      const size_t oy = size_t(int64_t(y) * out_height / height);
      uint64_t* s = &sums[(oy * size_t(out_width) + ox) * 4];
      const TColor c = pixels[size_t(y) * size_t(width) + size_t(x)];
      s[0] += c & 0xFF;
      s[1] += (c >> 8) & 0xFF;
      s[2] += (c >> 16) & 0xFF;
      s[3] += 1;
    }
  }
  std::vector<TColor> out(size_t(out_width) * size_t(out_height));
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t* s = &sums[i * 4];
    out[i] = TColor((s[0] + s[3] / 2) / s[3]) | TColor((s[1] + s[3] / 2) / s[3]) << 8 |
             TColor((s[2] + s[3] / 2) / s[3]) << 16;
  }
  return out;
}

// Decodes in pieces of `piece` bytes at the given size; the rows must come
// once each, in order.
std::vector<TColor> Scaled(const std::string& bytes, int out_width, int out_height, size_t piece) {
  TScaledKvdDecoder decoder;
  std::vector<TColor> out;
  int next_row = 0;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    decoder.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    if (decoder.HasHeader() && !decoder.Started()) {
      decoder.Start(out_width, out_height, [&](int row, const TColor* pixels) {
        EXPECT_EQ(next_row, row);
        next_row = row + 1;
        out.insert(out.end(), pixels, pixels + decoder.OutWidth());
      });
    }
  }
  decoder.Finish();
  EXPECT_TRUE(decoder.Complete());
  EXPECT_EQ(decoder.OutHeight(), next_row);
  return out;
}

TEST(ScaledKvdDecoder, AveragesThePixelsEachOutputPixelCovers) {
  const struct {
    const char* name;
    int width, height;
    test::ColorAt color;
  } pictures[] = {
      {"gradient", 37, 23, test::Gradient},
      {"noise", 50, 41, test::Noise},
      {"one colour", 9, 300, [](int, int) { return TColor{0x123456}; }},
      {"stripes", 64, 3, [](int x, int) { return x % 2 ? TColor{0xFFFFFF} : TColor{0}; }},
  };
  const struct { int out_width, out_height; } sizes[] = {{1, 1}, {7, 5}, {16, 16}, {3, 40}, {1000, 1000}};
  for (const auto& p : pictures) {
    const std::string bytes = KvdBytes(p.width, p.height, p.color);
    for (const auto& s : sizes) {
      const int ow = std::min(s.out_width, p.width);
      const int oh = std::min(s.out_height, p.height);
      SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(ow) + " x " + std::to_string(oh));
      const std::vector<TColor> expected = Reference(bytes, ow, oh);
      for (size_t piece : {size_t{1}, size_t{7}, size_t{12}, bytes.size()}) {
        EXPECT_EQ(expected, Scaled(bytes, s.out_width, s.out_height, piece)) << "pieces of " << piece;
      }
    }
  }
}

TEST(ScaledKvdDecoder, AtItsOwnSizeGivesThePicturesOwnRows) {
  const std::string bytes = KvdBytes(13, 11, test::Noise);
  TKvdDecoder whole;
  whole.Feed(bytes.data(), bytes.size());
  std::vector<TColor> pixels(13 * 11);
  whole.Read(pixels.data(), pixels.size());
  EXPECT_EQ(pixels, Scaled(bytes, 13, 11, 5));
}

TEST(ScaledKvdDecoder, DamagedFilesFail) {
  const std::string good = KvdBytes(20, 10, test::Noise);
  // Cut: the rows before the cut come out, then Finish raises.
  {
    TScaledKvdDecoder decoder;
    int rows = 0;
    const std::string cut = good.substr(0, good.size() / 2);
    decoder.Feed(cut.data(), cut.size());
    decoder.Start(5, 5, [&](int, const TColor*) { ++rows; });
    EXPECT_LT(rows, 5);
    try {
      decoder.Finish();
      ADD_FAILURE() << "a cut file decoded";
    } catch (const kvd_format::EKvdError& e) {
      EXPECT_EQ(KVD_ERROR_TRUNCATED, e.Status());
    }
    EXPECT_FALSE(decoder.Complete());
  }
  // Sizes below one pixel are refused at the header.
  for (const TKvdRecord header : {TKvdRecord{0, 5, 0}, TKvdRecord{5, -1, 0}, TKvdRecord{INT32_MIN, INT32_MIN, 0}}) {
    TScaledKvdDecoder decoder;
    EXPECT_THROW(decoder.Feed(&header, sizeof header), kvd_format::EKvdError);
  }
  // The largest header is taken: the caller decides what it may cost. Only
  // a picture whose sums would overflow is refused when started.
  const TKvdRecord huge{INT32_MAX, INT32_MAX, 0};
  TScaledKvdDecoder decoder;
  decoder.Feed(&huge, sizeof huge);
  EXPECT_TRUE(decoder.HasHeader());
  EXPECT_EQ(INT32_MAX, decoder.Width());
  EXPECT_THROW(decoder.Start(16, 16, [](int, const TColor*) {}), kvd_format::EKvdError);
}

// Records written by hand: header, changes, terminator.
std::string Records(std::initializer_list<TKvdRecord> records) {
  std::string bytes;
  for (const TKvdRecord& r : records) bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
  return bytes;
}

// A picture of one colour of any size is a header and a terminator; its
// thumbnail is that colour, whatever the area (16384 x 16384 is the most
// the converter and the handlers take; 2^20 x 2^20 is beyond it, and
// still as cheap). A test that took time with the area would not end.
TEST(ScaledKvdDecoder, OneColourOfAnySizeCostsNothingForItsArea) {
  const struct {
    int width, height, out_width, out_height;
  } cases[] = {
      {16384, 16384, 256, 256}, {16384, 16384, 1024, 1024}, {1 << 20, 1 << 20, 64, 64},
      {1 << 20, 256, 4096, 1},  {1, 1 << 20, 1, 4096},
  };
  for (const auto& c : cases) {
    const std::string bytes = Records({{c.width, c.height, 0x123456}, {0, c.height, -1}});
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const std::vector<TColor> out = Scaled(bytes, c.out_width, c.out_height, bytes.size());
    ASSERT_EQ(size_t(c.out_width) * size_t(c.out_height), out.size());
    EXPECT_EQ(size_t(c.out_width) * size_t(c.out_height), size_t(std::count(out.begin(), out.end(), 0x123456u)));
  }
}

// Runs that start and end inside output columns and rows, span several
// rows, and records the scan never meets: each output pixel still the
// average of the pixels it covers, whatever pieces the bytes come in.
TEST(ScaledKvdDecoder, RunsAcrossRowsAndColumnsAverageAsPixelsDo) {
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"runs over many rows", Records({{97, 61, 0x0000FF},
                                       {5, 3, 0x00FF00},
                                       {50, 20, 0xFF0000},
                                       {96, 40, 0x808080},
                                       {1, 41, 0x010203},
                                       {0, 61, -1}})},
      {"a run of a single pixel in each row",
       Records(
           {{40, 9, 0}, {3, 1, 0xFFFFFF}, {4, 1, 0}, {17, 4, 0xFFFFFF}, {18, 4, 0}, {39, 8, 0xFFFFFF}, {0, 9, -1}})},
      {"a record at a pixel passed: the colour in force fills the rest",
       Records({{30, 30, 0x112233}, {10, 10, 0x445566}, {9, 10, 0x778899}, {0, 0, 0}})},
      {"a record outside the picture ends it", Records({{33, 17, 0x0A0B0C}, {7, 2, 0xC0B0A0}, {40, 0, 0}})},
      {"a change at the first pixel", Records({{20, 20, 0x111111}, {0, 0, 0x222222}, {0, 19, 0x333333}, {0, 20, -1}})},
  };
  const struct { int out_width, out_height; } sizes[] = {{1, 1}, {7, 5}, {13, 3}, {2, 60}, {97, 61}};
  for (const auto& f : files) {
    const std::string& bytes = f.bytes;
    TKvdDecoder header;
    header.Feed(bytes.data(), bytes.size());
    for (const auto& s : sizes) {
      const int ow = std::min(s.out_width, header.Width());
      const int oh = std::min(s.out_height, header.Height());
      SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(ow) + " x " + std::to_string(oh));
      const std::vector<TColor> expected = Reference(bytes, ow, oh);
      for (size_t piece : {size_t{1}, size_t{5}, size_t{12}, bytes.size()}) {
        EXPECT_EQ(expected, Scaled(bytes, ow, oh, piece)) << "pieces of " << piece;
      }
    }
  }
}

}  // namespace
