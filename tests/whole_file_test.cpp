// Small files read and written whole, on real files.
#include "platform/posix/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <cerrno>
#include <string>

#include "test_support.h"

namespace {

// The size limit is inclusive: 100000 bytes pass with a limit of 100000 and give EFBIG with 99999,
// and an empty file passes with a limit of 0.
TEST(WholeFileTest, ReadsARegularFileAndNamesWhatItIsNot) {
  test::TempDir dir;
  const std::string file = dir.path() + "/file";
  const std::string big(100000, 'k');
  test::WriteFile(file, big);
  ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  test::WriteFile(dir.path() + "/empty", "");
  const struct {
    std::string path;
    TLinks links;
    size_t max_size;
    int err;
    std::string text;
  } cases[] = {
      {file, TLinks::kFollow, SIZE_MAX, 0, big},
      {file, TLinks::kRefuse, big.size(), 0, big},
      {file, TLinks::kFollow, big.size() - 1, EFBIG, ""},
      {dir.path() + "/empty", TLinks::kFollow, 0, 0, ""},
      {dir.path() + "/link", TLinks::kFollow, SIZE_MAX, 0, big},
      {dir.path() + "/link", TLinks::kRefuse, SIZE_MAX, ELOOP, ""},
      {dir.path() + "/fifo", TLinks::kFollow, SIZE_MAX, EINVAL, ""},  // never waits for a writer
      {dir.path(), TLinks::kFollow, SIZE_MAX, EINVAL, ""},
      {dir.path() + "/missing", TLinks::kFollow, SIZE_MAX, ENOENT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts out filled, so the test shows that a success replaces the old text and a failure
    // clears it.
    std::string text = "left over";
    EXPECT_EQ(ReadWholeFile(c.path, text, c.links, c.max_size), c.err);
    EXPECT_EQ(text, c.text);
  }
}

TEST(WholeFileTest, WritesANewFileOrReplacesOneWithTheModeAndNothingBeside) {
  test::TempDir dir;
  const std::string file = dir.path() + "/file";
  // The mask belongs to the whole process, so it is put back as soon as both writes are done.
  const mode_t mask = ::umask(077);
  EXPECT_EQ(WriteWholeFile(file, "first", 0644, ".tmp-"), 0);
  EXPECT_EQ(test::ReadFile(file), "first");
  EXPECT_EQ(WriteWholeFile(file, "second, longer", 0600, ".tmp-"), 0);
  ::umask(mask);
  EXPECT_EQ(test::ReadFile(file), "second, longer");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // exactly the mode asked for
  // ListDir returns dot files as well, so a leftover ".tmp-" file would show up here.
  EXPECT_EQ(test::ListDir(dir.path()), std::vector<std::string>{"file"});
}

// The target lies in a folder of its own, so the listing shows both that it survived and that no
// temporary file was left beside it.
TEST(WholeFileTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  test::TempDir dir;
  const std::string folder = dir.path() + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // A folder of that name cannot be replaced by a file.
  ASSERT_EQ(::mkdir((folder + "/target").c_str(), 0700), 0);
  EXPECT_EQ(WriteWholeFile(folder + "/target", "text", 0600, ".tmp-"), EISDIR);
  EXPECT_EQ(test::ListDir(folder), std::vector<std::string>{"target"});
  // The parent folder is not created on the way: its absence comes back as ENOENT.
  EXPECT_EQ(WriteWholeFile(dir.path() + "/missing/file", "text", 0600, ".tmp-"), ENOENT);
}

}  // namespace
