// Output files: a target replaced only when its new file is complete.
#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/output_file.h"
#include "platform/winapi/winapi.h"
#include "test_support.h"

namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Appends the bytes through the file's buffer, as the writers do.
bool Append(TOutputFile& out, const void* data, size_t n) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const size_t take = std::min(n, TOutputFile::kBlockSize);
    unsigned char* at = out.Room(take);
    if (!at) return false;
    std::memcpy(at, in, take);
    out.Take(take);
    in += take;
    n -= take;
  }
  return true;
}

TEST(OutputFile, IsInvisibleUntilCommitted) {
  // The temporary file has no name at all, or (where the file system cannot
  // do that, forced here) a hidden one beside the target.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
    if (named) ::setenv("KVD_TEST_NAMED_TEMPORARY", "1", 1);
    TempDir dir;
    std::string target = dir / "t.bin";
    {
      TOutputFile out;
      ASSERT_EQ(0, out.Create(target));
      ASSERT_TRUE(Append(out, "abc", 3));
      EXPECT_FALSE(test::Exists(target));
      EXPECT_EQ(named ? 1u : 0u, test::ListDir(dir.path()).size());
    }
    EXPECT_TRUE(test::ListDir(dir.path()).empty()) << "an abandoned file leaves nothing";

    for (bool earlier : {true, false}) {
      if (earlier) WriteFile(target, "old");
      TOutputFile out;
      ASSERT_EQ(0, out.Create(target));
      std::string big(3 << 20, 'x');  // more than the buffer holds
      ASSERT_TRUE(Append(out, big.data(), big.size()));
      EXPECT_EQ(earlier ? "old" : "", test::Exists(target) ? ReadFile(target) : "");
      ASSERT_EQ(0, out.Commit());
      EXPECT_EQ(big, ReadFile(target));
      EXPECT_EQ(std::vector<std::string>{"t.bin"}, test::ListDir(dir.path()));
      ::unlink(target.c_str());
    }
    ::unsetenv("KVD_TEST_NAMED_TEMPORARY");
  }
}

TEST(OutputFile, RefusesReadOnlyTargetsAndFolders) {
  TempDir dir;
  WriteFile(dir / "ro", "keep");
  ::chmod((dir / "ro").c_str(), 0444);
  TOutputFile out;
  EXPECT_EQ(ERROR_ACCESS_DENIED, out.Create(dir / "ro"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, out.Create(dir.path()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, out.Create(dir / "missing/x"));
  EXPECT_EQ("keep", ReadFile(dir / "ro"));
  EXPECT_EQ(std::vector<std::string>{"ro"}, test::ListDir(dir.path()));
}

}  // namespace
