// The KVD codec: the file layout, round trips, and what the decoder does
// with files that are short, damaged or out of order.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/kvd_unit.h"
#include "platform/files.h"
#include "platform/sysutils.h"
#include "test_support.h"

namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::string Records(std::initializer_list<TKvdRecord> records) {
  std::string bytes;
  for (const TKvdRecord& r : records) bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
  return bytes;
}

void Fill(TBitmap& bitmap, int width, int height, const std::function<TColor(int, int)>& color) {
  bitmap.SetSize(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) bitmap.SetPixel(x, y, color(x, y));
  }
}

// The pixels of a KVD file decoded in order, row after row.
std::vector<TColor> DecodedPixels(const std::string& path) {
  TBitmap bitmap;
  ReadKvdFile(path, bitmap);
  return std::vector<TColor>(bitmap.Pixels(), bitmap.Pixels() + bitmap.PixelCount());
}

void ExpectSamePixels(const TBitmap& expected, const TBitmap& actual) {
  ASSERT_EQ(expected.Width(), actual.Width());
  ASSERT_EQ(expected.Height(), actual.Height());
  for (int y = 0; y < expected.Height(); ++y) {
    for (int x = 0; x < expected.Width(); ++x) {
      ASSERT_EQ(expected.Pixel(x, y), actual.Pixel(x, y)) << "at (" << x << ", " << y << ")";
    }
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::stat(path.c_str(), &st));
  return st.st_mode & 07777;
}

// The 2x2 picture of the format's description: red row over blue row.
const std::string kWorkedExample = std::string(
    "\x02\x00\x00\x00\x02\x00\x00\x00\xFF\x00\x00\x00"
    "\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\xFF\x00"
    "\x00\x00\x00\x00\x02\x00\x00\x00\xFF\xFF\xFF\xFF",
    36);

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
  ExpectSamePixels(original, decoded);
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
                    [](int x, int y) { return static_cast<TColor>((y * 3 + x) * 0x010101); },
                    AllDifferentSize(3, 9)},
        // Each row ends with the colour the next one starts with: the run
        // carries across and the next row starts without a record.
        PictureCase{"RunsAcrossRowEnds", 4, 4, [](int x, int y) { return (x + y * 4 + 2) / 4 % 2 ? 0xFFu : 0xFF00u; },
                    12 * (2 + 4)},
        PictureCase{"Stripes", 5, 6, [](int x, int) { return x % 2 ? 0x00FF00u : 0x0000FFu; }, -1},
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

TEST(KvdDecoder, HeaderOnlyFailsAndKeepsAttributes) {
  TempDir dir;
  std::string path = dir / "h.kvd";
  WriteFile(path, Records({{4, 4, 0x10}}));
  ::chmod(path.c_str(), 0444);
  TBitmap bitmap;
  EXPECT_THROW(ReadKvdFile(path, bitmap), EInOutError);
  EXPECT_EQ(0444u, ModeOf(path));
}

TEST(KvdDecoder, ReadOnlyFileDecodesAndStaysReadOnly) {
  TempDir dir;
  std::string path = dir / "r.kvd";
  WriteFile(path, kWorkedExample);
  ::chmod(path.c_str(), 0440);
  TBitmap bitmap;
  ReadKvdFile(path, bitmap);
  EXPECT_EQ(0x00FF0000u, bitmap.Pixel(1, 1));
  EXPECT_EQ(0440u, ModeOf(path));
}

