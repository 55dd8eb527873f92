// Where the buffers that files are read into and written from lie within
// their pages: never where the system's copy between them and the file is
// one of the slow ones (its destination 1 to 31 bytes past its source
// within a page), whatever file positions a conversion reads and writes.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "converter/kvd_unit.h"
#include "platform/file_io.h"
#include "platform/graphics.h"
#include "platform/memory.h"
#include "platform/tuning.h"
#include "test_support.h"

namespace {

TEST(BufferPlacement, SlowCopiesAreThoseOneTo31BytesAhead) {
  struct Case {
    uint64_t destination, source;
    bool slow;
  };
  const Case cases[] = {
      {0, 0, false},    {54, 54, false},     {16, 0, true},  {1, 0, true},         {31, 0, true},
      {32, 0, false},   {0, 16, false},      {64, 54, true}, {4096 + 10, 0, true}, {5, 4090, true},
      {4090, 5, false}, {4095, 4095, false}, {40, 8, false}, {39, 8, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CopyAliases(c.destination, c.source), c.slow) << c.destination << " from " << c.source;
  }
}

TEST(BufferPlacement, PlacedMemoryStartsAtThePositionsOffsetInItsPage) {
  TBuffer pages = NewBuffer(PlacedBytes(kPageBytes));
  ASSERT_EQ(PageOffset(pages.get()), 0u);
  for (uint64_t position : {0ull, 54ull, 118ull, 4095ull, 4096ull + 138, (5ull << 32) + 17}) {
    unsigned char* at = PlacedAt(pages.get(), position);
    EXPECT_EQ(PageOffset(at), position % kPageBytes);
    EXPECT_LE(at + kPageBytes, pages.get() + PlacedBytes(kPageBytes));  // a piece of a page still fits
  }
}

TEST(BufferPlacement, DataMadeEarlierMovesOnlyOutOfTheSlowWindow) {
  TBuffer pages = NewBuffer(PlacedBytes(kPageBytes));
  unsigned char* const data = pages.get() + 100;
  for (uint64_t position = 0; position < 2 * kPageBytes; ++position) {
    for (size_t i = 0; i < 64; ++i) data[i] = static_cast<unsigned char>(i + 1);
    const unsigned char* placed = PlaceForWrite(data, 64, position, kAliasBytes);
    EXPECT_FALSE(CopyAliases(position, PageOffset(placed))) << position;
    EXPECT_EQ(placed == data, !CopyAliases(position, PageOffset(data))) << position;
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(placed[i], i + 1) << position;
  }
  // Without the room after it, the data stays.
  EXPECT_EQ(PlaceForWrite(data, 64, 110, 5), data);
}

// Every transfer of file data made while it lives.
class TransferLog {
 public:
  struct Transfer {
    bool write;
    uint64_t memory;  // its offset within a page
    uint64_t position;
    size_t n;
  };
  TransferLog() {
    log_ = this;
    file_io::transfer_watch = &Record;
  }
  ~TransferLog() {
    file_io::transfer_watch = nullptr;
    log_ = nullptr;
  }
  TransferLog(const TransferLog&) = delete;
  TransferLog& operator=(const TransferLog&) = delete;
  std::vector<Transfer> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(transfers_);
  }

 private:
  static void Record(bool write, const void* memory, uint64_t position, size_t n) {
    std::lock_guard<std::mutex> lock(log_->mutex_);
    log_->transfers_.push_back({write, PageOffset(memory), position, n});
  }
  static inline TransferLog* log_ = nullptr;
  std::mutex mutex_;
  std::vector<Transfer> transfers_;
};

void PutU16(std::string& bytes, size_t at, uint32_t v) {
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}
void PutU32(std::string& bytes, size_t at, uint32_t v) {
  PutU16(bytes, at, v & 0xFFFF);
  PutU16(bytes, at + 2, v >> 16);
}

// A bottom-up BMP file of `bits` per pixel with an info header of
// `header` bytes, a full palette for fewer than 16 bits, then `gap` bytes
// before the pixels; rle8: its rows in runs of 8-bit run-length encoding.
std::string Bmp(int width, int height, int bits, uint32_t header, uint32_t gap, bool rle8 = false) {
  const uint32_t colors = bits < 16 ? 1u << bits : 0;
  const uint32_t offset = 14 + header + 4 * colors + gap;
  std::string pixels;
  const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
  for (int y = 0; y < height; ++y) {
    if (rle8) {
      // Runs of 100 pixels, the colour changing with the row and the run.
      for (int x = 0; x < width; x += 100) {
        pixels += static_cast<char>(std::min(100, width - x));
        pixels += static_cast<char>((y + x / 100) & 0xFF);
      }
      pixels.append(2, '\0');  // end of the row
      continue;
    }
    std::string row(stride, '\0');
    for (size_t i = 0; i < static_cast<size_t>(width) * bits / 8; ++i) {
      // Stretches of one colour, and some noise between them.
      row[i] = static_cast<char>((i / 301 + y / 7) % 5 == 0 ? (i * 7 + y * 13) % 251 : (i / 301 * 37 + y / 7) % 256);
    }
    pixels += row;
  }
  if (rle8) pixels += std::string("\0\1", 2);  // end of the picture
  std::string file(offset, '\0');
  file[0] = 'B';
  file[1] = 'M';
  PutU32(file, 2, static_cast<uint32_t>(offset + pixels.size()));
  PutU32(file, 10, offset);
  PutU32(file, 14, header);
  PutU32(file, 18, static_cast<uint32_t>(width));
  PutU32(file, 22, static_cast<uint32_t>(height));
  PutU16(file, 26, 1);
  PutU16(file, 28, static_cast<uint32_t>(bits));
  PutU32(file, 30, rle8 ? 1 : 0);
  PutU32(file, 34, static_cast<uint32_t>(pixels.size()));
  PutU32(file, 46, colors);
  for (uint32_t c = 0; c < colors; ++c) PutU32(file, 14 + header + 4 * c, c * 0x010305u & 0xFFFFFF);
  return file + pixels;
}

