// The setup program killed half-way through its work: the registry store
// it was changing still parses, and every hive holds a state on the way from
// the old to the new one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "platform/winapi/hive.h"
#include "test_support.h"

namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kConverter = std::string(KVD_BIN_DIR) + "/KVD";

using test::kHives;

using Hives = std::map<std::string, std::unique_ptr<hive::Key>>;

// The hives in a store folder, parsed. A hive without a file is left out; a
// hive that does not parse fails the test.
Hives ReadStore(const std::string& folder) {
  Hives store;
  for (const char* name : kHives) {
    const std::string file = folder + "/" + name + ".reg";
    if (!test::Exists(file)) continue;
    auto root = std::make_unique<hive::Key>();
    EXPECT_TRUE(hive::ParseHive(ReadFile(file), name, *root)) << name << " does not parse";
    store[name] = std::move(root);
  }
  return store;
}

// Every key of `part` is in `whole`, and every value in it equals the
// value of that name in `whole`. With `in_order`, each key's values are the
// first ones of the same key in `whole`, in order: values are set one after
// the other, so a state between two changes holds a prefix of them.
void ExpectPartOf(const hive::Key& part, const hive::Key& whole, const std::string& path, bool in_order) {
  for (size_t i = 0; i < part.values().size(); ++i) {
    const hive::Value& value = part.values()[i];
    const hive::Value* expected = whole.FindValue(value.name);
    if (!expected) {
      ADD_FAILURE() << path << " holds a value \"" << value.name << "\" that neither state has";
      continue;
    }
    EXPECT_EQ(expected->type, value.type) << path << " \"" << value.name << "\"";
    EXPECT_EQ(expected->data, value.data) << path << " \"" << value.name << "\"";
    if (in_order && i < whole.values().size()) {
      EXPECT_EQ(whole.values()[i].name, value.name) << path << ": values out of order";
    }
  }
  for (const auto& [name, key] : part.subkeys()) {
    const hive::Key* expected = whole.FindSubkey(name);
    if (!expected) {
      ADD_FAILURE() << path << "\\" << name << " is a key that neither state has";
      continue;
    }
    ExpectPartOf(*key, *expected, path + "\\" + name, in_order);
  }
}

class SetupKilled : public testing::Test {
 protected:
  std::string StoreFolder() const { return dir_ / "config/kvd/registry"; }

  // The converter and the setup program in a folder of their own.
  void Place() {
    ::mkdir((dir_ / "app").c_str(), 0755);
    test::CopyFile(kConverter, dir_ / "app/KVD");
    test::CopyFile(std::string(SETUP_BIN_DIR) + "/setup", dir_ / "app/setup");
  }
  // Places the programs again unless both are there: an uninstall killed
  // while it removes the program's files may leave setup without the
  // converter, and setup without the converter beside it does nothing.
  void PlaceUnlessThere() {
    if (!test::Exists(dir_ / "app/setup") || !test::Exists(dir_ / "app/KVD")) Place();
  }

  // A store with a BMP class, so that the BMP verb is written too.
  void SeedStore() {
    std::filesystem::remove_all(dir_ / "config");
    std::filesystem::create_directories(StoreFolder());
    WriteFile(StoreFolder() + "/HKEY_CLASSES_ROOT.reg",
              "REGEDIT4\r\n\r\n[HKEY_CLASSES_ROOT\\.bmp]\r\n@=\"Paint.Picture\"\r\n\r\n"
              "[HKEY_CLASSES_ROOT\\Paint.Picture]\r\n@=\"Bitmap Image\"\r\n\r\n");
  }