TEST(KvdDecoder, RecordsTheScanNeverMeets) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<TColor> pixels;  // 3x2, row after row
  };
  const Case cases[] = {
      {"ExtraRecordsAfterTerminator",
       Records({{3, 2, 1}, {1, 1, 2}, {0, 2, -1}, {0, 0, 5}, {2, 1, 6}}), {1, 1, 1, 1, 2, 2}},
      {"OutOfScanOrder", Records({{3, 2, 1}, {2, 1, 2}, {1, 0, 3}, {0, 2, -1}}), {1, 1, 1, 1, 1, 2}},
      {"TwoRecordsForOnePixel", Records({{3, 2, 1}, {1, 0, 2}, {1, 0, 3}, {0, 2, -1}}), {1, 2, 2, 2, 2, 2}},
      {"ColumnOutsideThePicture", Records({{3, 2, 1}, {5, 0, 2}, {1, 1, 3}}), {1, 1, 1, 1, 1, 1}},
      {"NegativeRow", Records({{3, 2, 1}, {0, -1, 2}}), {1, 1, 1, 1, 1, 1}},
      {"ChangeAtTheFirstPixel", Records({{3, 2, 1}, {0, 0, 4}, {0, 2, -1}}), {4, 4, 4, 4, 4, 4}},
      {"NoTerminatorNeededAfterAnUnmetRecord", Records({{3, 2, 7}, {0, 9, 1}}), {7, 7, 7, 7, 7, 7}},
      // Colours with a top byte are painted as 24-bit colours, those with
      // the top bit set as system colours, as on the Windows canvas.
      {"TopByteDropped", Records({{3, 2, 0x01ABCDEF}, {0, 2, -1}}),
       {0xABCDEF, 0xABCDEF, 0xABCDEF, 0xABCDEF, 0xABCDEF, 0xABCDEF}},
      {"SystemColour", Records({{3, 2, static_cast<int32_t>(0x80000005)}, {0, 2, -1}}),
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
    ExpectSamePixels(bitmap, again);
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
      {"FourInARow", Records({{6, 2, 1}, {1, 0, 2}, {2, 0, 3}, {3, 0, 4}, {4, 0, 5}, {0, 2, -1}}),
       {1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 5, 5}},
      {"ASystemColourAmongThem", Records({{6, 2, 1}, {1, 0, 2}, {2, 0, system}, {3, 0, 4}, {4, 0, 5}, {0, 2, -1}}),
       {1, 2, SystemColor(5), 4, 5, 5, 5, 5, 5, 5, 5, 5}},
      {"OneGoesBack", Records({{6, 2, 1}, {1, 0, 2}, {2, 0, 3}, {1, 0, 9}, {3, 0, 4}, {0, 2, -1}}),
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
      EXPECT_EQ("KVD image size " + std::to_string(w) + " x " + std::to_string(h) + " is not supported",
                e.Message());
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
    EXPECT_TRUE(bitmap.HasSource());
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
        std::vector<unsigned char> bytes(f.file.begin() + at, f.file.begin() + std::min(at + piece, f.file.size()));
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
      } catch (const EInOutError& e) {
        EXPECT_EQ("Read beyond end of file", e.Message());
      }
    }
  }
}