// Conversions both ways: every piece they read or write (anything larger
// than a header or a single record) lies in memory where its copy is fast.
TEST(BufferPlacement, ConversionsCopyNoPieceTheSlowWay) {
  struct Case {
    const char* name;
    int width, height, bits;
    uint32_t header, gap;
    bool rle8;
  };
  const Case cases[] = {
      {"24-bit, pixels at 54", 1000, 400, 24, 40, 0, false},
      {"4-bit, pixels at 118", 999, 300, 4, 40, 0, false},
      {"24-bit, pixels at 122", 1001, 300, 24, 108, 0, false},
      {"24-bit, pixels at 138", 1003, 300, 24, 124, 0, false},
      {"8-bit, pixels at 1078", 1000, 300, 8, 40, 0, false},
      {"24-bit, pixels at 4090", 1000, 300, 24, 40, 4036, false},
      {"24-bit, pixels at 4095, rows wider than a piece", 90000, 5, 24, 40, 4041, false},
      {"8-bit run-length encoded", 1000, 300, 8, 40, 0, true},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(dir / "a.bmp", Bmp(c.width, c.height, c.bits, c.header, c.gap, c.rle8));
    TransferLog log;
    TBitmap source;
    source.LoadFromFile(dir / "a.bmp");
    WriteKvdFile(dir / "a.kvd", source);
    TBitmap decoded;
    ReadKvdFile(dir / "a.kvd", decoded);
    decoded.SaveToFile(dir / "b.bmp");
    const std::vector<TransferLog::Transfer> transfers = log.Take();
    std::set<uint64_t> positions[2];
    for (const auto& t : transfers) {
      if (t.n <= kAliasBytes * 2) continue;  // a header, a record: as fast anywhere
      positions[t.write].insert(t.position % kPageBytes);
      EXPECT_FALSE(t.write ? CopyAliases(t.position % kPageBytes, t.memory)
                           : CopyAliases(t.memory, t.position % kPageBytes))
          << (t.write ? "write of " : "read of ") << t.n << " bytes at " << t.position << " from offset " << t.memory
          << " in a page";
    }
    // Reads and writes at many places within a page were seen.
    EXPECT_GE(positions[0].size(), 2u);
    EXPECT_GE(positions[1].size(), 2u);
    TBitmap again;
    again.LoadFromFile(dir / "b.bmp");
    EXPECT_TRUE(test::SamePixels(source, again));
  }
}

// A picture of noise: its KVD file's blocks, each far larger than a grain
// (tuning::kWriteGrainBytes), are written on their own, and each write
// runs from the start of a grain of the file to the start of another (a
// page written in part is written at a fraction of the speed, and whole
// grains are kept in fewer pieces of memory), but at the file's two ends:
// the header, the first block (after the header) and the last bytes.
TEST(BufferPlacement, AKvdFileInBlocksIsWrittenInWholeGrains) {
  constexpr uint64_t grain = tuning::kWriteGrainBytes;
  test::TempDir dir;
  const int width = 1000;
  const int height = 400;
  test::MakeBmp(dir / "noise.bmp", width, height, test::Noise);
  TBitmap source;
  source.LoadFromFile(dir / "noise.bmp");
  TransferLog log;
  WriteKvdFile(dir / "noise.kvd", source);
  const std::vector<TransferLog::Transfer> transfers = log.Take();
  const uint64_t size = test::ReadFile(dir / "noise.kvd").size();
  ASSERT_GT(size, 16 * grain);
  uint64_t whole_grains = 0;
  uint64_t bytes = 0;
  for (const auto& t : transfers) {
    if (!t.write) continue;
    bytes += t.n;
    if (t.position == 0 && t.n == 12) continue;  // the header
    const bool starts_grain = t.position % grain == 0 || t.position == 12;
    const bool ends_grain = (t.position + t.n) % grain == 0 || t.position + t.n == size;
    EXPECT_TRUE(starts_grain && ends_grain) << "a write of " << t.n << " bytes at " << t.position;
    if (t.position % grain == 0 && (t.position + t.n) % grain == 0) whole_grains += t.n;
  }
  EXPECT_EQ(bytes, size);  // each byte once
  EXPECT_GE(whole_grains, size * 3 / 4);
  TBitmap again;
  ReadKvdFile(dir / "noise.kvd", again);
  EXPECT_TRUE(test::SamePixels(source, again));
}

}  // namespace
