// On Linux the gdk-pixbuf loader draws KVD thumbnails: setup, even with the
// Windows thumbnail handler DLLs lying beside it, writes none of the
// handler's registry entries (its class, the handler under .kvd, the file
// type marked as a picture), and its uninstall leaves the DLLs, which are
// no files of the Linux programs, where they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/thumbnail_handler.h"
#include "platform/winapi/hive.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(SetupThumbnailHandler, LinuxRegistersNoneOfTheHandlersEntries) {
  test::TempDir root;
  const std::string app = root / "app";
  fs::create_directories(app);
  test::CopyFile(KVD_BIN_DIR "/KVD", app + "/KVD");
  test::CopyFile(SETUP_BIN_DIR "/setup", app + "/setup");
  for (const char* dll : {"KVDThumbnail32.dll", "KVDThumbnail64.dll"}) test::WriteFile(app + "/" + dll, "MZ");
  test::RunOptions options;
  options.env = {"XDG_CONFIG_HOME=" + root / "config", "XDG_DATA_HOME=" + root / "data",
                 "XDG_CACHE_HOME=" + root / "cache"};
  options.cwd = root.path();
  auto installed = test::Run(app + "/setup", {}, options);
  ASSERT_EQ(0, installed.exit_code) << installed.error;

  hive::Key classes;
  ASSERT_TRUE(hive::ParseHive(test::ReadFile(root / "config/kvd/registry/HKEY_CLASSES_ROOT.reg"), "HKEY_CLASSES_ROOT",
                              classes));
  const hive::Key* kvd = classes.FindSubkey(".kvd");
  ASSERT_NE(nullptr, kvd) << "the file type is registered";
  EXPECT_EQ(nullptr, kvd->FindSubkey("ShellEx"));
  for (const hive::Value& value : kvd->values()) {
    EXPECT_TRUE(value.name.empty()) << "a value " << value.name << " on .kvd";
  }
  EXPECT_EQ(nullptr, classes.FindSubkey("CLSID"));
  EXPECT_EQ(nullptr, classes.FindSubkey("Wow6432Node"));
  EXPECT_TRUE(ThumbnailHandlers().empty());

  auto removed = test::RunWithTerminal(app + "/setup", {"/u"}, {"y\n"}, "[YES/no] ", options);
  ASSERT_EQ(0, removed.exit_code) << removed.error;
  EXPECT_FALSE(test::Exists(app + "/KVD"));
  EXPECT_EQ((std::vector<std::string>{"KVDThumbnail32.dll", "KVDThumbnail64.dll"}), test::ListDir(app));
}

}  // namespace