// Readers decode from wherever they are asked, as if the records were in
// scan order; once they have read the whole picture and are gone, the file
// says whether they gave what reading in order gives. A file in scan order
// always does; any other may say no, but never yes to other pixels.
TEST(KvdReaders, GiveWhatReadingInOrderGivesOrSaySo) {
  std::string every_pixel = Records({{6, 4, 0}});
  for (int i = 1; i < 24; ++i) every_pixel += Records({{i % 6, i / 6, i}});
  every_pixel += Records({{0, 4, -1}});
  struct Case {
    const char* name;
    std::string file;  // of a 6 x 4 picture
    bool in_order;     // its records are in scan order
  };
  const Case cases[] = {
      {"InScanOrder", Records({{6, 4, 1}, {2, 0, 2}, {5, 0, 3}, {0, 1, 4}, {4, 2, 5}, {1, 3, 6}, {0, 4, -1}}), true},
      {"OneColour", Records({{6, 4, 1}, {0, 4, -1}}), true},
      {"ChangeAtTheFirstPixel", Records({{6, 4, 1}, {0, 0, 2}, {3, 2, 3}, {0, 4, -1}}), true},
      {"EveryPixel", every_pixel, true},
      {"BytesAfterTheEnd", Records({{6, 4, 1}, {3, 1, 2}, {0, 4, -1}}) + "abcde", true},
      {"RecordsAfterTheEndThatGoBack",
       Records({{6, 4, 1}, {3, 1, 2}, {0, 4, -1}, {0, 0, 5}, {2, 1, 6}, {4, 2, 7}, {1, 3, 8}}), false},
      {"OneGoesBack", Records({{6, 4, 1}, {2, 1, 2}, {1, 0, 3}, {4, 2, 4}, {0, 4, -1}}), false},
      {"TwoForOnePixel", Records({{6, 4, 1}, {2, 1, 2}, {2, 1, 3}, {4, 2, 4}, {0, 4, -1}}), false},
      {"OutsideInTheMiddle", Records({{6, 4, 1}, {2, 1, 2}, {6, 1, 3}, {4, 2, 4}, {0, 4, -1}}), false},
      {"CutShort", Records({{6, 4, 1}, {2, 1, 2}, {4, 2, 4}}), false},
  };
  // Ways to read the 24 pixels: stretches, read in this order, by two
  // readers in turn.
  std::vector<std::vector<std::pair<uint64_t, size_t>>> cuts = {{{0, 24}}, {}, {}, {}, {}};
  for (uint64_t y = 0; y < 4; ++y) cuts[1].emplace_back(y * 6, 6);
  for (uint64_t y = 4; y-- > 0;) cuts[2].emplace_back(y * 6, 6);
  for (uint64_t i = 0; i < 24; ++i) cuts[3].emplace_back(i, 1);
  for (uint64_t i = 0; i < 24; i += 5) cuts[4].emplace_back(i, std::min<size_t>(5, 24 - i));
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "c.kvd", c.file);
    std::vector<TColor> in_order;
    try {
      in_order = DecodedPixels(dir / "c.kvd");
    } catch (const EInOutError&) {
      // Fails in order: the readers may not say they gave its pixels.
    }
    for (size_t k = 0; k < cuts.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "cut " << k);
      TBitmap bitmap;
      ReadKvdFile(dir / "c.kvd", bitmap);
      std::vector<TColor> got(24);
      bool failed = false;
      {
        std::unique_ptr<TPixelReader> readers[2] = {bitmap.NewReader(), bitmap.NewReader()};
        ASSERT_TRUE(readers[0]);
        try {
          for (size_t i = 0; i < cuts[k].size(); ++i) {
            const auto [first, count] = cuts[k][i];
            readers[i % 2]->ReadAt(first, count, got.data() + first);
          }
        } catch (const EInOutError&) {
          failed = true;
        }
        for (auto& reader : readers) reader->EndPass();
      }
      const bool agreed = bitmap.ReadAnywhereAsInOrder();
      EXPECT_EQ(agreed, bitmap.ReadAnywhereAsInOrder()) << "asking again changes the answer";
      if (c.in_order) {
        EXPECT_TRUE(agreed);
      }
      if (agreed) {
        EXPECT_FALSE(failed);
        EXPECT_EQ(in_order, got);
      }
    }
    // Saved as a BMP, the picture is what reading in order gives.
    ::unlink((dir / "c.bmp").c_str());
    TBitmap bitmap;
    ReadKvdFile(dir / "c.kvd", bitmap);
    if (in_order.empty()) {
      EXPECT_THROW(bitmap.SaveToFile(dir / "c.bmp"), EInOutError);
      EXPECT_FALSE(test::Exists(dir / "c.bmp"));
    } else {
      bitmap.SaveToFile(dir / "c.bmp");
      TBitmap saved;
      saved.LoadFromFile(dir / "c.bmp");
      EXPECT_EQ(in_order, std::vector<TColor>(saved.Pixels(), saved.Pixels() + 24));
    }
  }
}

