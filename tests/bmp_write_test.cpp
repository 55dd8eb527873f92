// Writing TBitmap as BMP files: the header and rows written, write/read
// round trips, and failures that keep the earlier file.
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
#include "platform/bmp/bmp_kernels.h"
#include "platform/graphics.h"
#include "platform/sysutils.h"
#include "platform/winapi/winapi.h"
#include "test_support.h"

namespace {

using namespace bmp_test;  // with test::ListDir, ReadFile, TempDir, WriteFile
using namespace std::string_literals;

void Fill(TBitmap& bitmap, int width, int height, uint32_t seed) {
  bitmap.SetSize(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      bitmap.SetPixel(x, y, (seed >> 8) & 0xFFFFFF);
    }
  }
}

class BmpWriteTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(BmpWriteTest, RoundTripsAndWritesAPlainHeader) {
  const std::pair<int, int> sizes[] = {{1, 1}, {2, 1}, {1, 2}, {3, 3}, {5, 2}, {4, 4},
                                       {7, 5}, {1, 9}, {2, 7}, {3, 1}, {5, 5}, {256, 256}};
  for (auto [width, height] : sizes) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    TBitmap picture;
    Fill(picture, width, height, static_cast<uint32_t>(width * 1000 + height));
    const std::string path = dir_ / "round.bmp";
    picture.SaveToFile(path);

    const std::string bytes = ReadFile(path);
    const uint32_t row_bytes = (static_cast<uint32_t>(width) * 3 + 3) / 4 * 4;
    const uint32_t image_size = row_bytes * static_cast<uint32_t>(height);
    ASSERT_EQ(bytes.size(), 54 + image_size);
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    EXPECT_EQ(GetU32(bytes, 2), bytes.size());  // file size
    EXPECT_EQ(GetU32(bytes, 6), 0u);            // reserved
    EXPECT_EQ(GetU32(bytes, 10), 54u);          // pixel offset
    EXPECT_EQ(GetU32(bytes, 14), 40u);          // info header size
    EXPECT_EQ(static_cast<int32_t>(GetU32(bytes, 18)), width);
    EXPECT_EQ(static_cast<int32_t>(GetU32(bytes, 22)), height);  // positive: bottom row first
    EXPECT_EQ(GetU16(bytes, 26), 1u);                            // planes
    EXPECT_EQ(GetU16(bytes, 28), 24u);                           // bits per pixel
    EXPECT_EQ(GetU32(bytes, 30), 0u);                            // no compression
    EXPECT_EQ(GetU32(bytes, 34), image_size);
    for (size_t at : {38u, 42u}) {
      uint32_t resolution = GetU32(bytes, at);
      EXPECT_TRUE(resolution == 0 || resolution == 2835) << resolution;
    }
    EXPECT_EQ(GetU32(bytes, 46), 0u);  // no palette
    EXPECT_EQ(GetU32(bytes, 50), 0u);

    TBitmap loaded;
    loaded.LoadFromFile(path);
    std::vector<TColor> expected(picture.Pixels(), picture.Pixels() + picture.PixelCount());
    EXPECT_TRUE(SamePixels(loaded, width, height, expected));
  }
}

// The bytes themselves: bottom row first, blue, green, red, rows padded with
// zeros to 4 bytes. Only the colour is written, not the top byte of a pixel.
TEST_F(BmpWriteTest, WritesRowsBottomUpInBlueGreenRedOrder) {
  TBitmap picture;
  picture.SetSize(2, 2);
  picture.Pixels()[0] = Rgb(0x01, 0x02, 0x03);
  picture.Pixels()[1] = Rgb(0x04, 0x05, 0x06);
  picture.Pixels()[2] = Rgb(0x07, 0x08, 0x09);
  picture.Pixels()[3] = 0xFF000000 | Rgb(0x0A, 0x0B, 0x0C);
  const std::string path = dir_ / "bytes.bmp";
  picture.SaveToFile(path);
  const std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 54u + 16u);
  EXPECT_EQ(bytes.substr(54), std::string("\x09\x08\x07\x0C\x0B\x0A\0\0\x03\x02\x01\x06\x05\x04\0\0", 16));
  TBitmap loaded;
  loaded.LoadFromFile(path);
  EXPECT_EQ(loaded.Pixel(1, 1), Rgb(0x0A, 0x0B, 0x0C));
}

TEST_F(BmpWriteTest, EmptyPictureRoundTrips) {
  TBitmap empty;
  const std::string path = dir_ / "empty.bmp";
  empty.SaveToFile(path);
  const std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 54u);
  EXPECT_EQ(GetU32(bytes, 18), 0u);
  EXPECT_EQ(GetU32(bytes, 22), 0u);
  TBitmap loaded;
  Fill(loaded, 2, 2, 1);
  loaded.LoadFromFile(path);
  EXPECT_EQ(loaded.Width(), 0);
  EXPECT_EQ(loaded.Height(), 0);
}

TEST_F(BmpWriteTest, ReplacesAnEarlierFileAndLeavesNothingElse) {
  const std::string path = dir_ / "picture.bmp";
  WriteFile(path, std::string(5000, 'x'));
  TBitmap picture;
  Fill(picture, 3, 2, 7);
  picture.SaveToFile(path);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"picture.bmp"});
  TBitmap loaded;
  loaded.LoadFromFile(path);
  EXPECT_TRUE(SamePixels(loaded, 3, 2, std::vector<TColor>(picture.Pixels(), picture.Pixels() + 6)));
}

