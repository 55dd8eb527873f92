// Input files, and the read-ahead of their blocks.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/input_file.h"
#include "platform/winapi/winapi.h"
#include "test_support.h"

namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(InputFile, ReadsAcrossBufferRefillsAndSeeks) {
  TempDir dir;
  std::string data;
  // Stores the numbers 0 to 786438 one after another, a little over 3 MiB, so the four bytes at
  // offset 4k read back as k.
  for (int i = 0; i < (3 << 20) / 4 + 7; ++i) data.append(reinterpret_cast<const char*>(&i), 4);
  WriteFile(dir / "in", data);
  TInputFile in;
  ASSERT_EQ(0, in.Open(dir / "in"));
  EXPECT_EQ(data.size(), in.Size());
  std::string got(data.size(), '\0');
  size_t done = 0;
  // Read sizes go 5, 16, 49, 148 and on up to about a million, so reads end at odd places. Adding
  // 1 after the remainder keeps the step from becoming 0, which would stall the loop.
  for (size_t step = 5; done < data.size(); step = step * 3 % 1000003 + 1) {
    done += in.Read(got.data() + done, std::min(step, data.size() - done));
  }
  EXPECT_EQ(data, got);
  char c;
  EXPECT_EQ(0u, in.Read(&c, 1));
  in.Seek(4);
  int value = 0;
  ASSERT_EQ(4u, in.Read(&value, 4));
  EXPECT_EQ(1, value);
  in.Seek(data.size() - 4);
  ASSERT_EQ(4u, in.Read(&value, 4));
  EXPECT_EQ((3 << 20) / 4 + 6, value);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, in.Open(dir / "none"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, in.Open(dir.path()));
}

TEST(ReadAhead, GivesTheBlocksAskedForWhateverWasReadAhead) {
  TempDir dir;
  std::string data;
  // The i / 251 term shifts the pattern as it goes on, so a block taken from the wrong offset
  // shows.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7 + i / 251));
  WriteFile(dir / "in", data);
  TInputFile in;
  ASSERT_EQ(0, in.Open(dir / "in"));
  TReadAhead ahead(in, 4096);
  const struct {
    const char* name;
    uint64_t offset;
    size_t n;
    uint64_t next_offset;
    size_t next_n;
    size_t expected;
  } reads[] = {
      {"from the end, naming the block before", 95000, 4096, 90904, 4096, 4096},
      {"the block read ahead", 90904, 4096, 0, 0, 4096},
      {"nothing named: read now", 10, 100, 20000, 4096, 100},
      {"another than the one named", 50000, 4096, 99000, 4096, 4096},
      {"the end of the file", 99000, 4096, 103096, 4096, 1000},
      {"past the end", 103096, 4096, 0, 0, 0},
      {"more than a block", 0, 10000, 0, 0, 4096},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    const unsigned char* got = nullptr;
    int error = -1;
    ASSERT_EQ(r.expected, ahead.Read(r.offset, r.n, got, error, r.next_offset, r.next_n));
    EXPECT_EQ(0, error);
    // The offset is held to the size of the data, as substr throws for a start past the end; the
    // read at 103096 is such a case.
    EXPECT_EQ(data.substr(std::min(static_cast<size_t>(r.offset), data.size()), r.expected),
              std::string(reinterpret_cast<const char*>(got), r.expected));
  }
}

}  // namespace