// A picture of several blocks of rows, saved as a BMP by readers on every
// processor, damaged in ways that the readers cannot see by themselves: the
// BMP holds what reading in order gives, or the conversion fails as it
// does, leaving nothing.
TEST(KvdReaders, DamagedFilesOfManyBlocksSaveAsReadingInOrderGives) {
  TempDir dir;
  const int width = 1000;
  const int height = 800;  // three blocks of 1 MiB of rows
  test::MakeKvd(dir / "noise.kvd", width, height, test::Noise);
  const std::string noise = ReadFile(dir / "noise.kvd");
  const auto with_record = [&](size_t index, TKvdRecord record) {
    std::string file = noise;
    file.replace(index * sizeof record, sizeof record, Records({record}));
    return file;
  };
  const size_t records = noise.size() / sizeof(TKvdRecord);
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"undamaged", noise},
      {"a record in the second block goes back to the first row", with_record(500000, {3, 0, 0x123456})},
      {"a record in the second block lies outside", with_record(500000, {width, 500, 0x123456})},
      {"records after the end go back", noise + Records({{0, 0, 1}, {5, 400, 2}, {7, 799, 3}})},
      {"the end is missing", noise.substr(0, noise.size() - sizeof(TKvdRecord))},
      {"cut in the second block", noise.substr(0, records / 2 * sizeof(TKvdRecord) + 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "c.kvd", c.file);
    std::vector<TColor> in_order;
    std::string failure;
    try {
      in_order = DecodedPixels(dir / "c.kvd");
    } catch (const EInOutError& e) {
      failure = e.Message();
    }
    TBitmap bitmap;
    ReadKvdFile(dir / "c.kvd", bitmap);
    try {
      bitmap.SaveToFile(dir / "c.bmp");
      EXPECT_EQ("", failure);
      TBitmap saved;
      saved.LoadFromFile(dir / "c.bmp");
      EXPECT_TRUE(in_order == std::vector<TColor>(saved.Pixels(), saved.Pixels() + saved.PixelCount()));
    } catch (const EInOutError& e) {
      EXPECT_EQ(failure, e.Message());
      EXPECT_FALSE(test::Exists(dir / "c.bmp"));
    }
    ::unlink((dir / "c.bmp").c_str());
  }
}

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
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ("KVD image size " + std::to_string(w) + " x " + std::to_string(h) + " is not supported",
                e.Message());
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
               {"one colour, several blocks", 300, 300, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto color = [&](int x, int y) { return test::Noise(x, y) % c.colors * 0x010203u & 0xFFFFFF; };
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

TEST(KvdEncoder, FailureKeepsTheEarlierTarget) {
  TempDir dir;
  TBitmap bitmap;
  Fill(bitmap, 2, 2, [](int x, int) { return x ? 1u : 2u; });
  std::string target = dir / "t.kvd";
  WriteFile(target, "earlier");
  ::chmod(target.c_str(), 0444);
  try {
    WriteKvdFile(target, bitmap);
    ADD_FAILURE() << "replaced a read-only file";
  } catch (const EInOutError& e) {
    EXPECT_EQ("File access denied", e.Message());
  }
  EXPECT_EQ("earlier", ReadFile(target));
  EXPECT_EQ(std::vector<std::string>{"t.kvd"}, test::ListDir(dir.path()));

  try {
    WriteKvdFile(dir / "missing/t.kvd", bitmap);
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const EInOutError& e) {
    EXPECT_EQ("File not found", e.Message());
  }
}

// A BMP file that loses its rows while it is encoded (block by block, on
// several threads) fails as reading it in order would, and leaves nothing.
TEST(KvdEncoder, SourceCutDuringTheEncodingFailsAndLeavesNothing) {
  TempDir dir;
  const std::string source = dir / "s.bmp";
  test::MakeBmp(source, 500, 400, test::Noise);
  TBitmap bitmap;
  bitmap.LoadFromFile(source);
  ASSERT_EQ(0, ::truncate(source.c_str(), 300000));
  try {
    WriteKvdFile(dir / "t.kvd", bitmap);
    ADD_FAILURE() << "encoded a picture whose rows are gone";
  } catch (const EReadError& e) {
    EXPECT_EQ("Stream read error", e.Message());
  }
  EXPECT_EQ(std::vector<std::string>{"s.bmp"}, test::ListDir(dir.path()));
}

TEST(KvdEncoder, ReplacesAnEarlierFileKeepingItsPermissions) {
  TempDir dir;
  std::string target = dir / "t.kvd";
  WriteFile(target, "earlier contents, longer than the new file will be");
  ::chmod(target.c_str(), 0640);
  TBitmap bitmap;
  Fill(bitmap, 9, 9, [](int, int) { return 0x42u; });
  WriteKvdFile(target, bitmap);
  EXPECT_EQ(Records({{9, 9, 0x42}, {0, 9, -1}}), ReadFile(target));
  EXPECT_EQ(0640u, ModeOf(target));
  EXPECT_EQ(std::vector<std::string>{"t.kvd"}, test::ListDir(dir.path()));
}

}  // namespace
