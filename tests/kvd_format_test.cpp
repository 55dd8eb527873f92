// The KVD format: the file layout, round trips, the encoder's records and
// what the decoder does with files that are short, damaged or out of order,
// whole or fed in pieces.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "converter/kvd_unit.h"
#include "platform/sysutils.h"
#include "test_support.h"

namespace {

using namespace codec_test;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(KvdFormat, WorkedExampleEncodesByteForByte) {
  TempDir dir;
  TBitmap bitmap;
  Fill(bitmap, 2, 2, [](int, int y) { return y == 0 ? 0x000000FFu : 0x00FF0000u; });
  WriteKvdFile(dir / "a.kvd", bitmap);
  EXPECT_EQ(kWorkedExample, ReadFile(dir / "a.kvd"));
}

TEST(KvdFormat, WorkedExampleDecodes) {
  TempDir dir;
  WriteFile(dir / "a.kvd", kWorkedExample);
  TBitmap bitmap;
  ReadKvdFile(dir / "a.kvd", bitmap);
  ASSERT_EQ(2, bitmap.Width());
  ASSERT_EQ(2, bitmap.Height());
  EXPECT_EQ(0x000000FFu, bitmap.Pixel(0, 0));
  EXPECT_EQ(0x000000FFu, bitmap.Pixel(1, 0));
  EXPECT_EQ(0x00FF0000u, bitmap.Pixel(0, 1));
  EXPECT_EQ(0x00FF0000u, bitmap.Pixel(1, 1));
}

struct PictureCase {
  const char* name;
  int width;
  int height;
  std::function<TColor(int, int)> color;
  int64_t expected_size;  // bytes, or -1 when not fixed by the case
};

class KvdRoundTrip : public testing::TestWithParam<PictureCase> {};

TEST_P(KvdRoundTrip, DecodesToTheSamePixels) {
  const PictureCase& c = GetParam();
  TempDir dir;
  TBitmap original;
  Fill(original, c.width, c.height, c.color);
  WriteKvdFile(dir / "p.kvd", original);
  std::string bytes = ReadFile(dir / "p.kvd");
  if (c.expected_size >= 0) {
    EXPECT_EQ(c.expected_size, static_cast<int64_t>(bytes.size()));
  }
  ASSERT_EQ(0u, bytes.size() % 12);
  // The last record is always the terminator.
  EXPECT_EQ(Records({{0, c.height, -1}}), bytes.substr(bytes.size() - 12));
  TBitmap decoded;
  ReadKvdFile(dir / "p.kvd", decoded);
  EXPECT_TRUE(SamePixels(original, decoded));
}

int64_t AllDifferentSize(int w, int h) { return 12 * (int64_t{w} * h + 1); }

INSTANTIATE_TEST_SUITE_P(
    Pictures, KvdRoundTrip,
    testing::Values(
        PictureCase{"OnePixel", 1, 1, [](int, int) { return 0x123456u; }, 24},
        PictureCase{"OneColourWide", 1000, 3, [](int, int) { return 0x00ABCDEFu; }, 24},
        PictureCase{"OneColourTall", 1, 777, [](int, int) { return 0u; }, 24},
        PictureCase{"OneColourWhite", 13, 7, [](int, int) { return 0x00FFFFFFu; }, 24},
        PictureCase{"EveryPixelDiffers", 7, 5, [](int x, int y) { return static_cast<TColor>(y * 7 + x); },
                    AllDifferentSize(7, 5)},
        PictureCase{"EveryPixelDiffersOddWidth", 3, 9,
                    [](int x, int y) { return static_cast<TColor>((y * 3 + x) * 0x010101); }, AllDifferentSize(3, 9)},
        // Each row ends with the colour the next one starts with: the run
        // carries across and the next row starts without a record.
        PictureCase{"RunsAcrossRowEnds", 4, 4, [](int x, int y) { return (x + y * 4 + 2) / 4 % 2 ? 0xFFu : 0xFF00u; },
                    12 * (2 + 4)},
        PictureCase{"Stripes", 5, 6, [](int x, int) { return x % 2 ? 0x00FF00u : 0x0000FFu; }, -1},
        // Runs of every length from 1 to 100 pixels, one after another,
        // within rows and across their ends: runs are painted many pixels
        // at a time where the processor can, and the rest one at a time.
        PictureCase{"RunsOfEveryLength", 997, 6,
                    [](int x, int y) {
                      int at = y * 997 + x;
                      int run = 1;
                      while (at >= run) at -= run++;
                      return static_cast<TColor>(run * 0x010203u & 0xFFFFFF);
                    },
                    -1},
        PictureCase{"Noise", 31, 17,
                    [](int x, int y) { return (static_cast<TColor>(x * 2654435761u ^ y * 40503u)) & 0xFFFFFF; }, -1}),
    [](const testing::TestParamInfo<PictureCase>& p) { return std::string(p.param.name); });

TEST(KvdDecoder, EveryTruncationFails) {
  TempDir dir;
  TBitmap original;
  Fill(original, 3, 2, [](int x, int y) { return (x + y) % 2 ? 0x111111u : 0x222222u; });
  WriteKvdFile(dir / "full.kvd", original);
  std::string full = ReadFile(dir / "full.kvd");
  for (size_t size = 0; size < full.size(); ++size) {
    SCOPED_TRACE("truncated to " + std::to_string(size) + " bytes");
    WriteFile(dir / "cut.kvd", full.substr(0, size));
    TBitmap bitmap;
    try {
      // The header and the record after it are read at once, the rest as
      // the pixels are taken.
      ReadKvdFile(dir / "cut.kvd", bitmap);
      bitmap.Pixels();
      ADD_FAILURE() << "decoded a truncated file";
    } catch (const EInOutError& e) {
      EXPECT_EQ(kErrorReadBeyondEnd, e.ErrorCode());
      EXPECT_EQ("Read beyond end of file", e.Message());
    }
  }
}

TEST(KvdDecoder, RecordsTheScanNeverMeets) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<TColor> pixels;  // 3x2, row after row
  };
  const Case cases[] = {
      {"ExtraRecordsAfterTerminator",
       Records({{3, 2, 1}, {1, 1, 2}, {0, 2, -1}, {0, 0, 5}, {2, 1, 6}}),
       {1, 1, 1, 1, 2, 2}},
      {"OutOfScanOrder", Records({{3, 2, 1}, {2, 1, 2}, {1, 0, 3}, {0, 2, -1}}), {1, 1, 1, 1, 1, 2}},
      {"TwoRecordsForOnePixel", Records({{3, 2, 1}, {1, 0, 2}, {1, 0, 3}, {0, 2, -1}}), {1, 2, 2, 2, 2, 2}},
      {"ColumnOutsideThePicture", Records({{3, 2, 1}, {5, 0, 2}, {1, 1, 3}}), {1, 1, 1, 1, 1, 1}},
      {"NegativeRow", Records({{3, 2, 1}, {0, -1, 2}}), {1, 1, 1, 1, 1, 1}},
      {"ChangeAtTheFirstPixel", Records({{3, 2, 1}, {0, 0, 4}, {0, 2, -1}}), {4, 4, 4, 4, 4, 4}},
      {"NoTerminatorNeededAfterAnUnmetRecord", Records({{3, 2, 7}, {0, 9, 1}}), {7, 7, 7, 7, 7, 7}},
      // Colours with a top byte are painted as 24-bit colours, those with
      // the top bit set as system colours, as on the Windows canvas.
      {"TopByteDropped",
       Records({{3, 2, 0x01ABCDEF}, {0, 2, -1}}),
       {0xABCDEF, 0xABCDEF, 0xABCDEF, 0xABCDEF, 0xABCDEF, 0xABCDEF}},
      {"SystemColour",
       Records({{3, 2, static_cast<int32_t>(0x80000005)}, {0, 2, -1}}),
       {SystemColor(5), SystemColor(5), SystemColor(5), SystemColor(5), SystemColor(5), SystemColor(5)}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "c.kvd", c.file);
    TBitmap bitmap;
    ReadKvdFile(dir / "c.kvd", bitmap);
    ASSERT_EQ(3, bitmap.Width());
    ASSERT_EQ(2, bitmap.Height());
    std::vector<TColor> pixels(bitmap.Pixels(), bitmap.Pixels() + 6);
    EXPECT_EQ(c.pixels, pixels);
    // Whatever was decoded encodes to a file that decodes the same.
    WriteKvdFile(dir / "again.kvd", bitmap);
    TBitmap again;
    ReadKvdFile(dir / "again.kvd", again);
    EXPECT_TRUE(SamePixels(bitmap, again));
  }
}

