// Folder listings, deleting files and folders, deletion at restart and the
// volume of a path, on Linux.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "platform/winapi/hive.h"
#include "platform/winapi/winapi.h"
#include "store_fixture.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using test::StoreTest;

// Every entry of a listing with its attributes.
std::map<std::string, DWORD> List(const std::string& folder) {
  // A failed expectation is recorded but does not end the function, which has to return a value;
  // on a bad handle the caller gets an empty map.
  std::map<std::string, DWORD> entries;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((folder + "/*").c_str(), &data);
  EXPECT_NE(find, INVALID_HANDLE_VALUE) << folder;
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    // The map would silently swallow a name listed twice, so this is checked before the entry is
    // stored.
    EXPECT_EQ(entries.count(data.cFileName), 0u) << data.cFileName;
    entries[data.cFileName] = data.dwFileAttributes;
  } while (FindNextFileA(find, &data));
  // The last error is read before FindClose, which could change it. It tells a listing that
  // reached its end from one that broke off.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(find));
  return entries;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty folder of its own.
// Path only composes a name and creates nothing.
class FolderTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ / name; }
  test::TempDir dir_;
};

// The link targets live in a second folder so that they do not appear in the listing themselves.
TEST_F(FolderTest, ListsEveryEntryWithItsAttributes) {
  test::TempDir outside;
  test::WriteFile(outside / "target", "t");
  test::WriteFile(Path("file"), "12345");
  test::WriteFile(Path("read-only"), "r");
  ASSERT_EQ(::chmod(Path("read-only").c_str(), 0444), 0);
  test::WriteFile(Path(".hidden"), "");
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("read-only folder").c_str(), 0555), 0);
  ASSERT_EQ(::symlink((outside / "target").c_str(), Path("link to file").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), Path("link to folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "missing").c_str(), Path("dangling link").c_str()), 0);

  // Attributes are compared exactly: FILE_ATTRIBUTE_NORMAL stands alone and gives way to any other
  // attribute, and a name starting with a dot is not marked in any special way.
  const std::map<std::string, DWORD> expected = {
      {".", FILE_ATTRIBUTE_DIRECTORY},
      {"..", FILE_ATTRIBUTE_DIRECTORY},
      {"file", FILE_ATTRIBUTE_NORMAL},
      {"read-only", FILE_ATTRIBUTE_READONLY},
      {".hidden", FILE_ATTRIBUTE_NORMAL},
      {"folder", FILE_ATTRIBUTE_DIRECTORY},
      {"read-only folder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY},
      // Links are reparse points, never folders, wherever they point.
      {"link to file", FILE_ATTRIBUTE_REPARSE_POINT},
      {"link to folder", FILE_ATTRIBUTE_REPARSE_POINT},
      {"dangling link", FILE_ATTRIBUTE_REPARSE_POINT},
  };
  EXPECT_EQ(List(dir_.path()), expected);

  // The helper keeps just the attributes, so a second pass looks at size and time.
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((dir_.path() + "/*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    if (std::string(data.cFileName) == "file") {
      EXPECT_EQ(data.nFileSizeLow, 5u);
      EXPECT_EQ(data.nFileSizeHigh, 0u);
      // The time counts units of 100 nanoseconds from 1601 in two 32-bit halves. The low half
      // overflows about every seven minutes, so a real modification time has a high half other
      // than 0.
      EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
    }
  } while (FindNextFileA(find, &data));
  FindClose(find);
}

// The inner listing runs from start to end while the outer one is halfway. If the position were
// shared instead of kept per handle, the outer listing would stop early or skip names.
TEST_F(FolderTest, ListingsOfNestedFoldersKeepTheirOwnPlace) {
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  for (const char* name : {"a", "b", "c"}) {
    test::WriteFile(Path(name), "");
    test::WriteFile(Path("sub/"s + name + "2"), "");
  }
  std::vector<std::string> outer, inner;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((dir_.path() + "/*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    outer.push_back(data.cFileName);
    // Two entries are already read and four are still to come, so the outer listing has a place to
    // lose.
    if (outer.size() == 2) {
      for (const auto& [name, attributes] : List(Path("sub"))) inner.push_back(name);
    }
  } while (FindNextFileA(find, &data));
  FindClose(find);
  // A folder gives its entries in no fixed order; the inner names need no sorting because they
  // come out of a map.
  std::sort(outer.begin(), outer.end());
  EXPECT_EQ(outer, (std::vector<std::string>{".", "..", "a", "b", "c", "sub"}));
  EXPECT_EQ(inner, (std::vector<std::string>{".", "..", "a2", "b2", "c2"}));
}

TEST_F(FolderTest, ListingFailuresSetTheLastError) {
  WIN32_FIND_DATAA data;
  const struct {
    std::string pattern;
    DWORD error;
  } cases[] = {
      {Path("missing") + "/*", ERROR_PATH_NOT_FOUND},
      {dir_.path() + "/*.txt", ERROR_INVALID_PARAMETER},
      {dir_.path(), ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Clearing the error first keeps a code left by the previous row from passing for this one.
    SetLastError(0);
    EXPECT_EQ(FindFirstFileA(c.pattern.c_str(), &data), INVALID_HANDLE_VALUE) << c.pattern;
    EXPECT_EQ(GetLastError(), c.error) << c.pattern;
  }
  test::WriteFile(Path("file"), "");
  EXPECT_EQ(FindFirstFileA((Path("file") + "/*").c_str(), &data), INVALID_HANDLE_VALUE);
}

// Linux lets a read-only file be unlinked when its folder is writable, so the refusal must come
// from a check of the mode. That check has to look at the link itself: following it would refuse
// "link to file", whose target is made read-only below.
TEST_F(FolderTest, DeleteFileRemovesFilesAndLinksButNotWhatTheyPointAt) {
  test::TempDir outside;
  test::WriteFile(outside / "target", "keep");
  test::WriteFile(Path("file"), "");
  test::WriteFile(Path("read-only"), "");
  ASSERT_EQ(::chmod(Path("read-only").c_str(), 0444), 0);
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((outside / "target").c_str(), Path("link to file").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), Path("link to folder").c_str()), 0);
  // A link to a file without write permission is still a link.
  ASSERT_EQ(::chmod((outside / "target").c_str(), 0444), 0);

  const struct {
    const char* name;
    bool deleted;
    DWORD error;
  } cases[] = {
      {"file", true, 0},
      {"link to file", true, 0},
      {"link to folder", true, 0},
      {"read-only", false, ERROR_ACCESS_DENIED},  // as on Windows
      {"folder", false, ERROR_ACCESS_DENIED},
      {"missing", false, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(DeleteFileA(Path(c.name).c_str()), c.deleted ? TRUE : FALSE) << c.name;
    // After the call a name is gone if it was deleted or was never there; "missing" is the second
    // case.
    EXPECT_EQ(test::Exists(Path(c.name)), !c.deleted && std::string(c.name) != "missing") << c.name;
    if (!c.deleted) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
  }
  // Both links led here, one to the file and one to its folder, so the target must have survived
  // the two deletions.
  EXPECT_EQ(test::ReadFile(outside / "target"), "keep");
  EXPECT_EQ(test::ListDir(outside.path()), std::vector<std::string>{"target"});
}

// A link to an empty folder is refused too, and the folder behind it must still be there for the
// last call to remove. The link then dangles but stays in the listing.
TEST_F(FolderTest, RemoveDirectoryRemovesOnlyEmptyFolders) {
  ASSERT_EQ(::mkdir(Path("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("full").c_str(), 0755), 0);
  test::WriteFile(Path("full/x"), "");
  ASSERT_EQ(::symlink(Path("empty").c_str(), Path("link").c_str()), 0);
  EXPECT_FALSE(RemoveDirectoryA(Path("full").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_FALSE(RemoveDirectoryA(Path("link").c_str()));
  EXPECT_FALSE(RemoveDirectoryA(Path("missing").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(RemoveDirectoryA(Path("empty").c_str()));
  EXPECT_EQ(test::ListDir(dir_.path()), (std::vector<std::string>{"full", "link"}));
}

TEST_F(FolderTest, TheVolumeOfAPathIsWhereItsFileSystemIsMounted) {
  char volume[4096];
  ASSERT_TRUE(GetVolumePathNameA("/", volume, sizeof volume));
  EXPECT_STREQ(volume, "/");

  // The paths cover a plain folder, a trailing slash, dots to be resolved, and an entry on another
  // file system.
  for (const std::string& path : {dir_.path(), dir_.path() + "/", dir_.path() + "/./x/..", std::string("/proc/self")}) {
    if (path.find("/x/") != std::string::npos) {
      // Resolving "x/.." needs a real folder x, so it is created just before that path is used.
      ASSERT_EQ(::mkdir(Path("x").c_str(), 0755), 0);
    }
    ASSERT_TRUE(GetVolumePathNameA(path.c_str(), volume, sizeof volume)) << path;
    std::string mount = volume;
    ASSERT_FALSE(mount.empty());
    EXPECT_EQ(mount.back(), '/');
    // The path must begin with the mount point less its final slash: "/proc/" is tested as "/proc"
    // against "/proc/self". The root is kept as "/", since cutting it would leave an empty string
    // that matches everything.
    EXPECT_EQ(path.rfind(mount == "/" ? "/" : mount.substr(0, mount.size() - 1), 0), 0u) << mount;
    // It is a mount point: on another device than its parent, or the root.
    struct stat here, parent;
    ASSERT_EQ(::stat(mount.c_str(), &here), 0);
    ASSERT_EQ(::stat((mount + "..").c_str(), &parent), 0);
    EXPECT_TRUE(mount == "/" || here.st_dev != parent.st_dev) << mount;
  }
  ASSERT_TRUE(GetVolumePathNameA("/proc/self", volume, sizeof volume));
  EXPECT_STREQ(volume, "/proc/");  // a file system of its own

  // Two bytes would hold "/" and its terminator, but "/proc/" needs seven, so the call must fail
  // rather than cut the answer short.
  char small[2];
  EXPECT_FALSE(GetVolumePathNameA("/proc", small, sizeof small));
  EXPECT_FALSE(GetVolumePathNameA(Path("missing").c_str(), volume, sizeof volume));
}

// Deletion at the next restart is recorded in the registry as Windows
// records it: "\??\" and the full path, then an empty new name.
TEST_F(StoreTest, MoveFileExAtRestartRecordsThePendingDeletion) {
  test::TempDir dir;
  test::WriteFile(dir / "locked", "");
  // A null new name together with the restart flag asks for deletion; nothing is moved now.
  ASSERT_TRUE(MoveFileExA((dir / "locked").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  {
    // A relative name is recorded with the current folder before it.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // The result is kept and checked after the folder is changed back, because a failing assertion
    // returns at once and would leave later tests in the wrong folder.
    BOOL scheduled = MoveFileExA("relative name", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(scheduled);
  }
  EXPECT_TRUE(test::Exists(dir / "locked"));  // only scheduled

  hive::Key root;
  ASSERT_TRUE(ParseHiveFile("HKEY_LOCAL_MACHINE", root));
  // The path is walked one key at a time, and the pointer is checked before each further step, so
  // a missing key fails the test instead of crashing it.
  const hive::Key* manager = root.FindSubkey("SYSTEM");
  for (const char* name : {"CurrentControlSet", "Control", "Session Manager"}) {
    ASSERT_NE(manager, nullptr) << name;
    manager = manager->FindSubkey(name);
  }
  ASSERT_NE(manager, nullptr);
  const hive::Value* pending = manager->FindValue("PendingFileRenameOperations");
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->type, REG_MULTI_SZ);
  // The second call must append to the first entry, not replace it. Each path is ended by a NUL
  // and followed by an empty name with its own NUL; the third NUL at the very end closes the list.
  // The s suffix keeps these NULs, which a plain literal would lose.
  EXPECT_EQ(pending->data, "\\??\\" + (dir / "locked") + "\0\0"s + "\\??\\" + (dir / "relative name") + "\0\0\0"s);
  EXPECT_NE(test::ReadFile(HiveFile("HKEY_LOCAL_MACHINE"))
                .find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager]\r\n"
                      "\"PendingFileRenameOperations\"=hex(7):5c,3f,3f,5c,2f,"),
            std::string::npos);
}

// The hive holds no more than its header and is read-only. The schedule cannot be recorded, so the
// call must report failure and leave the file byte for byte as it was.
TEST_F(StoreTest, MoveFileExAtRestartFailsWhenTheMachineHiveMayNotChange) {
  WriteHive("HKEY_LOCAL_MACHINE", "REGEDIT4\r\n\r\n");
  ASSERT_EQ(::chmod(HiveFile("HKEY_LOCAL_MACHINE").c_str(), 0444), 0);
  SetLastError(0);
  EXPECT_FALSE(MoveFileExA("/x", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(test::ReadFile(HiveFile("HKEY_LOCAL_MACHINE")), "REGEDIT4\r\n\r\n");
}

// Without the replace flag an existing target is an error and both files stay. The restart flag is
// accepted with a null new name, that is for deletion; a delayed move to "c" is refused.
TEST_F(FolderTest, MoveFileExMovesAtOnceWithoutTheRestartFlag) {
  test::WriteFile(Path("a"), "1");
  test::WriteFile(Path("b"), "2");
  EXPECT_FALSE(MoveFileExA(Path("a").c_str(), Path("b").c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_TRUE(MoveFileExA(Path("a").c_str(), Path("b").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(test::ReadFile(Path("b")), "1");
  EXPECT_FALSE(test::Exists(Path("a")));
  EXPECT_FALSE(MoveFileExA(Path("b").c_str(), Path("c").c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
