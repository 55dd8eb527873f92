// The home folder and the base folders, for every HOME and XDG_*_HOME a
// user may have: absolute, with trailing slashes, the root, empty,
// relative and unset.
#include "platform/posix/user_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets an environment variable for a test, and puts it back after it.
class ScopedVariable {
 public:
  // Copies the old value before changing it, as setenv may invalidate what getenv returned. The
  // name is kept as a pointer and must outlive the object; the tests pass literals.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  // A variable that was unset before is unset again, not left empty, because old_ then holds no
  // value.
  ~ScopedVariable() { Set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// The real user's home as the password database has it, without trailing
// slashes.
std::string DatabaseHome() {
  const passwd* user = ::getpwuid(::getuid());
  // No entry for the user, or one without a folder, gives an empty string. The result is copied
  // out at once, since getpwuid returns storage that a later call may overwrite.
  std::string home = user && user->pw_dir ? user->pw_dir : "";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

TEST(UserFoldersTest, HomeIsAnAbsoluteHomeElseThePasswordDatabase) {
  const std::string database = DatabaseHome();
  // Stops here when the database has no absolute home, because the fallback cases below would have
  // nothing sound to compare with.
  ASSERT_EQ(database.substr(0, 1), "/") << "the test needs a user with a home in the password database";
  const struct {
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"/home/ann", "/home/ann"},
      {"/home/ann/", "/home/ann"},
      {"/home/ann///", "/home/ann"},
      {"/", "/"},
      {"//", "/"},
      {"/home/a b/./c", "/home/a b/./c"},  // nothing else of the path changes
      {"", database},
      {"relative/home", database},
      {"~", database},
      {std::nullopt, database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home ? "HOME=\"" + *c.home + "\"" : "HOME unset");
    // Made anew in each pass, so HOME is back to its old value before the next case.
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(HomeFolder(), c.expected);
  }
}

// An absolute variable wins whatever HOME is, as the case with a relative HOME shows. An unset,
// empty or relative one gives way to the default below the home. A root folder must not lead to a
// double slash: "/" gives "/kvd".
TEST(UserFoldersTest, BaseFoldersAreAnAbsoluteVariableElseInTheHome) {
  const struct {
    std::optional<std::string> home;
    std::optional<std::string> xdg;  // the same value for all three variables
    std::string config, data, cache;
  } cases[] = {
      {"/home/ann", "/xdg", "/xdg/kvd", "/xdg/kvd", "/xdg/kvd"},
      {"/home/ann", "/xdg//", "/xdg/kvd", "/xdg/kvd", "/xdg/kvd"},
      {"/home/ann", "/", "/kvd", "/kvd", "/kvd"},
      {"relative", "/xdg", "/xdg/kvd", "/xdg/kvd", "/xdg/kvd"},
      {"/home/ann", std::nullopt, "/home/ann/.config/kvd", "/home/ann/.local/share/kvd", "/home/ann/.cache/kvd"},
      {"/home/ann", "", "/home/ann/.config/kvd", "/home/ann/.local/share/kvd", "/home/ann/.cache/kvd"},
      {"/home/ann", "relative/xdg", "/home/ann/.config/kvd", "/home/ann/.local/share/kvd", "/home/ann/.cache/kvd"},
      {"/home/ann/", "relative/xdg", "/home/ann/.config/kvd", "/home/ann/.local/share/kvd", "/home/ann/.cache/kvd"},
      {"/", std::nullopt, "/.config/kvd", "/.local/share/kvd", "/.cache/kvd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.home ? "HOME=\"" + *c.home + "\"" : "HOME unset") + ", " +
                 (c.xdg ? "XDG_*_HOME=\"" + *c.xdg + "\"" : "XDG_*_HOME unset"));
    // With one value in all three variables, this test cannot tell them apart; the next test does
    // that.
    ScopedVariable home("HOME", c.home);
    ScopedVariable config("XDG_CONFIG_HOME", c.xdg);
    ScopedVariable data("XDG_DATA_HOME", c.xdg);
    ScopedVariable cache("XDG_CACHE_HOME", c.xdg);
    EXPECT_EQ(ConfigFolder("kvd"), c.config);
    EXPECT_EQ(DataFolder("kvd"), c.data);
    EXPECT_EQ(CacheFolder("kvd"), c.cache);
  }
}

// The variables differ here, so a function that read a neighbour's would return the wrong folder.
// The cache variable is unset to show that its default does not depend on the other two.
TEST(UserFoldersTest, EachBaseFolderReadsItsOwnVariable) {
  ScopedVariable home("HOME", "/home/ann");
  ScopedVariable config("XDG_CONFIG_HOME", "/c");
  ScopedVariable data("XDG_DATA_HOME", "/d");
  ScopedVariable cache("XDG_CACHE_HOME", std::nullopt);
  // Called without a name, the functions return the base folder itself.
  EXPECT_EQ(ConfigFolder(), "/c");
  EXPECT_EQ(DataFolder(), "/d");
  EXPECT_EQ(CacheFolder(), "/home/ann/.cache");
  // A name with a slash in it is appended as a path of several folders.
  EXPECT_EQ(ConfigFolder("kvd/registry"), "/c/kvd/registry");
}

TEST(UserFoldersTest, AnEmptyOrRelativeHomeFallsBackInTheBaseFoldersToo) {
  ScopedVariable home("HOME", "");
  ScopedVariable config("XDG_CONFIG_HOME", "relative");
  const std::string database = DatabaseHome();
  // A database home of "/" is left out of the sum, so that "/.config/kvd" is expected and not
  // "//.config/kvd".
  EXPECT_EQ(ConfigFolder("kvd"), (database == "/" ? "" : database) + "/.config/kvd");
}

}  // namespace