// Records at the pixels right after one another are taken four at a time;
// a group in which one record is anything else (a system colour, a pixel
// already passed, a column outside the picture) goes the ordinary way.
TEST(KvdDecoder, RecordsInARowDecodeAsOneAtATime) {
  const int32_t system = static_cast<int32_t>(0x80000005);
  struct Case {
    const char* name;
    std::string file;
    std::vector<TColor> pixels;  // 6x2, row after row
  };
  const Case cases[] = {
      {"FourInARow",
       Records({{6, 2, 1}, {1, 0, 2}, {2, 0, 3}, {3, 0, 4}, {4, 0, 5}, {0, 2, -1}}),
       {1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 5, 5}},
      {"ASystemColourAmongThem",
       Records({{6, 2, 1}, {1, 0, 2}, {2, 0, system}, {3, 0, 4}, {4, 0, 5}, {0, 2, -1}}),
       {1, 2, SystemColor(5), 4, 5, 5, 5, 5, 5, 5, 5, 5}},
      {"OneGoesBack",
       Records({{6, 2, 1}, {1, 0, 2}, {2, 0, 3}, {1, 0, 9}, {3, 0, 4}, {0, 2, -1}}),
       {1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
      {"OnePastTheRowEnd",
       Records({{6, 2, 1}, {1, 0, 2}, {2, 0, 3}, {3, 0, 4}, {4, 0, 5}, {5, 0, 6}, {6, 0, 7}, {0, 1, 8}, {0, 2, -1}}),
       {1, 2, 3, 4, 5, 6, 6, 6, 6, 6, 6, 6}},
      {"AcrossTheRowEnd",
       Records({{6, 2, 1}, {4, 0, 2}, {5, 0, 3}, {0, 1, 4}, {1, 1, 5}, {2, 1, 6}, {3, 1, 7}, {0, 2, -1}}),
       {1, 1, 1, 1, 2, 3, 4, 5, 6, 7, 7, 7}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "c.kvd", c.file);
    EXPECT_EQ(c.pixels, DecodedPixels(dir / "c.kvd"));
  }
}

// A width or height below 1 is refused as soon as the header is read;
// every other size is a picture, whose pixels are read only as they are
// taken.
TEST(KvdDecoder, SizesBelowOneAreRefusedAndAnyOtherTaken) {
  const std::pair<int32_t, int32_t> refused[] = {{0, 5}, {5, 0}, {0, 0}, {-1, 5}, {5, -7}, {INT32_MIN, INT32_MIN}};
  TempDir dir;
  std::string path = dir / "s.kvd";
  for (auto [w, h] : refused) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    WriteFile(path, Records({{w, h, 0}, {0, h, -1}}));
    TBitmap bitmap;
    try {
      ReadKvdFile(path, bitmap);
      ADD_FAILURE() << "decoded";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ("KVD image size " + std::to_string(w) + " x " + std::to_string(h) + " is not supported", e.Message());
    }
    EXPECT_EQ(0, bitmap.Width());
  }
  const std::pair<int32_t, int32_t> taken[] = {
      {INT32_MAX, INT32_MAX}, {65536, 65536} /* 2^32 pixels: 0 in 32 bits */, {kMaxBitmapSide + 1, 1}};
  for (auto [w, h] : taken) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    WriteFile(path, Records({{w, h, 0x123456}, {0, h, -1}}));
    TBitmap bitmap;
    ReadKvdFile(path, bitmap);
    EXPECT_EQ(w, bitmap.Width());
    EXPECT_EQ(h, bitmap.Height());
  }
}

