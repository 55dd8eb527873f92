// Reading BMP files into TBitmap: the image suite in tests/data/bmpsuite
// (driven by its manifest), BMP files built here byte by byte for the
// variants and the damage the suite does not cover, the failure kinds and
// messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_test_support.h"
#include "platform/bmp/bmp_format.h"
#include "platform/graphics.h"
#include "platform/sysutils.h"
#include "platform/winapi/winapi.h"
#include "test_support.h"

namespace {

using namespace bmp_test;  // with test::ListDir, ReadFile, TempDir, WriteFile
using namespace std::string_literals;

// Fixture of the tests that build a BMP in memory. A test hands bytes to Load, which puts them in
// a file and loads that file into bitmap_. Holds then compares the pixels twice: once from the
// loaded picture, once from the file itself. Both sides must speak of the same file, so Holds is
// for use after a Load that succeeded.
class BmpFileTest : public ::testing::Test {
 protected:
  // The default name is the same for each call, so a second Write replaces the file of the first.
  // A test that needs two files side by side passes a name of its own.
  std::string Write(const std::string& bytes, const std::string& name = "test.bmp") {
    std::string path = dir_ / name;
    WriteFile(path, bytes);
    return path;
  }
  // The assignment to loaded_ is part of the argument, so the path is stored before the load
  // starts and stays stored when the load fails. After a failed load, loaded_ names the bad file
  // while bitmap_ may still hold the earlier picture.
  LoadOutcome Load(const std::string& bytes) { return TryLoad(bitmap_, loaded_ = Write(bytes)); }
  // The picture loaded last holds these pixels, read in order and at any
  // position.
  ::testing::AssertionResult Holds(int width, int height, const std::vector<TColor>& expected) {
    ::testing::AssertionResult in_order = SamePixels(bitmap_, width, height, expected);
    // When the first comparison fails, its result is returned as it is, so its message reaches the
    // test's output and the file is not read again.
    return in_order ? ReadsTheSameAnywhere(loaded_, expected) : in_order;
  }

  // Declared first and so destroyed last: bitmap_ is gone before the folder object that its files
  // lie in.
  TempDir dir_;
  TBitmap bitmap_;
  // Path of the file that Load wrote last, which Holds reads again.
  std::string loaded_;
};

// ------------------------------------------------------------ the image suite

struct SuiteRow {
  // Path relative to the suite's folder, with the folder in front, such as "good/" or "bad/".
  std::string file;
  // One of four words: "decode", "picture", "EInvalidGraphic" or "EReadError". The test stops at a
  // different word.
  std::string expect;
  // Path of a PPM file relative to the suite's folder, or "-" for none. A "decode" row must name
  // one; a "picture" row may do without.
  std::string reference;
};

// GoogleTest finds this by argument lookup and uses it to show the parameter in its output.
// Without it the row would be shown as raw bytes.
void PrintTo(const SuiteRow& row, std::ostream* out) { *out << row.file; }

// Splits the tab-separated manifest into rows, leaving out the heading line and blank lines. A
// line with too few fields gives empty strings for the rest. A manifest that cannot be opened
// gives no rows and so no suite tests; the minimum of 40 rows in ListsEveryImageAndReference turns
// that into a failure.
std::vector<SuiteRow> ReadManifest() {
  std::vector<SuiteRow> rows;
  std::ifstream in(kSuiteDir + "/manifest.tsv");
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    std::istringstream fields(line);
    SuiteRow row;
    std::getline(fields, row.file, '\t');
    std::getline(fields, row.expect, '\t');
    std::getline(fields, row.reference, '\t');
    rows.push_back(row);
  }
  return rows;
}