  // Copies the hive files of one store folder into another, emptied first.
  static void CopyStore(const std::string& from, const std::string& to) {
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to);
    for (const std::string& name : test::ListDir(from)) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".reg") == 0 && name[0] != '.') {
        test::CopyFile(from + "/" + name, to + "/" + name);
      }
    }
  }

  // The desktop's database tools, which setup runs after its files, are
  // stood in for by ones that end at once, so that the kills still spread
  // over setup's own work.
  test::RunOptions Options() const {
    if (!test::Exists(dir_ / "tools/update-mime-database")) {
      ::mkdir((dir_ / "tools").c_str(), 0755);
      test::WriteScript(dir_ / "tools/update-mime-database", "exit 0\n");
      test::WriteScript(dir_ / "tools/update-desktop-database", "exit 0\n");
    }
    test::RunOptions options;
    options.env = {"XDG_CONFIG_HOME=" + dir_ / "config", "XDG_DATA_HOME=" + dir_ / "data"};
    options.prepend_path = {dir_ / "tools"};
    return options;
  }

  // Runs setup with `args` (answering the uninstall question) and kills it
  // `delay` microseconds after it started (or after the answer). True when
  // it was killed before it ended; sets `elapsed` to how long it ran.
  bool RunAndKill(const std::vector<std::string>& args, long delay, long& elapsed) {
    test::Child child(dir_ / "app/setup", args, Options());
    if (!args.empty() && !child.Answer("[YES/no] ", "y\n")) {
      ADD_FAILURE() << "no question";
      return false;
    }
    const auto start = std::chrono::steady_clock::now();
    auto since = [&] {
      return static_cast<long>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    };
    while (child.running()) {
      if (delay >= 0 && since() >= delay) {
        child.Kill();
        elapsed = since();
        return true;
      }
      ::usleep(200);
    }
    elapsed = since();
    EXPECT_EQ(0, child.Wait());
    return false;
  }

  // The stray files of the store: anything but the hives and their locks,
  // which a killed change may leave (one temporary file each at most, which
  // the next change removes).
  void ExpectAtMostOneTemporaryEach() {
    std::map<std::string, int> temporaries;
    for (const std::string& name : test::ListDir(StoreFolder())) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".reg") == 0 && name[0] != '.') continue;
      if (name.size() > 9 && name.compare(name.size() - 9, 9, ".reg.lock") == 0) continue;
      bool known = false;
      for (const char* hive : kHives) {
        if (name.find(hive) != std::string::npos) {
          ++temporaries[hive];
          known = true;
        }
      }
      EXPECT_TRUE(known) << "a stray file in the store: " << name;
    }
    for (const auto& [hive, count] : temporaries) EXPECT_LE(count, 1) << hive;
  }

  TempDir dir_;
};

// Setup is killed at points spread over an install, and over an uninstall
// (after its question is answered): every hive still parses and holds a
// state on the way from the old to the new one, never a torn value.
TEST_F(SetupKilled, EveryHiveParsesAndHoldsTheOldOrTheNewState) {
  Place();
  SeedStore();
  Hives before_install = ReadStore(StoreFolder());
  // How long a whole run takes: the shortest of three, so that the kills
  // below land before the end even where the first run was slowed down.
  long install_time = 0;
  for (int run = 0; run < 3; ++run) {
    SeedStore();
    long elapsed = 0;
    ASSERT_FALSE(RunAndKill({}, -1, elapsed));
    install_time = run == 0 ? elapsed : std::min(install_time, elapsed);
  }
  Hives installed = ReadStore(StoreFolder());
  ASSERT_EQ(2u, installed.size()) << "install wrote HKEY_CLASSES_ROOT and HKEY_LOCAL_MACHINE";
  const std::string installed_copy = dir_ / "installed";
  CopyStore(StoreFolder(), installed_copy);

  long uninstall_time = 0;
  for (int run = 0; run < 3; ++run) {
    PlaceUnlessThere();
    CopyStore(installed_copy, StoreFolder());
    long elapsed = 0;
    ASSERT_FALSE(RunAndKill({"/u"}, -1, elapsed));
    uninstall_time = run == 0 ? elapsed : std::min(uninstall_time, elapsed);
    ASSERT_FALSE(test::Exists(dir_ / "app")) << "the uninstall removes the program's folder";
  }
  Hives uninstalled = ReadStore(StoreFolder());

  int killed = 0;
  for (int step = 0; step < 8; ++step) {
    const double fraction = (step + 0.5) / 8;
    {
      SCOPED_TRACE("install killed at " + std::to_string(fraction));
      // An uninstall removes the program's folder.
      PlaceUnlessThere();
      SeedStore();
      long elapsed = 0;
      killed += RunAndKill({}, static_cast<long>(fraction * static_cast<double>(install_time)), elapsed);
      Hives now = ReadStore(StoreFolder());
      for (const auto& [name, root] : now) {
        ASSERT_TRUE(installed.count(name)) << name;
        ExpectPartOf(*root, *installed.at(name), name, name != std::string("HKEY_CLASSES_ROOT"));
        // What was there before is still there.
        if (before_install.contains(name)) ExpectPartOf(*before_install.at(name), *root, name, false);
      }
      ExpectAtMostOneTemporaryEach();
    }
    {
      SCOPED_TRACE("uninstall killed at " + std::to_string(fraction));
      PlaceUnlessThere();
      CopyStore(installed_copy, StoreFolder());
      long elapsed = 0;
      killed += RunAndKill({"/u"}, static_cast<long>(fraction * static_cast<double>(uninstall_time)), elapsed);
      Hives now = ReadStore(StoreFolder());
      for (const auto& [name, root] : now) {
        ASSERT_TRUE(installed.count(name)) << name;
        ExpectPartOf(*root, *installed.at(name), name, false);
        if (uninstalled.contains(name)) ExpectPartOf(*uninstalled.at(name), *root, name, false);
      }
      ExpectAtMostOneTemporaryEach();
    }
  }
  EXPECT_GE(killed, 8) << "most runs must be killed before they end";
}

}  // namespace