// The decoder on its own, fed a file in pieces of every size from one byte
// up, each piece gone once the decoder asks for the next: the rows are those
// of the whole file, and a file cut anywhere fails only at its end.
TEST(KvdIncrementalDecoder, PiecesOfAnySizeGiveTheSameRows) {
  TempDir dir;
  TBitmap noise;
  Fill(noise, 7, 5, [](int x, int y) { return static_cast<TColor>((x * 31 + y * 17) % 5); });
  WriteKvdFile(dir / "noise.kvd", noise);
  const struct {
    const char* name;
    std::string file;
  } files[] = {
      {"WorkedExample", kWorkedExample},
      {"Noise", ReadFile(dir / "noise.kvd")},
      {"ChangeAtTheFirstPixel", Records({{3, 2, 1}, {0, 0, 4}, {1, 1, 5}, {0, 2, -1}})},
      {"ExtraRecordsAfterTheEnd", Records({{3, 2, 1}, {1, 1, 2}, {0, 2, -1}, {0, 0, 5}, {2, 1, 6}})},
      {"OneRowOneColour", Records({{9, 1, 0x42}, {0, 1, -1}})},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    WriteFile(dir / "f.kvd", f.file);
    TBitmap expected;
    ReadKvdFile(dir / "f.kvd", expected);
    for (size_t piece = 1; piece <= f.file.size(); ++piece) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      TKvdDecoder decoder;
      std::vector<TColor> pixels;
      size_t done = 0;
      for (size_t at = 0; at < f.file.size(); at += piece) {
        const std::string part = f.file.substr(at, piece);
        std::vector<unsigned char> bytes(part.begin(), part.end());
        decoder.Feed(bytes.data(), bytes.size());
        if (decoder.HasHeader()) pixels.resize(static_cast<size_t>(decoder.PixelCount()));
        done += decoder.Read(pixels.data() + done, pixels.size() - done);
      }
      decoder.Finish();
      EXPECT_EQ(expected.Width(), decoder.Width());
      EXPECT_EQ(expected.Height(), decoder.Height());
      EXPECT_EQ(expected.PixelCount(), done);
      EXPECT_EQ(std::vector<TColor>(expected.Pixels(), expected.Pixels() + expected.PixelCount()), pixels);
    }
    // Any cut before the end of what the picture needs fails at Finish.
    for (size_t size = 0; size < f.file.size(); ++size) {
      TKvdDecoder decoder;
      decoder.Feed(f.file.data(), size);
      std::vector<TColor> pixels(decoder.HasHeader() ? 64 : 0);
      decoder.Read(pixels.data(), pixels.size());
      if (decoder.Complete()) continue;  // the records after the end were cut
      try {
        decoder.Finish();
        ADD_FAILURE() << "finished a file cut to " << size << " bytes";
      } catch (const kvd_format::EKvdError& e) {
        EXPECT_EQ(KVD_ERROR_TRUNCATED, e.Status());
        EXPECT_STREQ("Read beyond end of file", e.what());
      }
    }
  }
}