// When the file cannot be created, the earlier target stays as it was and no
// temporary file is left.
TEST_F(BmpWriteTest, ReadOnlyTargetIsCreateErrorAndStaysAsItWas) {
  const std::string path = dir_ / "locked.bmp";
  const std::string earlier = "earlier content";
  WriteFile(path, earlier);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  TBitmap picture;
  Fill(picture, 4, 4, 3);
  try {
    picture.SaveToFile(path);
    FAIL() << "saved over a read-only file";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + path + "\". Permission denied");
  }
  EXPECT_EQ(ReadFile(path), earlier);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"locked.bmp"});
}

TEST_F(BmpWriteTest, FolderWithoutWritePermissionIsCreateError) {
  const std::string folder = dir_ / "shut";
  ASSERT_TRUE(fs::create_directory(folder));
  const std::string path = folder + "/picture.bmp";
  const std::string earlier = "earlier content";
  WriteFile(path, earlier);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  if (::access(folder.c_str(), W_OK) == 0) GTEST_SKIP() << "this user may write in any folder";
  TBitmap picture;
  Fill(picture, 4, 4, 3);
  try {
    picture.SaveToFile(path);
    FAIL() << "saved in a folder without write permission";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + path + "\". Permission denied");
  }
  EXPECT_EQ(ReadFile(path), earlier);
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{"picture.bmp"});
}

TEST_F(BmpWriteTest, UncreatableTargetsAreCreateErrors) {
  TBitmap picture;
  Fill(picture, 2, 2, 3);
  struct Case {
    std::string path;
    int code;  // the system error the message names
  };
  const Case cases[] = {
      {dir_.path(), 5},                   // a folder
      {dir_ / "missing/picture.bmp", 2},  // in a folder that does not exist
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      picture.SaveToFile(c.path);
      FAIL() << "saved";
    } catch (const EFCreateError& e) {
      std::string system = SysErrorMessage(c.code);
      while (!system.empty() && (system.back() == '.' || system.back() == ' ')) system.pop_back();
      EXPECT_EQ(e.Message(), "Cannot create file \"" + c.path + "\". " + system);
      EXPECT_NE(e.Message().back(), '.');
    }
  }
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

// A relative target is named in full in the message.
TEST_F(BmpWriteTest, CreateErrorNamesTheFullPath) {
  TBitmap picture;
  Fill(picture, 1, 1, 3);
  const std::string relative = "kvd-no-such-folder-here/picture.bmp";
  ASSERT_FALSE(fs::exists("kvd-no-such-folder-here"));
  try {
    picture.SaveToFile(relative);
    FAIL() << "saved";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + (fs::current_path() / relative).string() + "\". " +
                               SysErrorMessage(ERROR_FILE_NOT_FOUND));
  }
}

// A write that fails (here: the file size limit of the process) is a write
// error; the earlier target stays and the temporary file goes. The small
// picture fails when the file is finished, the large one while it is written.
TEST_F(BmpWriteTest, WriteFailureIsWriteErrorAndKeepsTheEarlierFile) {
  for (int side : {40, 700}) {
    SCOPED_TRACE(side);
    const std::string path = dir_ / "picture.bmp";
    const std::string earlier = "earlier content";
    WriteFile(path, earlier);
    TBitmap picture;
    Fill(picture, side, side, 5);

    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 1000;
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    LoadOutcome outcome;
    try {
      picture.SaveToFile(path);
    } catch (const Exception& e) {
      outcome = {e.ClassName(), e.Message()};
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(outcome.kind, "EWriteError");
    EXPECT_EQ(outcome.message, "Stream write error");
    EXPECT_EQ(ReadFile(path), earlier);
    EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"picture.bmp"});
  }
}

// 24-bit rows of every width from 1 to 70 pixels, written and read back on
// every path of the kernels (bmp_kernels.h): pixels are converted several at
// a time where the path can (4, 8 and 16 at a time) and one at a time at the
// ends of rows, and each row's padding stays zero.
TEST(Bmp24Test, EveryWidthBothWaysOnEveryPath) {
  std::vector<bmp_kernels::TPath> paths(bmp_kernels::Paths(nullptr, 0));
  bmp_kernels::Paths(paths.data(), paths.size());
  // The chosen path is the best one again afterwards, whatever fails.
  struct BestAgain {
    ~BestAgain() { bmp_kernels::UsePath(bmp_kernels::BestPath()); }
  } best_again;
  const int height = 3;
  for (size_t p = 0; p < paths.size(); ++p) {
    bmp_kernels::UsePath(paths[p]);
    for (int width = 1; width <= 70; ++width) {
      SCOPED_TRACE(::testing::Message() << "path " << p << ", width " << width);
      TBitmap picture;
      picture.SetSize(width, height);
      std::vector<std::string> rows(height);  // top row first
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const TColor color = test::Noise(x + width, y);
          picture.SetPixel(x, y, color);
          rows[static_cast<size_t>(y)] +=
              {static_cast<char>(color >> 16), static_cast<char>(color >> 8), static_cast<char>(color)};
        }
      }
      std::reverse(rows.begin(), rows.end());
      TempDir dir;
      picture.SaveToFile(dir / "a.bmp");
      EXPECT_EQ(PadRows(rows), ReadFile(dir / "a.bmp").substr(54));
      TBitmap back;
      back.LoadFromFile(dir / "a.bmp");
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) ASSERT_EQ(picture.Pixel(x, y), back.Pixel(x, y)) << x << "," << y;
      }
    }
  }
}

}  // namespace