// Makes a test name from a file name, since GoogleTest takes just letters, digits and underscores:
// "good/a-1.bmp" becomes "good_a_1". Files whose names differ in punctuation alone would end up
// with the same name, which GoogleTest refuses.
std::string SuiteRowName(const ::testing::TestParamInfo<SuiteRow>& info) {
  std::string name = info.param.file;
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bmp") == 0) name.resize(name.size() - 4);
  for (char& c : name) {
    // The cast matters for bytes above 127: as a plain char they can be negative, and isalnum is
    // undefined for negative values other than EOF.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Needs no shared state: the suite's files are read where they lie, so there is no folder to write
// to, unlike in BmpFileTest.
class BmpSuiteTest : public ::testing::TestWithParam<SuiteRow> {};

// Each image has the outcome its row names (see the suite's README.md):
// "decode" and "picture" give a picture (of the size the header states, for
// a damaged one), with the reference's pixels where a reference is named;
// "EInvalidGraphic" and "EReadError" fail with that kind and a plain message.
TEST_P(BmpSuiteTest, ReadsAsTheManifestSays) {
  const SuiteRow& row = GetParam();
  const std::string path = kSuiteDir + "/" + row.file;
  TBitmap bitmap;
  LoadOutcome outcome = TryLoad(bitmap, path);
  if (row.expect == "decode" || row.expect == "picture") {
    ASSERT_EQ(outcome.kind, "") << outcome.message;
    if (row.reference != "-") {
      // The size comes from the reference, not from the BMP's header, so a picture of the right
      // pixels in the wrong shape fails too.
      Picture reference = ReadPpm(kSuiteDir + "/" + row.reference);
      EXPECT_TRUE(SamePixels(bitmap, reference.width, reference.height, reference.pixels));
      EXPECT_TRUE(ReadsTheSameAnywhere(path, reference.pixels));
    }
    if (row.expect == "picture") {
      // Bytes 18 and 22 hold the width and height as signed 32-bit numbers in headers of 40 bytes
      // or more. A 12-byte header stores 16-bit sizes there, so a "picture" row has to name a file
      // with the longer kind.
      std::string bytes = ReadFile(path);
      int64_t width = static_cast<int32_t>(GetU32(bytes, 18));
      // A negative height marks a picture stored top row first; its size is the absolute value.
      // The number is widened to 64 bits before abs, because the lowest 32-bit value has no
      // positive counterpart in 32 bits.
      int64_t height = std::abs(int64_t{static_cast<int32_t>(GetU32(bytes, 22))});
      EXPECT_EQ(int64_t{bitmap.Width()} * bitmap.Height(), width * height);
      EXPECT_EQ(bitmap.Width(), width);
      EXPECT_EQ(bitmap.Height(), height);
    }
  } else {
    // Stops on a word that is not an outcome, so that a typing error in the manifest is reported
    // as such and not as a wrong exception kind.
    ASSERT_TRUE(row.expect == "EInvalidGraphic" || row.expect == "EReadError") << "unknown outcome " << row.expect;
    EXPECT_EQ(outcome.kind, row.expect) << outcome.message;
    EXPECT_TRUE(outcome.message == "Bitmap image is not valid" || outcome.message == "Stream read error")
        << outcome.message;
  }
}

// The manifest is read while the tests are registered, before the first of them runs, so that each
// row becomes a test of its own that can be selected by name.
INSTANTIATE_TEST_SUITE_P(Bmp, BmpSuiteTest, ::testing::ValuesIn(ReadManifest()), SuiteRowName);

// Keeps manifest and folders in step, in both directions: an image without a row, a row without an
// image and a row given twice each make the two lists differ.
TEST(BmpSuiteManifest, ListsEveryImageAndReference) {
  std::vector<SuiteRow> rows = ReadManifest();
  ASSERT_GE(rows.size(), 40u);
  std::vector<std::string> listed;
  for (const SuiteRow& row : rows) {
    listed.push_back(row.file);
    if (row.expect == "decode") {
      EXPECT_NE(row.reference, "-") << row.file << " decodes to no reference";
    }
    if (row.reference != "-") {
      EXPECT_TRUE(fs::is_regular_file(kSuiteDir + "/" + row.reference)) << row.reference;
    }
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> present;
  // The folders are taken in alphabetical order and present is not sorted afterwards. It can equal
  // the sorted list only if ListDir returns its names in sorted order.
  for (const char* folder : {"bad", "good"}) {
    for (const std::string& name : ListDir(kSuiteDir + "/" + folder))
      present.push_back(std::string(folder) + "/" + name);
  }
  EXPECT_EQ(listed, present);
}

// ------------------------------------------------------ failures when loading

TEST_F(BmpFileTest, EmptyFileGivesEmptyPicture) {
  // A real picture is loaded first, so that the zeros checked below come from loading the empty
  // file and not from a bitmap that was still new.
  ASSERT_EQ(Load(BmpBuild().Size(3, 2).Pixels(PadRows({"abcdefghi", "jklmnopqr"})).Bytes()).kind, "");
  ASSERT_EQ(bitmap_.Width(), 3);
  LoadOutcome outcome = Load("");
  EXPECT_EQ(outcome.kind, "") << outcome.message;
  EXPECT_EQ(bitmap_.Width(), 0);
  EXPECT_EQ(bitmap_.Height(), 0);
  EXPECT_EQ(bitmap_.PixelCount(), 0u);
}

TEST_F(BmpFileTest, FileShorterThanItsFileHeaderIsReadError) {
  const std::string whole = BmpBuild().Size(2, 2).Pixels(PadRows({"abcdef", "ghijkl"})).Bytes();
  // Starts at 1 because a file of no bytes is accepted as an empty picture, and ends at 13, one
  // byte short of the 14-byte file header.
  for (size_t size = 1; size < 14; ++size) {
    SCOPED_TRACE(size);
    LoadOutcome outcome = Load(whole.substr(0, size));
    EXPECT_EQ(outcome.kind, "EReadError");
    EXPECT_EQ(outcome.message, "Stream read error");
  }
}

// Alters just the first two bytes of a picture that is otherwise valid, so nothing but the
// signature can cause the refusal. The pairs cover swapped letters, one right letter of two, lower
// case and zero bytes.
TEST_F(BmpFileTest, FileNotStartingWithBmIsInvalid) {
  const std::string whole = BmpBuild().Size(2, 2).Pixels(PadRows({"abcdef", "ghijkl"})).Bytes();
  for (const char* start : {"MB", "BA", "bm", "\0\0", "P6", "GI"}) {
    SCOPED_TRACE(start);
    std::string bytes = whole;
    // The two characters are copied by index. Going through a string made from start would lose
    // the pair of zero bytes, which ends at its first character.
    bytes[0] = start[0];
    bytes[1] = start[1];
    LoadOutcome outcome = Load(bytes);
    EXPECT_EQ(outcome.kind, "EInvalidGraphic");
    EXPECT_EQ(outcome.message, "Bitmap image is not valid");
  }
  // Fourteen or more bytes of something else entirely.
  LoadOutcome outcome = Load("this is a text file, not a picture\n");
  EXPECT_EQ(outcome.kind, "EInvalidGraphic");
}

TEST_F(BmpFileTest, MissingFileIsOpenErrorWithFullPath) {
  const std::string path = dir_ / "missing.bmp";
  LoadOutcome outcome = TryLoad(bitmap_, path);
  EXPECT_EQ(outcome.kind, "EFOpenError");
  EXPECT_EQ(outcome.message, "Cannot open file \"" + path + "\". No such file or directory");

  // A relative path is named in full.
  const std::string relative = "kvd-no-such-picture-here.bmp";
  // If a file of this name lay in the working folder, the load below could succeed or fail
  // differently; the test stops rather than mislead.
  ASSERT_FALSE(fs::exists(relative));
  outcome = TryLoad(bitmap_, relative);
  EXPECT_EQ(outcome.kind, "EFOpenError");
  EXPECT_EQ(outcome.message,
            "Cannot open file \"" + (fs::current_path() / relative).string() + "\". No such file or directory");
}

// Naming a folder fails at opening, with the text for denied access, and not later as a read
// error.
TEST_F(BmpFileTest, FolderIsOpenError) {
  LoadOutcome outcome = TryLoad(bitmap_, dir_.path());
  EXPECT_EQ(outcome.kind, "EFOpenError");
  EXPECT_EQ(outcome.message, "Cannot open file \"" + dir_.path() + "\". " + SysErrorMessage(ERROR_ACCESS_DENIED));
}

TEST_F(BmpFileTest, FailedLoadKeepsTheEarlierPicture) {
  std::string good = BmpBuild().Size(1, 2).Pixels(PadRows({"\x01\x02\x03", "\x04\x05\x06"})).Bytes();
  ASSERT_EQ(Load(good).kind, "");
  // Two bytes have to go. Each row is three bytes of pixel and one of padding, so cutting one byte
  // would remove padding alone, which still loads (see LastRowWithoutPadding). Cutting two leaves
  // the last row with two of its three colour bytes.
  std::string truncated = good.substr(0, good.size() - 2);
  EXPECT_EQ(Load(truncated).kind, "EReadError");
  // The row stored first is the bottom one and its bytes run blue, green, red, so 4, 5, 6 becomes
  // the top pixel Rgb(6, 5, 4). Holds would not do here: loaded_ now names the truncated file.
  EXPECT_TRUE(SamePixels(bitmap_, 1, 2, {Rgb(6, 5, 4), Rgb(3, 2, 1)}));
}

// Headers with hostile values: each ends in its exception, without a large
// allocation or a long wait.
struct HostileCase {
  // Becomes the test's name unchanged, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // Builds the file's bytes when the test runs, so that the table itself holds just the recipes.
  std::function<std::string()> make;
  // The exception expected, or an empty string when the file should load.
  const char* kind;
};

// A valid 24-bit picture of 3 x 2.
BmpBuild Rgb24Base() { return BmpBuild().Size(3, 2).Pixels(PadRows({"abcdefghi", "jklmnopqr"})); }

// A valid 8-bit picture of 3 x 2 with 4 palette entries.
BmpBuild Pal8Base() {
  // The four entries take 16 bytes after the 54 of the headers, so the pixels start at byte 70.
  // The rows are std::string literals because the first begins with a zero byte, at which a plain
  // literal would be cut to nothing.
  return BmpBuild()
      .Size(3, 2)
      .Bits(8)
      .ColorsUsed(4)
      .Entries(Palette(4))
      .Pixels(PadRows({"\x00\x01\x02"s, "\x03\x02\x01"s}));
}

// A valid 16-bit 5-6-5 picture of 2 x 1.
BmpBuild Rgb565Base() {
  // The three masks take the 12 bytes from 54 to 66, between the header and the pixels. The cases
  // that aim inside the masks, offset 58 and cut 60, count on this layout.
  return BmpBuild()
      .Size(2, 1)
      .Bits(16)
      .Compression(3)
      .Masks({0xF800, 0x07E0, 0x001F})
      .Pixels(PadRows({"\x12\x34\x56\x78"}));
}

// Wraps a base picture and an edit to its fields. The base is built afresh for each call and
// edited before Bytes writes the file, so header values can be made to disagree with the pixels,
// which stay those of the base unless the edit replaces them.
template <typename Change>
std::function<std::string()> Changed(BmpBuild (*base)(), Change change) {
  return [base, change]() {
    BmpBuild build = base();
    change(build);
    return build.Bytes();
  };
}

// Keeps the first size bytes of a valid file. The header is not adjusted, so it still describes
// the whole picture and the loader runs out of data.
std::function<std::string()> Cut(BmpBuild (*base)(), size_t size) {
  return [base, size]() { return base().Bytes().substr(0, size); };
}

// The first three cases load the bases unchanged, which shows that the later failures come from
// the edits. Rgb24Base is 54 bytes of headers and two rows of 12, so 78 in all: offset 79 is past
// the end, while offset 58 leaves 20 bytes for rows that need at least 12 + 9 = 21. The sides
// 65536 and 65537 multiply to 65536 if cut to 32 bits, which would look harmless. A cut at 60
// gives different kinds: masks are missed while reading, before the offset is judged.
const HostileCase kHostileCases[] = {
    {"base_rgb24_loads", Changed(Rgb24Base, [](BmpBuild&) {}), ""},
    {"base_pal8_loads", Changed(Pal8Base, [](BmpBuild&) {}), ""},
    {"base_rgb565_loads", Changed(Rgb565Base, [](BmpBuild&) {}), ""},
    {"width_negative", Changed(Rgb24Base, [](BmpBuild& b) { b.width = -3; }), "EInvalidGraphic"},
    {"width_min", Changed(Rgb24Base, [](BmpBuild& b) { b.width = INT_MIN; }), "EInvalidGraphic"},
    {"height_min", Changed(Rgb24Base, [](BmpBuild& b) { b.height = INT_MIN; }), "EInvalidGraphic"},
    // Any size is a picture, as long as the file holds its rows; these
    // claim far more than the file holds.
    {"width_huge", Changed(Rgb24Base, [](BmpBuild& b) { b.width = 0x40000000; }), "EReadError"},
    {"width_max", Changed(Rgb24Base, [](BmpBuild& b) { b.width = INT_MAX; }), "EReadError"},
    {"height_huge", Changed(Rgb24Base, [](BmpBuild& b) { b.height = 0x7FFFFFFF; }), "EReadError"},
    {"height_huge_top_down", Changed(Rgb24Base, [](BmpBuild& b) { b.height = -0x40000000; }), "EReadError"},
    {"side_beyond_memory_limit",
     Changed(Rgb24Base, [](BmpBuild& b) { b.width = kMaxBitmapSide + 1, b.height = 1; }), "EReadError"},
    {"product_overflows_32_bits",
     Changed(Rgb24Base, [](BmpBuild& b) { b.width = 65536, b.height = 65537; }), "EReadError"},
    {"pixel_count_beyond_memory_limit",
     Changed(Rgb24Base, [](BmpBuild& b) { b.width = 1 << 15, b.height = (1 << 13) + 1; }), "EReadError"},
    // Allowed sizes, but the file holds far less than the pixels need.
    {"big_picture_little_data", Changed(Rgb24Base, [](BmpBuild& b) { b.width = b.height = 16384; }), "EReadError"},
    {"big_top_down_little_data",
     Changed(Rgb24Base, [](BmpBuild& b) { b.width = 16384, b.height = -16384; }), "EReadError"},
    {"big_palette_picture_little_data",
     Changed(Pal8Base, [](BmpBuild& b) { b.width = 1 << 20, b.height = 256; }), "EReadError"},
    {"big_1bit_picture_little_data",
     Changed(Pal8Base, [](BmpBuild& b) { b.bits = 1, b.colors_used = 2, b.width = b.height = 16384; }),
     "EReadError"},
    {"offset_beyond_file", Changed(Rgb24Base, [](BmpBuild& b) { b.pixel_offset = 0x7FFFFFF0; }), "EInvalidGraphic"},
    {"offset_max", Changed(Rgb24Base, [](BmpBuild& b) { b.pixel_offset = 0xFFFFFFFF; }), "EInvalidGraphic"},
    {"offset_just_past_end", Changed(Rgb24Base, [](BmpBuild& b) { b.pixel_offset = 54 + 24 + 1; }),
     "EInvalidGraphic"},
    {"offset_leaves_too_little", Changed(Rgb24Base, [](BmpBuild& b) { b.pixel_offset = 54 + 4; }), "EReadError"},
    {"offset_inside_header", Changed(Rgb24Base, [](BmpBuild& b) { b.pixel_offset = 20; }), "EInvalidGraphic"},
    {"offset_zero", Changed(Rgb24Base, [](BmpBuild& b) { b.pixel_offset = 0; }), "EInvalidGraphic"},
    {"offset_inside_masks", Changed(Rgb565Base, [](BmpBuild& b) { b.pixel_offset = 58; }), "EInvalidGraphic"},
    {"palette_count_huge", Changed(Pal8Base, [](BmpBuild& b) { b.colors_used = 0x7FFFFFFF; }), "EInvalidGraphic"},
    {"palette_count_max", Changed(Pal8Base, [](BmpBuild& b) { b.colors_used = 0xFFFFFFFF; }), "EInvalidGraphic"},
    {"palette_count_257", Changed(Pal8Base, [](BmpBuild& b) { b.colors_used = 257; }), "EInvalidGraphic"},
    {"palette_count_17_at_4_bits",
     Changed(Pal8Base, [](BmpBuild& b) { b.bits = 4, b.colors_used = 17; }), "EInvalidGraphic"},
    {"bits_0", Changed(Rgb24Base, [](BmpBuild& b) { b.bits = 0; }), "EInvalidGraphic"},
    {"bits_2", Changed(Rgb24Base, [](BmpBuild& b) { b.bits = 2; }), "EInvalidGraphic"},
    {"bits_3", Changed(Rgb24Base, [](BmpBuild& b) { b.bits = 3; }), "EInvalidGraphic"},
    {"bits_7", Changed(Rgb24Base, [](BmpBuild& b) { b.bits = 7; }), "EInvalidGraphic"},
    {"bits_48", Changed(Rgb24Base, [](BmpBuild& b) { b.bits = 48; }), "EInvalidGraphic"},
    {"bits_64", Changed(Rgb24Base, [](BmpBuild& b) { b.bits = 64; }), "EInvalidGraphic"},
    {"bits_65535", Changed(Rgb24Base, [](BmpBuild& b) { b.bits = 65535; }), "EInvalidGraphic"},
    {"core_header_bits_16", Changed(Rgb24Base, [](BmpBuild& b) { b.header_size = 12, b.bits = 16; }),
     "EInvalidGraphic"},
    {"core_header_bits_32", Changed(Rgb24Base, [](BmpBuild& b) { b.header_size = 12, b.bits = 32; }),
     "EInvalidGraphic"},
    {"planes_0", Changed(Rgb24Base, [](BmpBuild& b) { b.planes = 0; }), "EInvalidGraphic"},
    {"planes_2", Changed(Rgb24Base, [](BmpBuild& b) { b.planes = 2; }), "EInvalidGraphic"},
    {"planes_max", Changed(Rgb24Base, [](BmpBuild& b) { b.planes = 0xFFFF; }), "EInvalidGraphic"},
    {"header_size_0", Changed(Rgb24Base, [](BmpBuild& b) { b.header_size = 0; }), "EInvalidGraphic"},
    {"header_size_4", Changed(Rgb24Base, [](BmpBuild& b) { b.header_size = 4; }), "EInvalidGraphic"},
    {"header_size_39", Changed(Rgb24Base, [](BmpBuild& b) { b.header_size = 39; }), "EInvalidGraphic"},
    {"header_size_41", Changed(Rgb24Base, [](BmpBuild& b) { b.header_size = 41; }), "EInvalidGraphic"},
    {"header_size_64", Changed(Rgb24Base, [](BmpBuild& b) { b.header_size = 64; }), "EInvalidGraphic"},
    {"header_size_125", Changed(Rgb24Base, [](BmpBuild& b) { b.header_size = 125; }), "EInvalidGraphic"},
    {"header_size_max",
     [] {
       // The size field, at byte 14 right after the file header, is overwritten in the finished
       // file. The other header_size cases set the builder's field instead; here the rest of the
       // file has to stay that of the base.
       std::string bytes = Rgb24Base().Bytes();
       PutU32(bytes, 14, 0xFFFFFFFF);
       return bytes;
     },
     "EInvalidGraphic"},
    {"compression_jpeg", Changed(Rgb24Base, [](BmpBuild& b) { b.compression = 4; }), "EInvalidGraphic"},
    {"compression_png", Changed(Rgb24Base, [](BmpBuild& b) { b.compression = 5; }), "EInvalidGraphic"},
    {"compression_7", Changed(Rgb24Base, [](BmpBuild& b) { b.compression = 7; }), "EInvalidGraphic"},
    {"compression_max", Changed(Rgb24Base, [](BmpBuild& b) { b.compression = 0xFFFFFFFF; }), "EInvalidGraphic"},
    {"rle8_at_24_bits", Changed(Rgb24Base, [](BmpBuild& b) { b.compression = 1; }), "EInvalidGraphic"},
    {"rle8_at_4_bits", Changed(Pal8Base, [](BmpBuild& b) { b.bits = 4, b.compression = 1; }), "EInvalidGraphic"},
    {"rle4_at_8_bits", Changed(Pal8Base, [](BmpBuild& b) { b.compression = 2; }), "EInvalidGraphic"},
    {"rle8_top_down", Changed(Pal8Base, [](BmpBuild& b) { b.compression = 1, b.height = -2; }), "EInvalidGraphic"},
    {"bit_fields_at_24_bits",
     Changed(Rgb24Base, [](BmpBuild& b) { b.compression = 3, b.masks = {0xFF0000, 0xFF00, 0xFF}; }),
     "EInvalidGraphic"},
    {"bit_fields_at_8_bits",
     Changed(Pal8Base, [](BmpBuild& b) { b.compression = 3, b.masks = {0xE0, 0x1C, 0x03}; }), "EInvalidGraphic"},
    {"mask_with_two_runs",
     Changed(Rgb565Base, [](BmpBuild& b) { b.masks = {0xF801, 0x07E0, 0x001E}; }), "EInvalidGraphic"},
    {"mask_beyond_16_bits",
     Changed(Rgb565Base, [](BmpBuild& b) { b.masks = {0x1F800, 0x07E0, 0x001F}; }), "EInvalidGraphic"},
    // The data ends early: inside the headers, the masks, the palette or the pixels.
    {"cut_in_header_size", Cut(Rgb24Base, 16), "EReadError"},
    {"cut_in_info_header", Cut(Rgb24Base, 30), "EReadError"},
    {"cut_in_long_info_header",
     [] {
       // A header of 124 bytes ends at byte 14 + 124 = 138, so a cut at 100 leaves the stated
       // header size readable but the header itself incomplete.
       BmpBuild b = Rgb24Base();
       b.header_size = 124;
       return b.Bytes().substr(0, 100);
     },
     "EReadError"},
    {"cut_in_masks", Cut(Rgb565Base, 60), "EReadError"},
    {"cut_in_palette", Cut(Pal8Base, 60), "EInvalidGraphic"},  // the pixel offset is then past the end
    {"cut_in_pixels", Cut(Rgb24Base, 54 + 12), "EReadError"},
    {"cut_in_last_row", Cut(Rgb24Base, 54 + 12 + 8), "EReadError"},
};

// WithParamInterface adds the parameter to a fixture that is already a Test. TestWithParam would
// bring in Test a second time and make the class ambiguous.
class BmpHostileHeaderTest : public BmpFileTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(BmpHostileHeaderTest, EndsInItsException) {
  const HostileCase& c = GetParam();
  LoadOutcome outcome = Load(c.make());
  EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
  // Ties the message to the kind. Cases that expect a successful load have an empty kind and pass
  // by both branches.
  if (outcome.kind == "EInvalidGraphic") {
    EXPECT_EQ(outcome.message, "Bitmap image is not valid");
  } else if (outcome.kind == "EReadError") {
    EXPECT_EQ(outcome.message, "Stream read error");
  }
}

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

std::string HostileCaseName(const ::testing::TestParamInfo<HostileCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Bmp, BmpHostileHeaderTest, ::testing::ValuesIn(kHostileCases), HostileCaseName);

// ---------------------------------------------------------- palette pictures

enum class PaletteLayout { kBottomUp, kTopDown, kCoreHeader };

// One depth in one layout. The layout decides the row order, the header size and the size of a
// palette entry together.
struct PaletteCase {
  int bits;
  PaletteLayout layout;
};

void PrintTo(const PaletteCase& c, std::ostream* out) {
  *out << c.bits << " bits, layout " << static_cast<int>(c.layout);
}

std::string PaletteCaseName(const ::testing::TestParamInfo<PaletteCase>& param) {
  // Indexed by the value of PaletteLayout, so the names must stand in the order of its
  // enumerators, and a new enumerator needs a name here.
  const char* layout_names[] = {"BottomUp", "TopDown", "CoreHeader"};
  return std::to_string(param.param.bits) + "Bits" + layout_names[static_cast<int>(param.param.layout)];
}

class BmpPaletteTest : public BmpFileTest, public ::testing::WithParamInterface<PaletteCase> {};

// Every width from 1 to 33 pixels, so that all bit positions in a byte and
// all paddings of a row occur.
TEST_P(BmpPaletteTest, DecodesEveryWidth) {
  const PaletteCase c = GetParam();
  const int height = 3;
  // The palette is full, with 2, 16 or 256 entries, so no index falls outside it and no colour
  // count has to be stated. Short palettes have their own test.
  const uint32_t colors = 1u << c.bits;
  for (int width = 1; width <= 33; ++width) {
    SCOPED_TRACE(width);
    std::vector<TColor> expected;
    std::vector<std::string> rows(height);  // top row first
    for (int y = 0; y < height; ++y) {
      std::string& row = rows[static_cast<size_t>(y)];
      // Rounds the row's bits up to whole bytes: 3 pixels of 4 bits are 12 bits, and (12 + 7) / 8
      // gives 2 bytes. PadRows later fills the row up to a multiple of four.
      row.assign(static_cast<size_t>((width * c.bits + 7) / 8), '\0');
      for (int x = 0; x < width; ++x) {
        // A pattern that changes along the row, from row to row and with the width, so shifted or
        // swapped rows show. The remainder keeps it in the palette: at 8 bits the largest value is
        // 32 * 7 + 2 * 3 + 33 = 263, which becomes 7.
        uint32_t index = static_cast<uint32_t>(x * 7 + y * 3 + width) % colors;
        expected.push_back(TestColor(index));
        int bit = x * c.bits;  // from the high bits of the first byte on
        // The index is or-ed into its byte, leaving the pixels already there. At 4 bits, pixel 0
        // is shifted by 8 - 4 - 0 = 4 into the high half and pixel 1 by 8 - 4 - 4 = 0 into the low
        // half. The byte is taken as unsigned so that a set top bit does not spread.
        row[static_cast<size_t>(bit / 8)] = static_cast<char>(
            static_cast<unsigned char>(row[static_cast<size_t>(bit / 8)]) | index << (8 - c.bits - bit % 8));
      }
    }
    // The rows were made top row first, as expected needs them. A file with a positive height
    // stores the bottom row first, so they are turned round for the two other layouts.
    if (c.layout != PaletteLayout::kTopDown) std::reverse(rows.begin(), rows.end());
    BmpBuild build = BmpBuild()
                         .Size(width, c.layout == PaletteLayout::kTopDown ? -height : height)
                         .Bits(static_cast<uint16_t>(c.bits))
                         .Pixels(PadRows(rows));
    // The 12-byte header goes with palette entries of three bytes, without the fourth that the
    // longer headers have. Both must change together, or the colours would be read out of step.
    if (c.layout == PaletteLayout::kCoreHeader) {
      build.header_size = 12;
      build.palette = Palette(colors, 3);
    } else {
      build.palette = Palette(colors);
    }
    LoadOutcome outcome = Load(build.Bytes());
    ASSERT_EQ(outcome.kind, "") << outcome.message;
    EXPECT_TRUE(Holds(width, height, expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bmp, BmpPaletteTest,
    ::testing::Values(PaletteCase{1, PaletteLayout::kBottomUp}, PaletteCase{4, PaletteLayout::kBottomUp},
                      PaletteCase{8, PaletteLayout::kBottomUp}, PaletteCase{1, PaletteLayout::kTopDown},
                      PaletteCase{4, PaletteLayout::kTopDown}, PaletteCase{8, PaletteLayout::kTopDown},
                      PaletteCase{1, PaletteLayout::kCoreHeader}, PaletteCase{4, PaletteLayout::kCoreHeader},
                      PaletteCase{8, PaletteLayout::kCoreHeader}),
    PaletteCaseName);

// Indices beyond the palette give black, however the palette is cut short:
// by its colour count, or by pixel data that starts before all the entries.
TEST_F(BmpFileTest, IndicesBeyondThePaletteAreBlack) {
  // colors_used is what the header claims and entries what the file really stores. They differ in
  // the cases where the pixel data cuts the palette short.
  struct Case {
    const char* name;
    uint32_t header_size;
    uint32_t colors_used;
    uint32_t entries;  // entries stored before the pixel data
  };
  const Case cases[] = {
      {"count_3", 40, 3, 3},
      {"count_0_but_2_stored", 40, 0, 2},
      {"count_5_but_2_stored", 40, 5, 2},
      {"core_header_2_stored", 12, 0, 2},
      {"v5_header_count_3", 124, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries after a 12-byte header have three bytes, after the longer ones four.
    const uint32_t entry_size = c.header_size == 12 ? 3 : 4;
    BmpBuild build = BmpBuild()
                         .HeaderSize(c.header_size)
                         .Size(6, 1)
                         .Bits(8)
                         .ColorsUsed(c.colors_used)
                         .Entries(Palette(c.entries, entry_size))
                         .Pixels(PadRows({"\x00\x01\x02\x03\x04\xFF"s}));
    ASSERT_EQ(Load(build.Bytes()).kind, "");
    std::vector<TColor> expected;
    // The limit is the number of entries stored, not the count claimed. With a count of 5 and 2
    // stored, indices 2 to 4 are black too: what follows the second entry is pixel data, not
    // colours.
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 255u}) expected.push_back(i < c.entries ? TestColor(i) : 0);
    EXPECT_TRUE(Holds(6, 1, expected));
  }
}

// --------------------------------------------------------- 16 and 32 bits

// What a channel of a bit-field pixel should read as, by the rounding rule
// round(v * 255 / (2^n - 1)) for an n-bit channel.
uint32_t ExpectedChannel(uint32_t word, uint32_t mask) {
  // Computes the rule in floating point, apart from the loader's own way. For the 5-bit mask
  // 0xF800 and the word 0x8000, the value is 16 and 16 * 255 / 31 = 131.6 rounds to 132. A mask of
  // zero returns early, as its shift would be 32 and its maximum 0. The maximum comes from ldexp
  // because a mask may have all 32 bits, where an integer shift would be undefined.
  if (!mask) return 0;
  uint32_t value = (word & mask) >> std::countr_zero(mask);
  double max = std::ldexp(1.0, std::popcount(mask)) - 1;
  return static_cast<uint32_t>(std::lround(value * 255.0 / max));
}

// Keeps the masks written to the file apart from those that should take effect, so that a case can
// state that stored masks are ignored or that an alpha mask has no influence on the colours.
struct FieldsCase {
  const char* name;
  uint32_t header_size;
  uint16_t bits;
  // 0 means that the default masks apply even if others are stored; 3 and 6 make the stored ones
  // count, 6 with a fourth mask for alpha.
  uint32_t compression;
  std::vector<uint32_t> masks;  // as stored in the file
  std::vector<uint32_t> used;   // the red, green and blue masks that apply
};

void PrintTo(const FieldsCase& c, std::ostream* out) { *out << c.name; }

std::string FieldsCaseName(const ::testing::TestParamInfo<FieldsCase>& param) { return param.param.name; }

class BmpBitFieldsTest : public BmpFileTest, public ::testing::WithParamInterface<FieldsCase> {};

TEST_P(BmpBitFieldsTest, ScalesEachChannel) {
  const FieldsCase& c = GetParam();
  // Every value of a 16-bit pixel; for 32 bits, a spread of values that
  // reaches every bit, all zeros and all ones.
  std::vector<uint32_t> words;
  if (c.bits == 16) {
    for (uint32_t v = 0; v < 65536; ++v) words.push_back(v);
  } else {
    // A fixed seed gives the same words on each run, so a failure can be repeated. The arithmetic
    // is unsigned and wraps by definition.
    uint32_t seed = 12345;
    words = {0, 0xFFFFFFFF, 0x00000001, 0x80000000, 0x55555555, 0xAAAAAAAA};
    for (int bit = 0; bit < 32; ++bit) words.push_back(1u << bit);
    // The count has to be a multiple of the width of 256, since the height below drops a
    // remainder: 4096 words give 16 rows, and the 65536 words of the 16-bit case give 256.
    while (words.size() < 4096) {
      seed = seed * 1103515245u + 12345u;
      words.push_back(seed ^ (seed >> 13) * 2654435761u);
    }
  }
  const int width = 256;
  const int height = static_cast<int>(words.size()) / width;
  std::vector<std::string> rows;
  std::vector<TColor> expected;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) {
      uint32_t word = words[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
      if (c.bits == 16) {
        AppendU16(row, word);
      } else {
        AppendU32(row, word);
      }
      expected.push_back(
          Rgb(ExpectedChannel(word, c.used[0]), ExpectedChannel(word, c.used[1]), ExpectedChannel(word, c.used[2])));
    }
    rows.push_back(row);
  }
  // The words were laid out top row first to match expected; the positive height calls for the
  // bottom row first.
  std::reverse(rows.begin(), rows.end());
  BmpBuild build = BmpBuild()
                       .HeaderSize(c.header_size)
                       .Size(width, height)
                       .Bits(c.bits)
                       .Compression(c.compression)
                       .Masks(c.masks)
                       .Pixels(PadRows(rows));
  LoadOutcome outcome = Load(build.Bytes());
  ASSERT_EQ(outcome.kind, "") << outcome.message;
  EXPECT_TRUE(Holds(width, height, expected));
}

// Masks in the order red, green, blue. k555 and k888 are also what applies to 16 and 32 bits
// without bit fields, so several rows of the table use them just as the expected side.
const std::vector<uint32_t> k555 = {0x7C00, 0x03E0, 0x001F};
const std::vector<uint32_t> k565 = {0xF800, 0x07E0, 0x001F};
const std::vector<uint32_t> k888 = {0xFF0000, 0x00FF00, 0x0000FF};

// The table varies where masks are kept, after a 40-byte header or within a longer one, and what
// they look like: channels of 1 to 32 bits, in either order, or missing. Channels wider than 8
// bits, such as the 20 of fields32_20_9_3, must be scaled down by the same rounding rule; a
// channel with a zero mask reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Bmp, BmpBitFieldsTest,
    ::testing::Values(
        FieldsCase{"rgb16_default_555", 40, 16, 0, {}, k555},
        FieldsCase{"rgb16_v5_header_ignores_masks", 124, 16, 0, {0xF800, 0x07E0, 0x001F}, k555},
        FieldsCase{"fields16_565", 40, 16, 3, k565, k565}, FieldsCase{"fields16_555", 40, 16, 3, k555, k555},
        FieldsCase{"fields16_444_in_52_byte_header", 52, 16, 3, {0x0F00, 0x00F0, 0x000F}, {0x0F00, 0x00F0, 0x000F}},
        FieldsCase{
            "fields16_1_2_3_in_56_byte_header", 56, 16, 3, {0x8000, 0x6000, 0x1C00, 0}, {0x8000, 0x6000, 0x1C00}},
        FieldsCase{"fields16_664_in_108_byte_header", 108, 16, 3, {0xFC00, 0x03F0, 0x000F}, {0xFC00, 0x03F0, 0x000F}},
        FieldsCase{
            "fields16_blue_first_in_124_byte_header", 124, 16, 3, {0x001F, 0x07E0, 0xF800}, {0x001F, 0x07E0, 0xF800}},
        FieldsCase{"fields16_no_blue", 40, 16, 3, {0xFF00, 0x00FF, 0}, {0xFF00, 0x00FF, 0}},
        FieldsCase{"fields16_16_bit_red", 40, 16, 3, {0xFFFF, 0, 0}, {0xFFFF, 0, 0}},
        FieldsCase{"alpha_fields16_4444", 40, 16, 6, {0x0F00, 0x00F0, 0x000F, 0xF000}, {0x0F00, 0x00F0, 0x000F}},
        FieldsCase{"rgb32_default", 40, 32, 0, {}, k888},
        FieldsCase{"rgb32_v4_header_ignores_masks", 108, 32, 0, {0xFF, 0xFF00, 0xFF0000}, k888},
        FieldsCase{"fields32_888", 40, 32, 3, k888, k888},
        FieldsCase{"fields32_888_swapped", 124, 32, 3, {0xFF, 0xFF00, 0xFF0000}, {0xFF, 0xFF00, 0xFF0000}},
        FieldsCase{
            "fields32_10_10_10", 40, 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, {0x3FF00000, 0x000FFC00, 0x000003FF}},
        FieldsCase{"fields32_16_8_8", 56, 32, 3, {0xFFFF0000, 0xFF00, 0xFF, 0}, {0xFFFF0000, 0xFF00, 0xFF}},
        FieldsCase{
            "fields32_20_9_3", 40, 32, 3, {0xFFFFF000, 0x00000FF8, 0x00000007}, {0xFFFFF000, 0x00000FF8, 0x00000007}},
        FieldsCase{"fields32_full_word_red", 40, 32, 3, {0xFFFFFFFF, 0, 0}, {0xFFFFFFFF, 0, 0}},
        FieldsCase{"alpha_fields32_8888", 40, 32, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, k888},
        FieldsCase{"alpha_fields32_in_56_byte_header",
                   56,
                   32,
                   6,
                   {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
                   {0xFF, 0xFF00, 0xFF0000}}),
    FieldsCaseName);

// 24- and 32-bit rows in both directions; the fourth byte of a 32-bit pixel
// without bit fields is not part of its colour.
TEST_F(BmpFileTest, DirectColourRowsInBothDirections) {
  const int width = 5;
  const int height = 3;
  std::vector<TColor> expected;
  std::vector<std::string> rows24;
  std::vector<std::string> rows32;
  for (int y = 0; y < height; ++y) {
    std::string row24;
    std::string row32;
    for (int x = 0; x < width; ++x) {
      // The factors keep the channels within a byte for this size: red goes up to 200, green to
      // 207 and blue down to 255 - 160 - 2 = 93. They differ in direction and step, so swapped
      // channels would show.
      uint32_t r = static_cast<uint32_t>(x * 50), g = static_cast<uint32_t>(y * 100 + 7),
               b = static_cast<uint32_t>(255 - x * 40 - y);
      expected.push_back(Rgb(r, g, b));
      std::string bgr{static_cast<char>(b), static_cast<char>(g), static_cast<char>(r)};
      row24 += bgr;
      // A fourth byte that is not zero, so that a reader which let it into the colour would give a
      // different value from the 24-bit file.
      row32 += bgr + static_cast<char>(0xA5);
    }
    rows24.push_back(row24);
    rows32.push_back(row32);
  }
  for (uint16_t bits : {uint16_t{24}, uint16_t{32}}) {
    for (bool top_down : {false, true}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, top down " << top_down);
      std::vector<std::string> rows = bits == 24 ? rows24 : rows32;
      if (!top_down) std::reverse(rows.begin(), rows.end());
      BmpBuild build = BmpBuild().Size(width, top_down ? -height : height).Bits(bits).Pixels(PadRows(rows));
      ASSERT_EQ(Load(build.Bytes()).kind, "");
      EXPECT_TRUE(Holds(width, height, expected));
    }
  }
}

// Rows wider than what a reader reads at a time (256 KiB) come to it in
// pieces, which in pictures of 4 bits may start within a byte: read at any
// position, they hold what reading in order gives. (A row of 1-bit pixels
// that wide is wider than a picture in memory may be.)
TEST_F(BmpFileTest, RowsWiderThanAReadersBufferReadTheSameAnywhere) {
  for (uint16_t bits : {uint16_t{4}, uint16_t{8}, uint16_t{24}}) {
    for (bool top_down : {false, true}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, top down " << top_down);
      // Makes a row a little over 300 KiB at each depth: 102403 pixels at 24 bits are 307209
      // bytes. The extra 3 makes the width odd, so a 4-bit row ends in the middle of a byte.
      const int width = static_cast<int>((size_t{300} << 10) * 8 / bits) + 3;
      const int height = 3;
      // Row length in the file, rounded up to four bytes. The pixel data is made in this length
      // directly, padding included, and therefore does not go through PadRows.
      const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
      std::string pixels;
      for (size_t i = 0; i < stride * height; ++i) {
        // Noise also fills the padding and the unused half byte at a row's end, which must not
        // turn up as pixels.
        pixels.push_back(static_cast<char>(test::Noise(static_cast<int>(i), 7)));
      }
      BmpBuild build = BmpBuild().Size(width, top_down ? -height : height).Bits(bits).Pixels(pixels);
      // A full palette, so that each noise index has an entry and a wrongly read index is not
      // hidden as black.
      if (bits <= 8) build.palette = Palette(1u << bits);
      TBitmap in_order;
      // The expected pixels come from an ordinary load, because noise has no drawn picture to
      // compare with. The separate name keeps this file from being replaced by the Load below.
      ASSERT_EQ(TryLoad(in_order, Write(build.Bytes(), "in_order.bmp")).kind, "");
      const std::vector<TColor> expected(in_order.Pixels(), in_order.Pixels() + in_order.PixelCount());
      ASSERT_EQ(Load(build.Bytes()).kind, "");
      EXPECT_TRUE(Holds(width, height, expected));
    }
  }
}

// A reader finds the pixels that differ from the one before them in a
// 24-bit file's bytes, each pixel against the one before it, across the
// ends of rows: exactly as far as the stretches between go, from any pixel,
// in runs long and short whose colours differ in one byte only, in both
// directions; it lists as many as it is given room for, and stops before a
// change that comes too soon after the one before. Other depths it leaves
// to its caller.
TEST_F(BmpFileTest, ReaderFindsWhereTheColourChangesInTheBytes) {
  const int width = 203;  // rows padded; runs across 16- and 64-byte steps
  const int height = 7;
  const int run_lengths[] = {1, 1, 2, 5, 17, 22, 1, 90, 3, 250, 64, 21, 1, 400};
  std::vector<TColor> expected;
  // Runs 0 to 2 share 0x405060 and join into one stretch of 1 + 1 + 2 = 4 pixels; runs 3, 4 and 5
  // add one to red, green and blue in turn; runs 6 to 8 are plain again. Some stretches are thus
  // longer than run_lengths says. The lengths add up to 878, so the list starts over before the
  // 1421 pixels are filled.
  for (int run = 0; expected.size() < size_t{width} * height; ++run) {
    // Red, green and blue in turn change by one.
    const TColor color = 0x405060 + (1u << (8 * (run % 3))) * static_cast<TColor>(run / 3 % 2);
    for (int i = 0; i < run_lengths[run % std::size(run_lengths)]; ++i) expected.push_back(color);
  }
  // The last run may go past the end of the picture; the surplus is cut off.
  expected.resize(size_t{width} * height);
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) {
      const TColor c = expected[static_cast<size_t>(y) * width + x];
      // Red is the lowest byte of a TColor and blue the third, while the file wants blue first.
      row += {static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
    }
    rows.push_back(row);
  }
  const size_t total = expected.size();
  for (bool top_down : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "top down " << top_down);
    std::vector<std::string> file_rows = rows;
    if (!top_down) std::reverse(file_rows.begin(), file_rows.end());
    TBitmap bitmap;
    bitmap.LoadFromFile(Write(BmpBuild().Size(width, top_down ? -height : height).Pixels(PadRows(file_rows)).Bytes()));
    std::unique_ptr<TPixelReader> reader = bitmap.NewReader();
    ASSERT_TRUE(reader);
    // Room for as many changes as there are pixels. No call below asks for more than total, so one
    // buffer serves them all.
    std::vector<TChange> changes(total);
    EXPECT_EQ(0u, reader->Changes(0, total, changes.data(), total, 0).passed);  // nothing before the first pixel
    for (size_t first = 1; first < total; ++first) {
      // A single pixel, a short stretch and the whole rest, from each start. The minimum keeps the
      // short one inside the picture near its end.
      for (size_t count : {size_t{1}, std::min<size_t>(37, total - first), total - first}) {
        // The pairs are the room for changes and the least distance between them. No room must
        // stop at the first change, a distance of 0 must let neighbouring changes through, and 64
        // must reject most of the short runs.
        for (const auto& [most, near] :
             {std::pair<size_t, size_t>{0, 0}, {1, 0}, {4, 1}, {total, 5}, {total, 64}, {total, 0}}) {
          // Pixel by pixel: where it must stop, and what it must list.
          size_t passed = 0;
          std::vector<std::pair<uint64_t, TColor>> listed;
          // The distance of the first change is measured from the starting pixel, not from an
          // earlier change. With a distance of 5 and a change 2 pixels after the start, nothing is
          // listed and 2 pixels are passed.
          uint64_t since = first;
          for (; passed < count; ++passed) {
            const uint64_t at = first + passed;
            if (expected[at] == expected[at - 1]) continue;
            // Leaves passed at the change itself, which is neither counted nor listed, so first +
            // passed is the pixel where a caller would go on.
            if (listed.size() == most || at - since < near) break;
            listed.emplace_back(at, expected[at]);
            since = at;
          }
          const TChangesFound found = reader->Changes(first, count, changes.data(), most, near);
          std::vector<std::pair<uint64_t, TColor>> got;
          // Just the first found.listed entries belong to this call; the buffer is reused and may
          // hold older ones behind them.
          for (size_t i = 0; i < found.listed; ++i) got.emplace_back(changes[i].at, changes[i].color);
          ASSERT_EQ(passed, found.passed)
              << "from pixel " << first << ", " << count << " asked, " << most << " at most, " << near << " apart";
          ASSERT_EQ(listed, got) << "from pixel " << first << ", " << count << " asked, " << most << " at most, "
                                 << near << " apart";
        }
      }
    }
    // Reading in between gives the pixels as ever.
    std::vector<TColor> got(total);
    reader->ReadAt(0, total, got.data());
    EXPECT_EQ(expected, got);
  }
  // Four pixels of the same index, so there is no change to stop at. A count of 0 passed therefore
  // means that this depth was not examined, not that a change was found.
  BmpBuild palette = BmpBuild().Size(4, 1).Bits(8).Pixels(PadRows({std::string(4, '\0')}));
  palette.palette = Palette(2);
  TBitmap bitmap;
  bitmap.LoadFromFile(Write(palette.Bytes()));
  TChange change;
  const TChangesFound found = bitmap.NewReader()->Changes(1, 3, &change, 1, 0);
  EXPECT_EQ(0u, found.passed);
  EXPECT_EQ(0u, found.listed);
}

// Some writers leave out the padding of the last row; the pixels are all
// there, so the picture loads. One byte fewer is a read error.
TEST_F(BmpFileTest, LastRowWithoutPadding) {
  // PadRows covers the first row alone and the second is appended bare, so the pixel data has 12 +
  // 9 = 21 bytes. That is the least that holds both rows; pop_back then takes a byte of colour and
  // leaves 20.
  BmpBuild build = BmpBuild().Size(3, 2).Pixels(PadRows({"\x01\x02\x03\x04\x05\x06\x07\x08\x09"}) +
                                                "\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12");
  ASSERT_EQ(Load(build.Bytes()).kind, "");
  EXPECT_TRUE(
      Holds(3, 2, {Rgb(12, 11, 10), Rgb(15, 14, 13), Rgb(18, 17, 16), Rgb(3, 2, 1), Rgb(6, 5, 4), Rgb(9, 8, 7)}));
  build.pixels.pop_back();
  EXPECT_EQ(Load(build.Bytes()).kind, "EReadError");
}

// A picture with no pixels: a width or height of 0 is an empty picture of
// that size.
TEST_F(BmpFileTest, ZeroSidesGiveEmptyPictures) {
  // The file is built without pixel data. The side that is not 0 must be kept: 5 x 0 stays 5 wide
  // rather than becoming 0 x 0.
  for (auto [width, height] : {std::pair{0, 0}, std::pair{5, 0}, std::pair{0, 7}}) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    ASSERT_EQ(Load(BmpBuild().Size(width, height).Bytes()).kind, "");
    EXPECT_EQ(bitmap_.Width(), width);
    EXPECT_EQ(bitmap_.Height(), height);
  }
}

// ----------------------------------------------------------------------- RLE

// An RLE picture and what it should read as: rows top row first, one
// character a pixel, a hexadecimal palette index or '.' for black.
struct RleCase {
  // The rows are drawn as seen, while the data starts with the bottom line, so a case reads its
  // data from the last string upwards.
  const char* name;
  uint32_t compression;  // 1 RLE8, 2 RLE4
  int width;
  int height;
  // Numbers rather than chars, so that values above 127 can be written plainly; the test turns
  // them into bytes.
  std::vector<int> data;
  std::vector<const char*> rows;  // empty: a read error
  // Sixteen entries match the single hexadecimal digit a drawing has for a pixel. A smaller number
  // tests indices without an entry.
  uint32_t palette_size = 16;
};

void PrintTo(const RleCase& c, std::ostream* out) { *out << c.name; }

std::string RleCaseName(const ::testing::TestParamInfo<RleCase>& param) { return param.param.name; }

class BmpRleTest : public BmpFileTest, public ::testing::WithParamInterface<RleCase> {};

TEST_P(BmpRleTest, DecodesAsDrawn) {
  const RleCase& c = GetParam();
  std::string data;
  for (int byte : c.data) data += static_cast<char>(byte);
  BmpBuild build = BmpBuild()
                       .Size(c.width, c.height)
                       .Bits(static_cast<uint16_t>(c.compression == 1 ? 8 : 4))
                       .Compression(c.compression)
                       .ColorsUsed(c.palette_size)
                       .Entries(Palette(c.palette_size))
                       .Pixels(data);
  LoadOutcome outcome = Load(build.Bytes());
  // A case without rows expects the failure, and returns here because there is no picture to
  // compare.
  if (c.rows.empty()) {
    EXPECT_EQ(outcome.kind, "EReadError");
    EXPECT_EQ(outcome.message, "Stream read error");
    return;
  }
  ASSERT_EQ(outcome.kind, "") << outcome.message;
  std::vector<TColor> expected;
  for (const char* row : c.rows) {
    // Guards the table itself: a drawing of the wrong width would shift the expected pixels and
    // make the decoder look wrong.
    ASSERT_EQ(std::strlen(row), static_cast<size_t>(c.width));
    for (const char* p = row; *p; ++p) {
      if (*p == '.') {
        expected.push_back(0);
      } else {
        uint32_t index = static_cast<uint32_t>(std::stoi(std::string(1, *p), nullptr, 16));
        expected.push_back(index < c.palette_size ? TestColor(index) : 0);
      }
    }
  }
  EXPECT_TRUE(Holds(c.width, c.height, expected));
}

// A pair is a count and a value; after a 0 come 0 for end of line, 1 for end of picture, 2 for a
// skip right and up, or a literal count of 3 and more. In rle8_skip, one pixel leaves x at 1, the
// skip 2, 1 leads to x 3 one line up, and the 2 lands there. Literals are padded to an even number
// of bytes: 5 pixels at 4 bits take 3 bytes and one more. Data may stop without an end mark once
// the last line is full, but not before.
INSTANTIATE_TEST_SUITE_P(
    Bmp, BmpRleTest,
    ::testing::Values(
        RleCase{"rle8_runs_and_lines", 1, 4, 3, {3, 1, 1, 2, 0, 0, 4, 5, 0, 0, 2, 7, 0, 1}, {"77..", "5555", "1112"}},
        RleCase{"rle8_literal_odd_count_is_padded",
                1,
                4,
                2,
                {0, 3, 1, 2, 3, 0, 1, 4, 0, 0, 0, 4, 5, 6, 7, 8, 0, 1},
                {"5678", "1234"}},
        RleCase{"rle8_skip", 1, 4, 3, {1, 1, 0, 2, 2, 1, 1, 2, 0, 0, 0, 2, 3, 0, 1, 3, 0, 1}, {"...3", "...2", "1..."}},
        RleCase{"rle8_run_past_row_end_is_cut", 1, 4, 2, {6, 3, 0, 0, 1, 4, 0, 1}, {"4...", "3333"}},
        RleCase{
            "rle8_literal_past_row_end_is_cut", 1, 4, 2, {0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 1, 6, 0, 1}, {"6...", "1234"}},
        RleCase{"rle8_pixels_after_row_end_are_dropped",
                1,
                3,
                2,
                {2, 1, 0, 2, 5, 0, 2, 2, 0, 3, 3, 3, 3, 0, 0, 0, 0, 1},
                {"...", "11."}},
        RleCase{"rle8_skip_past_top_ends_picture", 1, 4, 3, {1, 1, 0, 2, 0, 5, 9, 9}, {"....", "....", "1..."}},
        RleCase{"rle8_early_end_leaves_black", 1, 4, 3, {2, 1, 0, 1}, {"....", "....", "11.."}},
        RleCase{"rle8_no_end_mark_after_last_line",
                1,
                4,
                3,
                {4, 1, 0, 0, 4, 2, 0, 0, 4, 3, 0, 0},
                {"3333", "2222", "1111"}},
        RleCase{"rle8_no_end_mark_after_last_pixel", 1, 4, 3, {4, 1, 0, 0, 4, 2, 0, 0, 4, 3}, {"3333", "2222", "1111"}},
        RleCase{"rle8_index_beyond_palette_is_black",
                1,
                4,
                1,
                {2, 3, 2, 200, 0, 1},
                {
                    "33..",
                },
                4},
        RleCase{"rle8_ends_mid_picture", 1, 4, 3, {4, 1, 0, 0}, {}},
        RleCase{"rle8_ends_in_literal", 1, 4, 3, {0, 4, 1, 2}, {}},
        RleCase{"rle8_ends_in_literal_padding", 1, 4, 3, {0, 3, 1, 2, 3}, {}},
        RleCase{"rle8_ends_in_skip", 1, 4, 3, {0, 2, 1}, {}},
        RleCase{"rle8_ends_after_half_a_pair", 1, 4, 2, {4, 1, 0}, {}}, RleCase{"rle8_no_data", 1, 4, 1, {}, {}},
        RleCase{"rle4_runs_alternate_nibbles", 2, 6, 2, {5, 0x12, 0, 0, 6, 0xAB, 0, 1}, {"ABABAB", "12121."}},
        RleCase{"rle4_literal_even_count", 2, 6, 1, {0, 4, 0x34, 0x56, 0, 1}, {"3456.."}},
        RleCase{"rle4_literal_odd_count", 2, 6, 1, {0, 3, 0x34, 0x50, 0, 1}, {"345..."}},
        RleCase{"rle4_literal_odd_byte_count_is_padded",
                2,
                6,
                2,
                {0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 2, 0xFF, 0, 1},
                {"FF....", "12345."}},
        RleCase{"rle4_run_past_row_end_is_cut", 2, 3, 2, {7, 0x9A, 0, 0, 1, 0x40, 0, 1}, {"4..", "9A9"}},
        RleCase{"rle4_literal_past_row_end_is_cut",
                2,
                3,
                2,
                {0, 6, 0x12, 0x34, 0x56, 0, 0, 0, 1, 0x70, 0, 1},
                {"7..", "123"}},
        RleCase{"rle4_skip", 2, 4, 2, {0, 2, 3, 1, 1, 0xC0, 0, 1}, {"...C", "...."}},
        RleCase{"rle4_ends_mid_picture", 2, 4, 2, {4, 0x11}, {}},
        RleCase{"rle4_ends_in_literal", 2, 8, 1, {0, 8, 0x12, 0x34}, {}}),
    RleCaseName);

// ------------------------------------------------------------------- writing

// A picture of many colours: pixel (x, y) from a simple generator.

}  // namespace