// Readers decode from wherever they are asked, as if the records were in
// scan order; once they have read the whole picture and are gone, the file
// says whether they gave what reading in order gives. A file in scan order
// always does; any other may say no, but never yes to other pixels.
TEST(KvdIncrementalDecoder, HeaderIsCheckedAsSoonAsItIsIn) {
  const std::string good = Records({{5, 3, 7}, {0, 3, -1}});
  TKvdDecoder decoder;
  decoder.Feed(good.data(), 11);
  EXPECT_FALSE(decoder.HasHeader());
  EXPECT_EQ(0, decoder.Width());
  decoder.Feed(good.data() + 11, 1);
  ASSERT_TRUE(decoder.HasHeader());
  EXPECT_EQ(5, decoder.Width());
  EXPECT_EQ(3, decoder.Height());
  EXPECT_FALSE(decoder.CanRead());  // the record that ends the colour is not in yet

  // The largest sizes are pictures too: nothing is sized by the decoder.
  const std::string largest = Records({{INT32_MAX, INT32_MAX, 0}, {0, INT32_MAX, -1}});
  TKvdDecoder large;
  large.Feed(largest.data(), largest.size());
  EXPECT_EQ(uint64_t{INT32_MAX} * INT32_MAX, large.PixelCount());
  TColor first[4];
  EXPECT_EQ(4u, large.Read(first, 4));

  for (auto [w, h] : {std::pair{0, 5}, {5, 0}, {-1, 5}, {5, INT32_MIN}}) {
    const std::string bad = Records({{w, h, 0}});
    TKvdDecoder refused;
    try {
      refused.Feed(bad.data(), bad.size());
      ADD_FAILURE() << "took a header of " << w << " x " << h;
    } catch (const kvd_format::EKvdError& e) {
      EXPECT_EQ(KVD_ERROR_SIZE, e.Status());
      EXPECT_EQ("KVD image size " + std::to_string(w) + " x " + std::to_string(h) + " is not supported",
                std::string(e.what()));
    }
  }
}

