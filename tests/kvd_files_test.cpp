// The KVD codec's work on files: attributes and permissions kept, earlier
// targets kept after failures, and readers at any position checked against
// reading in order.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "converter/kvd_unit.h"
#include "libkvd/kvd_reference.h"
#include "platform/sysutils.h"
#include "platform/tuning.h"
#include "test_support.h"

namespace {

using namespace codec_test;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(KvdFiles, HeaderOnlyFailsAndKeepsAttributes) {
  TempDir dir;
  std::string path = dir / "h.kvd";
  // Twelve bytes that promise a 4 x 4 picture, with no record after them to end the first colour.
  WriteFile(path, Records({{4, 4, 0x10}}));
  ::chmod(path.c_str(), 0444);
  TBitmap bitmap;
  EXPECT_THROW(ReadKvdFile(path, bitmap), EInOutError);
  EXPECT_EQ(0444u, ModeOf(path));
}

TEST(KvdFiles, ReadOnlyFileDecodesAndStaysReadOnly) {
  TempDir dir;
  std::string path = dir / "r.kvd";
  WriteFile(path, kWorkedExample);
  ::chmod(path.c_str(), 0440);
  TBitmap bitmap;
  ReadKvdFile(path, bitmap);
  EXPECT_EQ(0x00FF0000u, bitmap.Pixel(1, 1));
  EXPECT_EQ(0440u, ModeOf(path));
}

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
      TReadPass pass(bitmap, 2);
      ASSERT_TRUE(pass.Readable());
      try {
        for (size_t i = 0; i < cuts[k].size(); ++i) {
          const auto [first, count] = cuts[k][i];
          pass.Reader(i % 2).ReadAt(first, count, got.data() + first);
        }
      } catch (const EInOutError&) {
        failed = true;
      }
      const bool agreed = pass.End();
      EXPECT_EQ(agreed, pass.AsInOrder()) << "asking again changes the answer";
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
  // Puts one record in place of another of the same size, at index * 12 bytes, so the records
  // around it keep their positions. Index 0 is the header.
  const auto with_record = [&](size_t index, TKvdRecord record) {
    std::string file = noise;
    file.replace(index * sizeof record, sizeof record, Records({record}));
    return file;
  };
  // Counts the header and the end record too. The last case cuts at half of this plus 5 bytes, in
  // the middle of a record.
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
    // Empty as long as reading in order succeeds. A save that succeeds must find it empty and a
    // save that fails must match it, so a difference either way is caught.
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

TEST(KvdFiles, FailureKeepsTheEarlierTarget) {
  TempDir dir;
  TBitmap bitmap;
  Fill(bitmap, 2, 2, [](int x, int) { return x ? 1u : 2u; });
  std::string target = dir / "t.kvd";
  WriteFile(target, "earlier");
  ::chmod(target.c_str(), 0444);
  // POSIX lets a rename replace a read-only file in a writable folder, so the target's own
  // permissions have to be respected for this to fail.
  try {
    WriteKvdFile(target, bitmap);
    ADD_FAILURE() << "replaced a read-only file";
  } catch (const EInOutError& e) {
    EXPECT_EQ("File access denied", e.Message());
  }
  EXPECT_EQ("earlier", ReadFile(target));
  // The listing also shows that the refused write left no file of its own beside the target.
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
TEST(KvdFiles, SourceCutDuringTheEncodingFailsAndLeavesNothing) {
  TempDir dir;
  const std::string source = dir / "s.bmp";
  test::MakeBmp(source, 500, 400, test::Noise);
  TBitmap bitmap;
  bitmap.LoadFromFile(source);
  // Cut after LoadFromFile has succeeded, so the error has to come from fetching rows during the
  // encoding. That relies on the bitmap still reading its pixels from the file.
  ASSERT_EQ(0, ::truncate(source.c_str(), 300000));
  try {
    WriteKvdFile(dir / "t.kvd", bitmap);
    ADD_FAILURE() << "encoded a picture whose rows are gone";
  } catch (const EReadError& e) {
    EXPECT_EQ("Stream read error", e.Message());
  }
  EXPECT_EQ(std::vector<std::string>{"s.bmp"}, test::ListDir(dir.path()));
}

// A BMP file is encoded in blocks of rows (or of a row's pixels, where a
// row is longer than a block), each on its own and settled against the
// block before it in its turn: the file is the one the plain encoder
// makes, whether a block starts with the colour the one before ends with
// or not, and whether its records are kept for their turn (few) or wait
// for it (many).
TEST(KvdFiles, BmpEncodedInBlocksIsThePlainEncodersFile) {
  // A block is kEncodeBlockPixels pixels or the whole rows that fit them:
  // `rows` rows of 6000, a piece of a row longer than that.
  constexpr int block = static_cast<int>(tuning::kEncodeBlockPixels);
  constexpr int rows = block / 6000;
  constexpr int height = 4 * rows;
  constexpr int long_row = block + 4464;
  const auto noise_or = [](TColor flat) {
    return [flat](int x, int y) { return (y / rows) % 2 ? flat : test::Noise(x, y); };
  };
  struct Case {
    const char* name;
    int width;
    int height;
    test::ColorAt color;
  };
  const Case cases[] = {
      {"one colour", 6000, height, [](int, int) { return TColor{0x123456}; }},
      {"a new colour at each block's first pixel", 6000, height, [](int, int y) { return TColor(y / rows + 1); }},
      {"a new colour one pixel after it", 6000, height,
       [](int x, int y) { return TColor(y / rows + (y % rows == 0 && x == 0 ? 0 : 1)); }},
      {"a new colour at each block's last pixel", 6000, height,
       [](int x, int y) { return TColor(y / rows + (y % rows == rows - 1 && x == 5999 ? 1 : 0)); }},
      {"noise", 6000, height, test::Noise},
      {"changes far apart, hundreds to a block, and rows of them close together", 6000, height,
       [](int x, int y) { return TColor(y % 3 ? x / 97 : x / 3) + TColor(y) * 4096; }},
      {"noise and flat blocks in turn", 6000, height, noise_or(0x00AA00)},
      {"flat blocks the colour noise ends with", 6000, height,
       [](int x, int y) { return (y / rows) % 2 ? test::Noise(5999, y / rows * rows - 1) : test::Noise(x, y); }},
      {"rows longer than a block, a change at a block's start", long_row, 3,
       [](int x, int y) { return TColor(x >= block ? 2 : 1) + TColor(y); }},
      {"rows longer than a block, one colour across it", long_row, 3,
       [](int x, int) { return TColor(x / (long_row + 1)); }},
      {"a column of one-pixel rows", 1, 2 * block + 25000,
       [](int, int y) { return TColor(y / block % 2 ? 7 : y / (block + 4464)); }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir / "s.bmp";
    const std::string target = dir / "t.kvd";
    ::unlink(source.c_str());
    ::unlink(target.c_str());
    test::MakeBmp(source, c.width, c.height, c.color);
    TBitmap bitmap;
    bitmap.LoadFromFile(source);
    WriteKvdFile(target, bitmap);
    std::vector<TColor> pixels;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) pixels.push_back(c.color(x, y) & 0xFFFFFF);
    }
    const std::vector<unsigned char> plain = kvd_reference::Encode(pixels, c.width, c.height);
    EXPECT_TRUE(ReadFile(target) == std::string(plain.begin(), plain.end()));
  }
}

TEST(KvdFiles, ReplacesAnEarlierFileKeepingItsPermissions) {
  TempDir dir;
  std::string target = dir / "t.kvd";
  // 50 bytes against the 24 of the new file, so leftovers of the old contents would show in the
  // comparison.
  WriteFile(target, "earlier contents, longer than the new file will be");
  ::chmod(target.c_str(), 0640);
  TBitmap bitmap;
  Fill(bitmap, 9, 9, [](int, int) { return 0x42u; });
  WriteKvdFile(target, bitmap);
  // One colour throughout needs no change records: just the header and the end record, whose row
  // is the height.
  EXPECT_EQ(Records({{9, 9, 0x42}, {0, 9, -1}}), ReadFile(target));
  EXPECT_EQ(0640u, ModeOf(target));
  EXPECT_EQ(std::vector<std::string>{"t.kvd"}, test::ListDir(dir.path()));
}

}  // namespace
