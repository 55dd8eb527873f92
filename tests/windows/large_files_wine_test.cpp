// KVD.exe on what matters most in the shipped 32-bit build, whose size_t and
// pointers are 32 bits and whose address space is 2 GiB: files near and past
// 4 GiB, where an offset or a size that passes through 32 bits wraps; a
// picture whose one row is larger than the address space; sizes that wrap
// in 32 bits, refused; and the encoder's plain loops, which the 32-bit build
// runs where the 64-bit one writes four records at a time.
//
// The large files are sparse where the test writes them (holes are black
// pixels), so that they cost little disk; what the converter writes is
// whole. They run for the 32-bit build only: the 64-bit build computes the
// same in 64 bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "wine_support.h"

namespace {

using test::MakeBmp;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using wine::WindowsPath;

const std::string kConverter = wine::Bin() + "/KVD.exe";

// A conversion of gigabytes under emulation takes minutes.
constexpr int kLargePatience = 1500;

bool Is32Bit() { return wine::UnderTest().name == "mingw-i686"; }
constexpr const char* kOnlyFor32Bit = "the 32-bit build's limits; the 64-bit build counts in 64 bits";

// Free room in the temporary folder, for the files a test writes.
bool HasRoom(const std::string& folder, uint64_t bytes) {
  struct statvfs fs;
  if (::statvfs(folder.c_str(), &fs) != 0) return true;
  return uint64_t(fs.f_bavail) * fs.f_frsize >= bytes;
}

void PutU16(unsigned char* at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}
void PutU32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t GetU32(const unsigned char* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

constexpr uint32_t kHeaderBytes = 54;

uint64_t RowBytes(uint32_t width) { return (uint64_t{width} * 3 + 3) / 4 * 4; }
uint64_t BmpFileSize(uint32_t width, uint32_t height) { return kHeaderBytes + RowBytes(width) * height; }

// The header of a 24-bit bottom-up BMP file, as the converter writes it.
std::string BmpHeader(uint32_t width, uint32_t height) {
  unsigned char h[kHeaderBytes] = {'B', 'M'};
  PutU32(h + 2, static_cast<uint32_t>(BmpFileSize(width, height)));
  PutU32(h + 10, kHeaderBytes);
  PutU32(h + 14, 40);
  PutU32(h + 18, width);
  PutU32(h + 22, height);
  PutU16(h + 26, 1);
  PutU16(h + 28, 24);
  PutU32(h + 34, static_cast<uint32_t>(RowBytes(width) * height));
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}

// A file of `size` bytes, all holes (zeros) but the pieces written into it.
class SparseFile {
 public:
  SparseFile(const std::string& path, uint64_t size) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(0, ::ftruncate(fd_, static_cast<off_t>(size)));
  }
  ~SparseFile() { ::close(fd_); }
  void Put(uint64_t offset, const std::string& bytes) {
    EXPECT_EQ(ssize_t(bytes.size()), ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)));
  }

 private:
  int fd_;
};

// Blue, green and red bytes of a colour (0x00BBGGRR).
std::string Bgr(TColor c) { return {static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)}; }