// The file, record by record, beside the encoder's fast paths: pictures
// whose neighbouring pixels are equal now and then, so that groups where
// every pixel changes mix with runs, across stretches and rows.
TEST(KvdEncoder, WritesARecordAtEveryChangeAndNowhereElse) {
  const struct {
    const char* name;
    int width;
    int height;
    TColor colors;  // how many colours the noise takes
    int quiet = 0;  // in bands of 65 rows, all but every `quiet`th of one colour
  } cases[] = {{"two colours", 130, 5, 2},
               {"three colours", 70, 9, 3},
               {"many colours", 67, 3, 1u << 24},
               // Pictures of several blocks, which are encoded side by side:
               // blocks of whole rows (up to 2^16 pixels), and of a row wider
               // than that, which start within it; with and without a change
               // at their first pixel.
               {"many colours, several blocks", 181, 400, 1u << 24},
               {"two colours, blocks within rows", 70001, 3, 2},
               {"two colours, several blocks", 1000, 70, 2},
               {"one colour, several blocks", 300, 300, 1},
               // Blocks of 65 rows of 1000 pixels: blocks of a few records,
               // which are gathered into one write, among blocks of many,
               // which are written on their own.
               {"blocks of few records among blocks of many", 1000, 65 * 14, 1u << 24, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto color = [&](int x, int y) {
      if (c.quiet && y / 65 % c.quiet != 0) return x < 500 ? 0x102030u : 0x405060u;
      return test::Noise(x, y) % c.colors * 0x010203u & 0xFFFFFF;
    };
    TBitmap picture;
    Fill(picture, c.width, c.height, color);
    TempDir dir;
    WriteKvdFile(dir / "p.kvd", picture);
    TColor current = color(0, 0);
    std::string expected = Records({{c.width, c.height, static_cast<int32_t>(current)}});
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        if (color(x, y) == current) continue;
        current = color(x, y);
        expected += Records({{x, y, static_cast<int32_t>(current)}});
      }
    }
    expected += Records({{0, c.height, -1}});
    EXPECT_EQ(expected, ReadFile(dir / "p.kvd"));
  }
}

TEST(KvdEncoder, EmptyPictureWritesNothing) {
  TempDir dir;
  TBitmap empty;
  EXPECT_THROW(WriteKvdFile(dir / "e.kvd", empty), EInvalidGraphic);
  EXPECT_TRUE(test::ListDir(dir.path()).empty());
}

}  // namespace

namespace {

// The table a decoder of libkvd paints system colours from by default is the
// system's own here, index for index, so that a reader elsewhere decodes a
// file with system colours as the converter does.
TEST(KvdSystemColors, TheDefaultTableIsTheSystemsOwn) {
  size_t count = 0;
  const uint32_t* colors = kvd_system_colors(&count);
  ASSERT_EQ(31u, count);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(size_t(i) < count ? colors[i] : 0u, SystemColor(i)) << "index " << i;
    EXPECT_EQ(SystemColor(i), kvd_format::TSystemColors().Paint(0x80000000u | uint32_t(i))) << "index " << i;
  }
}

}  // namespace
