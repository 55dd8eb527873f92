// Making a folder with its parents, on real folders.
#include "platform/posix/folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Gives 0 when stat fails, which S_ISDIR rejects, so a missing folder fails the test.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(FoldersTest, MakesTheMissingFoldersParentsFirstWithTheMode) {
  test::TempDir dir;
  const std::string root = dir.path();
  // Fixes the umask so that the expected modes don't depend on the environment; it is
  // process-wide, hence the saved value put back at the end.
  const mode_t mask = ::umask(022);
  const struct {
    std::string path;
    mode_t mode;
    std::vector<std::string> made;
  } cases[] = {
      {root + "/a", 0700, {root + "/a"}},
      {root + "/a", 0700, {}},  // there already
      {root + "/a/b/c/d", 0777, {root + "/a/b", root + "/a/b/c", root + "/a/b/c/d"}},
      {root + "/e//f/", 0777, {root + "/e", root + "/e//f"}},
  };
  // The order matters: the cases share one root, so the second finds "/a" made by the first, and
  // the third lists only what lies below it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> made;
    EXPECT_EQ(MakeFolders(c.path, c.mode, &made), 0);
    EXPECT_EQ(made, c.made);
    EXPECT_TRUE(S_ISDIR(ModeOf(c.path)));
    // With the mask 022, a requested 0777 becomes 0755, while 0700 is unchanged.
    for (const std::string& folder : made) EXPECT_EQ(ModeOf(folder) & 0777, c.mode & ~022u) << folder;
  }
  ::umask(mask);
}

TEST(FoldersTest, FailuresKeepWhatWasMadeAndSayWhy) {
  test::TempDir dir;
  test::WriteFile(dir.path() + "/file", "x");
  std::vector<std::string> made;
  EXPECT_EQ(MakeFolders(dir.path() + "/file/sub", 0700, &made), ENOTDIR);
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(MakeFolders("", 0700, &made), ENOENT);
  EXPECT_EQ(MakeFolders("/", 0700, &made), 0);
  // An existing file of the name counts as there: its caller finds out.
  EXPECT_EQ(MakeFolders(dir.path() + "/file", 0700, nullptr), 0);
}

// On Linux, fsync on an O_PATH descriptor fails with EBADF; FlushFolder must still report 0 for
// it, as for the readable one.
TEST(FoldersTest, FlushingAFolderOpenedOnlyAsAPathIsNoFailure) {
  test::TempDir dir;
  const int listed = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int path_only = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(listed, 0);
  ASSERT_GE(path_only, 0);
  EXPECT_EQ(FlushFolder(listed), 0);
  EXPECT_EQ(FlushFolder(path_only), 0);
  ::close(listed);
  ::close(path_only);
}

}  // namespace