// KVD records: x, y, colour.
std::string Records(const std::vector<std::array<uint32_t, 3>>& records) {
  std::string out(records.size() * 12, '\0');
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  for (const auto& r : records) {
    for (uint32_t v : r) PutU32(at, v), at += 4;
  }
  return out;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Reads a file from start to end in pieces of `piece` bytes (the last may
// be shorter), handing each to check(offset, data, size); stops when check
// says false.
void Stream(const std::string& path, size_t piece,
            const std::function<bool(uint64_t, const unsigned char*, size_t)>& check) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << path;
  std::vector<unsigned char> buffer(piece);
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    while (got < piece) {
      const ssize_t n = ::read(fd, buffer.data() + got, piece - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    if (got == 0 || !check(offset, buffer.data(), got)) break;
    offset += got;
  }
  ::close(fd);
}

// The first offset at which two files differ, or -1 when they are equal.
int64_t FirstDifference(const std::string& a, const std::string& b) {
  if (FileSize(a) != FileSize(b)) return std::min<int64_t>(FileSize(a), FileSize(b));
  const int fd = ::open(b.c_str(), O_RDONLY);
  std::vector<unsigned char> other(size_t{4} << 20);
  int64_t at = -1;
  Stream(a, other.size(), [&](uint64_t offset, const unsigned char* data, size_t n) {
    if (::pread(fd, other.data(), n, static_cast<off_t>(offset)) != ssize_t(n)) {
      at = int64_t(offset);
      return false;
    }
    if (std::memcmp(data, other.data(), n) == 0) return true;
    size_t i = 0;
    while (data[i] == other[i]) ++i;
    at = int64_t(offset + i);
    return false;
  });
  ::close(fd);
  return at;
}

// Runs the converter silently to its end, with the time that gigabytes
// take.
void Convert(const std::string& source, const char* mode) {
  wine::Program converter(kConverter, {WindowsPath(source), mode});
  const wine::Result result = converter.Wait(kLargePatience);
  EXPECT_EQ(0, result.exit_code) << WindowsPath(source) << " " << mode << ": " << result.error;
  EXPECT_EQ("", result.output);
}

// -------------------------------------------------------- near and past 4 GiB

// A bottom-up BMP just under 4 GiB, black but for a few rows: the first row
// in the file (the picture's last), one that starts past 2 GiB and the last
// (the picture's first, the end of the file), whose last pixel is the last
// byte below 4 GiB. To KVD, the same file as the Linux build writes; and
// back, the same BMP file, byte for byte, written from the end.
TEST(Windows32BitLimits, ABottomUpBmpOfAlmost4GiBAndBack) {
  if (!Is32Bit()) GTEST_SKIP() << kOnlyFor32Bit;
  TempDir dir;
  if (!HasRoom(dir.path(), uint64_t{6} << 30)) GTEST_SKIP() << "needs 6 GiB free in the temporary folder";
  constexpr uint32_t kWidth = 65536, kHeight = 21845;  // 4 GiB - 65482 bytes
  const uint64_t row = RowBytes(kWidth), size = BmpFileSize(kWidth, kHeight);
  ASSERT_LT(size, uint64_t{1} << 32);
  ASSERT_GT(size, (uint64_t{1} << 32) - (uint64_t{1} << 17));
  const uint32_t past_2_gib = static_cast<uint32_t>(((uint64_t{1} << 31) - kHeaderBytes) / row + 1);
  ASSERT_GT(kHeaderBytes + past_2_gib * row, uint64_t{1} << 31);
  const auto make = [&](const std::string& path) {
    SparseFile bmp(path, size);
    bmp.Put(0, BmpHeader(kWidth, kHeight));
    std::string stripes;
    for (uint32_t x = 0; x < 300; ++x) stripes += Bgr(x < 100 ? 0x0000FFu : x < 200 ? 0x00FF00u : 0xFF0000u);
    bmp.Put(kHeaderBytes, stripes);
    bmp.Put(kHeaderBytes + past_2_gib * row + 3 * 1000, stripes);
    bmp.Put(size - 3 * 300, stripes);
    bmp.Put(size - 3, Bgr(0x123456));
  };
  ::mkdir((dir / "win").c_str(), 0755);
  ::mkdir((dir / "linux").c_str(), 0755);
  ::mkdir((dir / "back").c_str(), 0755);
  make(dir / "win/big.bmp");
  make(dir / "linux/big.bmp");

  Convert(dir / "win/big.bmp", "/br");
  ASSERT_EQ(0, test::Run(wine::LinuxConverter(), {dir / "linux/big.bmp", "/br"}).exit_code);
  const std::string kvd = ReadFile(dir / "linux/big.kvd");
  EXPECT_EQ(kvd, ReadFile(dir / "win/big.kvd")) << "KVD files differ";
  EXPECT_EQ(12u * (2 + 3 + 1 + 3 + 1 + 3 + 1 + 1), kvd.size()) << "three stripes on three rows, and one pixel";
  ::unlink((dir / "linux/big.bmp").c_str());

  test::CopyFile(dir / "win/big.kvd", dir / "back/big.kvd");
  Convert(dir / "back/big.kvd", "/rb");
  EXPECT_EQ(size, FileSize(dir / "back/big.bmp"));
  EXPECT_EQ(-1, FirstDifference(dir / "win/big.bmp", dir / "back/big.bmp")) << "BMP files differ at that offset";
}

// A picture whose every pixel differs from the one before, as BMP (1 GiB):
// its KVD file, a record a pixel, passes 4 GiB (358,000,001 records); each
// of them right, and back to the same BMP file.
TEST(Windows32BitLimits, AKvdFileOfMoreThan4GiBAndBack) {
  if (!Is32Bit()) GTEST_SKIP() << kOnlyFor32Bit;
  TempDir dir;
  if (!HasRoom(dir.path(), uint64_t{8} << 30)) GTEST_SKIP() << "needs 8 GiB free in the temporary folder";
  constexpr uint32_t kWidth = 20000, kHeight = 17900;
  const auto color = [](uint32_t x, uint32_t y) -> TColor { return (x & 1 ? 0xA0B0C0u : 0x102030u) + y; };
  {
    // Bottom-up: the last row first.
    const int fd = ::open((dir / "p.bmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string header = BmpHeader(kWidth, kHeight);
    ASSERT_EQ(ssize_t(header.size()), ::write(fd, header.data(), header.size()));
    std::vector<unsigned char> row(3 * kWidth);
    for (uint32_t y = kHeight; y-- > 0;) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const TColor c = color(x, y);
        row[3 * x] = uint8_t(c >> 16), row[3 * x + 1] = uint8_t(c >> 8), row[3 * x + 2] = uint8_t(c);
      }
      ASSERT_EQ(ssize_t(row.size()), ::write(fd, row.data(), row.size()));
    }
    ::close(fd);
  }
  ::mkdir((dir / "back").c_str(), 0755);

  Convert(dir / "p.bmp", "/br");
  const uint64_t records = uint64_t{kWidth} * kHeight + 1;
  ASSERT_EQ(12 * records, FileSize(dir / "p.kvd"));
  ASSERT_GT(12 * records, uint64_t{1} << 32);
  // Every record: the header, a change at every pixel after the first, the
  // terminator.
  uint64_t index = 0, wrong = 0, first_wrong = 0;
  Stream(dir / "p.kvd", size_t{12} << 20, [&](uint64_t, const unsigned char* data, size_t n) {
    for (size_t i = 0; i + 12 <= n; i += 12, ++index) {
      uint32_t expected[3];
      if (index == 0) {
        expected[0] = kWidth, expected[1] = kHeight, expected[2] = color(0, 0);
      } else if (index == records - 1) {
        expected[0] = 0, expected[1] = kHeight, expected[2] = 0xFFFFFFFF;
      } else {
        const uint32_t x = static_cast<uint32_t>(index % kWidth), y = static_cast<uint32_t>(index / kWidth);
        expected[0] = x, expected[1] = y, expected[2] = color(x, y);
      }
      if (GetU32(data + i) != expected[0] || GetU32(data + i + 4) != expected[1] ||
          GetU32(data + i + 8) != expected[2]) {
        if (wrong++ == 0) first_wrong = index;
      }
    }
    return true;
  });
  EXPECT_EQ(records, index);
  EXPECT_EQ(0u, wrong) << "records wrong, the first at byte " << 12 * first_wrong;

  ASSERT_EQ(0, ::rename((dir / "p.kvd").c_str(), (dir / "back/p.kvd").c_str()));
  Convert(dir / "back/p.kvd", "/rb");
  EXPECT_EQ(-1, FirstDifference(dir / "p.bmp", dir / "back/p.bmp")) << "BMP files differ at that offset";
}

// One row of 1,431,655,000 pixels: a BMP file 2242 bytes under 4 GiB whose
// one row is twice as large as a 32-bit process can address, written and
// read in pieces, with colours that change past 2 GiB and at the last pixel.
TEST(Windows32BitLimits, ARowLargerThanTheAddressSpaceBothWays) {
  if (!Is32Bit()) GTEST_SKIP() << kOnlyFor32Bit;
  TempDir dir;
  if (!HasRoom(dir.path(), uint64_t{5} << 30)) GTEST_SKIP() << "needs 5 GiB free in the temporary folder";
  constexpr uint32_t kWidth = 1431655000;
  ASSERT_LT(BmpFileSize(kWidth, 1), uint64_t{1} << 32);
  constexpr uint32_t kMiddle = 715827883;  // its first byte past 2 GiB
  ASSERT_GT(kHeaderBytes + 3 * uint64_t{kMiddle}, uint64_t{1} << 31);
  const std::string kvd = Records(
      {{kWidth, 1, 0x010203}, {1, 0, 0xFFEEDD}, {kMiddle, 0, 0x00FF00}, {kWidth - 1, 0, 0xABCDEF}, {0, 1, 0xFFFFFFFF}});
  const auto color = [&](uint64_t x) -> TColor {
    return x == 0 ? 0x010203 : x < kMiddle ? 0xFFEEDD : x < kWidth - 1 ? 0x00FF00 : 0xABCDEF;
  };
  WriteFile(dir / "row.kvd", kvd);

  Convert(dir / "row.kvd", "/rb");
  ASSERT_EQ(BmpFileSize(kWidth, 1), FileSize(dir / "row.bmp"));
  // Every pixel, in runs of one colour.
  uint64_t wrong = 0, first_wrong = 0;
  std::string header;
  Stream(dir / "row.bmp", size_t{3} << 20, [&](uint64_t offset, const unsigned char* data, size_t n) {
    size_t i = 0;
    if (offset == 0) {
      header.assign(reinterpret_cast<const char*>(data), kHeaderBytes);
      i = kHeaderBytes;
    }
    for (; i + 3 <= n; i += 3) {
      const uint64_t x = (offset + i - kHeaderBytes) / 3;
      const TColor c = color(x);
      if (data[i] != uint8_t(c >> 16) || data[i + 1] != uint8_t(c >> 8) || data[i + 2] != uint8_t(c)) {
        if (wrong++ == 0) first_wrong = x;
      }
    }
    return true;
  });
  EXPECT_EQ(BmpHeader(kWidth, 1), header);
  EXPECT_EQ(0u, wrong) << "pixels wrong, the first at x = " << first_wrong;

  ::mkdir((dir / "back").c_str(), 0755);
  ASSERT_EQ(0, ::rename((dir / "row.bmp").c_str(), (dir / "back/row.bmp").c_str()));
  Convert(dir / "back/row.bmp", "/br");
  EXPECT_EQ(kvd, ReadFile(dir / "back/row.kvd"));
}

// Pictures whose BMP file would reach 4 GiB, among them sizes whose bytes
// wrap to almost nothing in 32 bits: refused with their size before
// anything is written.
TEST(Windows32BitLimits, PicturesTooLargeForABmpAreRefusedWhateverTheyWrapTo) {
  if (!Is32Bit()) GTEST_SKIP() << kOnlyFor32Bit;
  const struct {
    const char* name;
    uint32_t width, height;
  } sizes[] = {
      {"one row past the largest", 65536, 21846},
      {"a row of 2^32 + 2 bytes, 2 in 32 bits", 1431655766, 1},
      {"a padded row of 2^32 bytes, 0 in 32 bits", 1431655765, 1},
      {"2^32 pixels, 0 in 32 bits", 65536, 65536},
      {"the largest", 0x7FFFFFFF, 0x7FFFFFFF},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    WriteFile(dir / "big.kvd", Records({{s.width, s.height, 0x123456}, {0, s.height, 0xFFFFFFFF}}));
    auto session = wine::RunAnswering(kConverter, {WindowsPath(dir / "big.kvd"), "/rb"}, {{"Application Error", "ok"}});
    EXPECT_EQ(1, session.program.exit_code);
    ASSERT_TRUE(session.dialogs[0].shown) << "no failure report; " << session.program.error;
    const std::string expected = "A picture of " + std::to_string(s.width) + " x " + std::to_string(s.height) +
                                 " pixels does not fit a BMP file (it would take " +
                                 std::to_string(BmpFileSize(s.width, s.height)) +
                                 " bytes, and a BMP file holds less than 4 GiB).";
    EXPECT_NE(std::string::npos, session.dialogs[0].Text().find("Exception EInvalidGraphic in module KVD.exe"))
        << session.dialogs[0].Text();
    EXPECT_NE(std::string::npos, session.dialogs[0].Text().find("\r\n" + expected + "\r\n"))
        << session.dialogs[0].Text();
    EXPECT_EQ(std::vector<std::string>{"big.kvd"}, test::ListDir(dir.path()));
  }
}

// ------------------------------------------------- the encoder's plain loops

// The 64-bit build writes the records of four pixels that each differ from
// the one before at once; the 32-bit build goes a pixel at a time. Runs of
// every length from 1 to 9 against every alignment to four, across row
// ends and the encoder's stretches of 64 pixels: the same KVD files as the
// Linux build, and back the same BMP files.
TEST(WindowsConverterRecords, EveryRunLengthAsTheLinuxBuildWritesIt) {
  // Runs of lengths 1, 2, ..., 9, 1, 2, ... along the scan; `shift` moves
  // them against the columns.
  const auto runs = [](int width, int shift) {
    return [width, shift](int x, int y) -> TColor {
      int p = y * width + x + shift, length = 1, run = 0;
      while (p >= length) p -= length, length = length % 9 + 1, ++run;
      return run % 3 == 0 ? 0x0000FFu : run % 3 == 1 ? 0x00FF00u : 0x0000FEu;
    };
  };
  const struct {
    const char* name;
    int width, height;
    test::ColorAt color;
  } pictures[] = {
      {"runs, 1 wide", 1, 40, runs(1, 0)},
      {"runs, 3 wide", 3, 30, runs(3, 1)},
      {"runs, 4 wide", 4, 30, runs(4, 2)},
      {"runs, 5 wide", 5, 30, runs(5, 3)},
      {"runs, 63 wide", 63, 9, runs(63, 0)},
      {"runs, 65 wide", 65, 9, runs(65, 5)},
      {"runs, 130 wide", 130, 7, runs(130, 7)},
      {"noise, 67 wide", 67, 13, test::Noise},
      {"noise then a run of 8 then noise", 70, 5,
       [](int x, int y) { return x >= 30 && x < 38 ? 0x777777u : test::Noise(x, y); }},
  };
  for (const auto& picture : pictures) {
    SCOPED_TRACE(picture.name);
    TempDir dir;
    for (const char* side : {"win", "linux"}) {
      ::mkdir((dir / side).c_str(), 0755);
      ::mkdir((dir / side + "/back").c_str(), 0755);
      MakeBmp(dir / side + "/p.bmp", picture.width, picture.height, picture.color);
    }
    Convert(dir / "win/p.bmp", "/br");
    ASSERT_EQ(0, test::Run(wine::LinuxConverter(), {dir / "linux/p.bmp", "/br"}).exit_code);
    EXPECT_EQ(ReadFile(dir / "linux/p.kvd"), ReadFile(dir / "win/p.kvd")) << "KVD files differ";
    for (const char* side : {"win", "linux"}) test::CopyFile(dir / side + "/p.kvd", dir / side + "/back/p.kvd");
    Convert(dir / "win/back/p.kvd", "/rb");
    ASSERT_EQ(0, test::Run(wine::LinuxConverter(), {dir / "linux/back/p.kvd", "/rb"}).exit_code);
    EXPECT_EQ(ReadFile(dir / "linux/back/p.bmp"), ReadFile(dir / "win/back/p.bmp")) << "BMP files differ";
    test::ExpectSamePicture(dir / "win/p.bmp", dir / "win/back/p.bmp");
  }
}

}  // namespace
