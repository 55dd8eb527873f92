// The setup program as a user runs it: copies of the built setup and
// converter in a temporary folder, a registry store of their own
// (XDG_CONFIG_HOME), the uninstall question answered on a terminal, and
// what they leave on disk and in the store's hive files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/forms.h"
#include "platform/winapi/hive.h"
#include "platform/winapi/winapi.h"
#include "setup_cases.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::kBmpVerbKey;
using test::kHives;
using test::kShellFoldersKey;
using test::kUninstallKey;

const std::string kPrompt = "[YES/no] ";
const std::string& kQuestion = test::kUninstallQuestion;

// A value as the store holds it.
struct Value {
  std::string name;
  DWORD type;
  std::string data;
  bool operator==(const Value& other) const {
    return std::tie(name, type, data) == std::tie(other.name, other.type, other.data);
  }
};

std::ostream& operator<<(std::ostream& out, const Value& v) {
  return out << "{\"" << v.name << "\", type " << v.type << ", \"" << v.data << "\"}";
}

Value Sz(const std::string& name, const std::string& text) { return {name, REG_SZ, text + '\0'}; }
Value Dword(const std::string& name, uint32_t n) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return {name, REG_DWORD, data};
}

// A value of the install's layout as the store holds it.
Value Stored(const test::LayoutValue& value) {
  if (value.type == REG_DWORD) return Dword(value.name, static_cast<uint32_t>(std::stoul(value.text)));
  return {value.name, value.type, value.text + '\0'};
}

// The programs in `folder` as the layout names them; BMP files of the class
// "Paint.Picture".
test::InstallPlace PlaceIn(const std::string& folder) {
  return {folder, folder + "/", "KVD", "setup", "Paint.Picture"};
}

// Every key of the store as "<hive>\<path>", with its values in order.
using Layout = std::map<std::string, std::vector<Value>>;

void Flatten(const hive::Key& key, const std::string& path, Layout& out) {
  std::vector<Value>& values = out[path];
  for (const hive::Value& v : key.values()) values.push_back({v.name, v.type, v.data});
  for (const auto& [name, sub] : key.subkeys()) Flatten(*sub, path + "\\" + name, out);
}

// The failure report on standard error, and exit code 1.
void ExpectFailureReport(const test::RunResult& result, const std::string& message) {
  EXPECT_EQ(test::ExpectFailure(result, "ERegistryException", "setup"), message + ".");
}

// A string value's text, without its closing NUL.
std::string Text(const Value& value) { return value.data.substr(0, value.data.find('\0')); }

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = root_ / "config";
    fs::create_directories(config_);
    // Changes made by the test itself (as other programs would make them)
    // go to the same store.
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }

  // Copies of the built programs in `folder`, made with its parents.
  // Returns the setup program's path.
  static std::string Place(const std::string& folder, bool with_converter = true) {
    fs::create_directories(folder);
    if (with_converter) test::CopyFile(KVD_BIN_DIR "/KVD", folder + "/KVD");
    test::CopyFile(SETUP_BIN_DIR "/setup", folder + "/setup");
    return folder + "/setup";
  }

  test::RunOptions Options(const std::string& cwd = "") const {
    test::RunOptions options;
    // The user's desktop files (XDG_DATA_HOME) and pictures (XDG_CACHE_HOME)
    // go to the test's folder too.
    options.env = {"XDG_CONFIG_HOME=" + config_, "XDG_DATA_HOME=" + root_ / "data",
                   "XDG_CACHE_HOME=" + root_ / "cache"};
    options.cwd = cwd.empty() ? root_.path() : cwd;
    return options;
  }

  // Installs: no question is asked, so no terminal is needed.
  test::RunResult Install(const std::string& setup, const std::vector<std::string>& args = {},
                          const std::string& cwd = "") {
    return test::Run(setup, args, Options(cwd));
  }

  // Runs "setup /u", answering the question.
  test::RunResult Uninstall(const std::string& setup, const std::string& answer) {
    return test::RunWithTerminal(setup, {"/u"}, {answer}, kPrompt, Options());
  }

  std::string StoreFolder() const { return config_ + "/kvd/registry"; }

  std::map<std::string, std::string> StoreSnapshot() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : test::ListDir(StoreFolder())) {
      files[name] = test::ReadFile(StoreFolder() + "/" + name);
    }
    return files;
  }

  void WriteHive(const std::string& hive, const std::string& text) {
    fs::create_directories(StoreFolder());
    test::WriteFile(StoreFolder() + "/" + hive + ".reg", text);
  }

  // The parts of an install in the store, each with all its keys and
  // values as written, and none of the other parts.
  void ExpectParts(unsigned parts, const test::InstallPlace& place) const {
    const Layout layout = StoreLayout();
    for (const test::LayoutKey& key : test::InstallLayout(place)) {
      const std::string path = std::string(key.hive) + "\\" + key.key;
      auto it = layout.find(path);
      if (!(parts & key.part)) {
        EXPECT_TRUE(it == layout.end()) << path << " is there";
        continue;
      }
      if (it == layout.end()) {
        ADD_FAILURE() << "missing key " << path;
        continue;
      }
      std::vector<Value> values;
      for (const test::LayoutValue& value : key.values) values.push_back(Stored(value));
      EXPECT_EQ(it->second, values) << path;
    }
  }

  // Every key of every hive that exists.
  Layout StoreLayout() const {
    Layout layout;
    for (const char* name : kHives) {
      std::string file = StoreFolder() + "/" + name + ".reg";
      if (!test::Exists(file)) continue;
      hive::Key root;
      EXPECT_TRUE(hive::ParseHive(test::ReadFile(file), name, root)) << name;
      Flatten(root, name, layout);
    }
    return layout;
  }

  bool HasKey(const std::string& path) const { return StoreLayout().contains(path); }

  // Sets the user's Start-menu programs folder.
  static void SetProgramsFolder(const std::string& folder) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kShellFoldersKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Programs", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>(folder.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  static void SetValue(HKEY root, const std::string& path, const Value& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, value.name.c_str(), 0, value.type, reinterpret_cast<const BYTE*>(value.data.data()),
                             static_cast<DWORD>(value.data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Sets the value of a case to a number, a type setup does not expect there.
  static void SetWrongType(const test::WrongTypeCase& c) {
    HKEY root = std::string(c.hive) == "HKEY_CLASSES_ROOT" ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
    SetValue(root, c.key, Dword(c.value, 1));
  }

  test::TempDir root_;
  std::string config_;
};

// The BMP file type as a system has it before the install.
const char kBmpFileType[] =
    "REGEDIT4\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\.bmp]\r\n@=\"Paint.Picture\"\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\Paint.Picture]\r\n@=\"Bitmap Image\"\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\Paint.Picture\\Shell\\open\\command]\r\n@=\"viewer \\\"%1\\\"\"\r\n\r\n";

// ====================================================================== install

TEST_F(SetupTest, InstallWritesTheWholeLayout) {
  WriteHive("HKEY_CLASSES_ROOT", kBmpFileType);
  const std::string folder = root_ / "apps/kvd";
  const std::string setup = Place(folder);
  const std::string dir = folder + "/";

  const test::RunResult result = Install(setup);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.error, "");

  // Every key with its values, in the order written; keys that only lead
  // to others have none.
  const std::string classes = "HKEY_CLASSES_ROOT\\";
  struct Row {
    std::string key;
    std::vector<Value> values;
  };
  std::vector<Row> rows;
  for (const test::LayoutKey& key : test::InstallLayout(PlaceIn(folder))) {
    Row row{std::string(key.hive) + "\\" + key.key, {}};
    for (const test::LayoutValue& value : key.values) row.values.push_back(Stored(value));
    rows.push_back(row);
  }
  // The BMP file type as it was.
  rows.push_back({classes + ".bmp", {Sz("", "Paint.Picture")}});
  rows.push_back({classes + "Paint.Picture", {Sz("", "Bitmap Image")}});
  rows.push_back({classes + "Paint.Picture\\Shell\\open\\command", {Sz("", "viewer \"%1\"")}});
  Layout expected;
  for (const auto& row : rows) {
    expected[row.key] = row.values;
    for (size_t at = row.key.find('\\'); at != std::string::npos; at = row.key.find('\\', at + 1)) {
      expected.emplace(row.key.substr(0, at), std::vector<Value>{});
    }
  }
  expected.emplace("HKEY_CLASSES_ROOT", std::vector<Value>{});
  expected.emplace("HKEY_LOCAL_MACHINE", std::vector<Value>{});
  const Layout actual = StoreLayout();
  for (const auto& [key, values] : expected) {
    auto it = actual.find(key);
    if (it == actual.end()) {
      ADD_FAILURE() << "missing key " << key;
      continue;
    }
    EXPECT_EQ(it->second, values) << key;
  }
  for (const auto& entry : actual) EXPECT_EQ(expected.count(entry.first), 1u) << "unexpected key " << entry.first;
  EXPECT_FALSE(test::Exists(StoreFolder() + "/HKEY_CURRENT_USER.reg"));

  // The hive files are REGEDIT4 text as regedit imports it.
  const std::string text = test::ReadFile(StoreFolder() + "/HKEY_LOCAL_MACHINE.reg");
  EXPECT_EQ(text.rfind("REGEDIT4\r\n\r\n", 0), 0u);
  for (const std::string& line :
       {"[HKEY_LOCAL_MACHINE\\" + kUninstallKey + "]\r\n\"DisplayIcon\"=\"" + dir + "KVD,0\"\r\n",
        "\"NoModify\"=dword:00000001\r\n"s, "\"UninstallString\"=hex(2):22,"s}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(test::ReadFile(StoreFolder() + "/HKEY_CLASSES_ROOT.reg")
                .find("[HKEY_CLASSES_ROOT\\T.kvd.file\\Shell\\Conv\\Command]\r\n@=\"\\\"" + dir +
                      "KVD\\\" \\\"%1\\\" /rb\"\r\n"),
            std::string::npos);
}

// The registered commands, split as a Windows command line is, start the
// programs in a folder whose path holds spaces with the right arguments.
TEST_F(SetupTest, AnInstallFolderWithSpacesGivesCommandsThatStartThePrograms) {
  WriteHive("HKEY_CLASSES_ROOT", kBmpFileType);
  const std::string folder = root_ / "Program Files/KVD Rovurodir";
  const std::string setup = Place(folder);
  ASSERT_EQ(Install(setup).exit_code, 0);
  const Layout layout = StoreLayout();
  const std::string converter = folder + "/KVD";

  const struct {
    std::string key;
    std::vector<std::string> arguments;
  } commands[] = {
      {"HKEY_CLASSES_ROOT\\T.kvd.file\\Shell\\Open\\Command", {converter, "%1"}},
      {"HKEY_CLASSES_ROOT\\T.kvd.file\\Shell\\Conv\\Command", {converter, "%1", "/rb"}},
      {"HKEY_CLASSES_ROOT\\Paint.Picture\\Shell\\KVD\\Command", {converter, "%1", "/br"}},
      {"HKEY_CLASSES_ROOT\\" + kBmpVerbKey + "\\command", {converter, "%1", "/br"}},
      {"HKEY_LOCAL_MACHINE\\" + kUninstallKey, {setup, "/u"}},
  };
  for (const auto& c : commands) {
    ASSERT_EQ(layout.count(c.key), 1u) << c.key;
    const std::vector<Value>& values = layout.at(c.key);
    // The (default) value, or UninstallString.
    EXPECT_EQ(SplitCommandLine(Text(values.back())), c.arguments) << c.key;
  }

  // The uninstall command, run as registered, uninstalls.
  std::vector<std::string> uninstall = SplitCommandLine(Text(layout.at("HKEY_LOCAL_MACHINE\\" + kUninstallKey).back()));
  ASSERT_EQ(uninstall.size(), 2u);
  test::RunResult result =
      test::RunWithTerminal(uninstall[0], {uninstall.begin() + 1, uninstall.end()}, {"y\n"}, kPrompt, Options());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(test::CountOf(result.output, kQuestion), 1);
  EXPECT_FALSE(HasKey("HKEY_LOCAL_MACHINE\\" + kUninstallKey));
  EXPECT_FALSE(test::Exists(folder));
}

TEST_F(SetupTest, AnyFirstArgumentOtherThanLowerCaseUInstalls) {
  const std::string setup = Place(root_ / "apps/kvd");
  ASSERT_EQ(Install(setup).exit_code, 0);
  const auto installed = StoreSnapshot();
  std::vector<std::vector<std::string>> arguments = test::kInstallArguments;
  arguments.push_back({"", "/u"});  // an empty first argument
  for (const std::vector<std::string>& args : arguments) {
    SCOPED_TRACE(testing::PrintToString(args));
    fs::remove_all(StoreFolder());
    test::RunResult result = Install(setup, args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output + result.error, "");
    EXPECT_EQ(StoreSnapshot(), installed);
  }
}

// Without the converter's file beside it, setup does nothing in either mode.
TEST_F(SetupTest, WithoutTheConverterBesideItNothingHappens) {
  const struct {
    const char* what;
    std::function<void(const std::string& folder)> prepare;
  } cases[] = {
      {"no converter", [](const std::string&) {}},
      {"a folder named KVD", [](const std::string& folder) { fs::create_directory(folder + "/KVD"); }},
      {"a converter in other case", [](const std::string& folder) { test::WriteFile(folder + "/kvd", ""); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = root_ / ("apps/" + std::to_string(n++));
    const std::string setup = Place(folder, false);
    c.prepare(folder);
    const auto disk = test::Snapshot(folder);
    test::RunResult install = Install(setup);
    EXPECT_EQ(install.exit_code, 0);
    EXPECT_EQ(install.output + install.error, "");
    test::RunResult uninstall = Uninstall(setup, "y\n");
    EXPECT_EQ(uninstall.exit_code, 0);
    EXPECT_EQ(test::CountOf(uninstall.output, kPrompt), 0);  // not even asked
    EXPECT_EQ(uninstall.error, "");
    EXPECT_FALSE(test::Exists(config_ + "/kvd"));
    EXPECT_EQ(test::Snapshot(folder), disk);
  }
}

TEST_F(SetupTest, LooksForTheConverterInItsOwnFolderNotTheCurrentOne) {
  // The current folder holds a converter, setup's own folder does not.
  const std::string current = root_ / "current";
  Place(current);
  const std::string lonely = Place(root_ / "lonely", false);
  test::RunResult result = Install(lonely, {}, current);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(test::Exists(config_ + "/kvd"));

  // And the other way round: it installs, naming its own folder.
  const std::string folder = root_ / "apps/kvd";
  const std::string setup = Place(folder);
  const std::string elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  result = Install(setup, {}, elsewhere);
  EXPECT_EQ(result.exit_code, 0);
  const Layout layout = StoreLayout();
  ASSERT_EQ(layout.count("HKEY_CLASSES_ROOT\\T.kvd.file\\DefaultIcon"), 1u);
  EXPECT_EQ(layout.at("HKEY_CLASSES_ROOT\\T.kvd.file\\DefaultIcon"), std::vector<Value>{Sz("", folder + "/KVD,0")});
  EXPECT_EQ(layout.at("HKEY_LOCAL_MACHINE\\" + kUninstallKey)[3], Sz("InstallLocation", folder));
  EXPECT_TRUE(test::ListDir(elsewhere).empty());
}

TEST_F(SetupTest, RunningTheInstallTwiceGivesTheSameStore) {
  WriteHive("HKEY_CLASSES_ROOT", kBmpFileType);
  const std::string setup = Place(root_ / "apps/kvd");
  ASSERT_EQ(Install(setup).exit_code, 0);
  const auto first = StoreSnapshot();
  ASSERT_EQ(Install(setup).exit_code, 0);
  EXPECT_EQ(StoreSnapshot(), first);
}

// ============================================================ install failures

TEST_F(SetupTest, AMachineHiveThatMayNotChangeStopsTheInstallAtItsFirstValue) {
  WriteHive("HKEY_LOCAL_MACHINE", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n\r\n");
  ASSERT_EQ(::chmod((StoreFolder() + "/HKEY_LOCAL_MACHINE.reg").c_str(), 0444), 0);
  const auto before = StoreSnapshot();
  const std::string setup = Place(root_ / "apps/kvd");

  test::RunResult result = Install(setup);
  ExpectFailureReport(result, "Failed to set data for 'DisplayIcon'");
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(StoreSnapshot(), before);  // nothing else written, in any hive
}

TEST_F(SetupTest, ADamagedHiveIsReportedAndLeftAsItWas) {
  WriteHive("HKEY_LOCAL_MACHINE", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\r\n\"half a line");
  const auto before = StoreSnapshot();
  const std::string setup = Place(root_ / "apps/kvd");
  ExpectFailureReport(Install(setup), "Failed to set data for 'DisplayIcon'");
  EXPECT_EQ(StoreSnapshot(), before);
}

TEST_F(SetupTest, ABmpDefaultValueOfAnotherTypeStopsBeforeTheBmpVerb) {
  const test::WrongTypeCase& c = test::kBmpClassOfAnotherTypeOnInstall;
  SetWrongType(c);
  const std::string folder = root_ / "apps/kvd";
  const std::string setup = Place(folder);

  test::RunResult result = Install(setup);
  EXPECT_EQ(test::ExpectFailure(result, "ERegistryException", "setup"), c.message);

  ExpectParts(c.left, PlaceIn(folder));
  const Layout layout = StoreLayout();
  EXPECT_EQ(layout.at("HKEY_CLASSES_ROOT\\.bmp"), std::vector<Value>{Dword("", 1)});
  for (const auto& entry : layout) EXPECT_EQ(entry.first.find("\\KVD"), std::string::npos) << entry.first;
}

TEST_F(SetupTest, WithoutABmpKeyAnEmptyOneIsMadeAndNoVerbUnderAClass) {
  const std::string setup = Place(root_ / "apps/kvd");
  test::RunResult result = Install(setup);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.error, "");
  const Layout layout = StoreLayout();
  ASSERT_EQ(layout.count("HKEY_CLASSES_ROOT\\.bmp"), 1u);
  EXPECT_TRUE(layout.at("HKEY_CLASSES_ROOT\\.bmp").empty());
  const std::string bmp_verb = "HKEY_CLASSES_ROOT\\" + kBmpVerbKey;
  for (const auto& entry : layout) {
    if (entry.first.rfind(bmp_verb, 0) != 0) {
      EXPECT_EQ(entry.first.find("\\KVD"), std::string::npos) << entry.first;
    }
    if (entry.first.rfind("HKEY_CLASSES_ROOT\\.bmp\\", 0) == 0) ADD_FAILURE() << entry.first;
  }
  // The verb for BMP files whatever program opens them needs no class.
  ASSERT_EQ(layout.count(bmp_verb), 1u);
  EXPECT_EQ(layout.at(bmp_verb), (std::vector<Value>{Sz("", "&Convert to KVD"), Sz("MultiSelectModel", "Player")}));
}

// ==================================================================== uninstall

// An installed system: the program folder with more in it, a Start-menu
// folder, and keys that others added beneath the program's.
class InstalledTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    WriteHive("HKEY_CLASSES_ROOT", kBmpFileType);
    folder_ = root_ / "Program Files/KVD Rovurodir";
    setup_ = Place(folder_);
    ASSERT_EQ(Install(setup_).exit_code, 0);

    fs::create_directories(folder_ + "/docs/deeper/deepest/end");
    test::WriteFile(folder_ + "/readme.txt", "read me");
    test::WriteFile(folder_ + "/123.bmp", "BM");
    test::WriteFile(folder_ + "/docs/a.txt", "a");
    test::WriteFile(folder_ + "/docs/deeper/deepest/end/z.txt", "z");
    test::WriteFile(folder_ + "/docs/.hidden", "h");

    menu_ = root_ / "Start Menu/Programs";
    fs::create_directories(menu_ + "/KVD Rovurodir/Help");
    fs::create_directories(menu_ + "/Another Program");
    test::WriteFile(menu_ + "/KVD Rovurodir/KVD.desktop", "x");
    test::WriteFile(menu_ + "/KVD Rovurodir/Help/help.desktop", "y");
    test::WriteFile(menu_ + "/Another Program/other.desktop", "keep");
    SetProgramsFolder(menu_);

    SetValue(HKEY_CLASSES_ROOT, ".kvd\\OpenWithProgids", Sz("Other.kvd", ""));
    SetValue(HKEY_CLASSES_ROOT, "T.kvd.file\\Shell\\Print\\Command", Sz("", "printer \"%1\""));
    SetValue(HKEY_CLASSES_ROOT, "T.kvd.file\\Shell\\Open\\ddeexec", Sz("", "[open]"));
    SetValue(HKEY_CLASSES_ROOT, "Paint.Picture\\Shell\\KVD\\Command\\Extra", Sz("", "x"));
    SetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other",
             Sz("DisplayName", "Other"));
  }

  std::string folder_, setup_, menu_;
};

TEST_F(InstalledTest, AnsweringNoChangesNothing) {
  const auto store = StoreSnapshot();
  const auto program = test::Snapshot(folder_);
  const auto menu = test::Snapshot(menu_);
  const struct {
    const char* what;
    bool terminal;
    std::string answer;
  } answers[] = {
      {"n", true, "n\n"},
      {"No", true, "No\n"},
      {"end of input", true, "\x04"},
      {"Escape", true, "\x1b\n"},
      {"no terminal and no display", false, ""},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.what);
    test::RunResult result = a.terminal ? Uninstall(setup_, a.answer) : test::Run(setup_, {"/u"}, Options());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.error, "");
    if (a.terminal) {
      EXPECT_EQ(test::CountOf(result.output, kQuestion), 1);
      EXPECT_EQ(test::CountOf(result.output, "KVD Rovurodir\r\n" + kQuestion), 1);  // caption, then text
    }
    EXPECT_EQ(StoreSnapshot(), store);
    EXPECT_EQ(test::Snapshot(folder_), program);
    EXPECT_EQ(test::Snapshot(menu_), menu);
  }
}

TEST_F(InstalledTest, AnsweringYesRemovesEverythingOfTheInstall) {
  test::RunResult result = Uninstall(setup_, "y\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(test::CountOf(result.output, kPrompt), 1);

  const Layout layout = StoreLayout();
  for (const auto& entry : layout) {
    for (const char* gone : {"\\TKVD", "\\.kvd", "\\T.kvd.file", "\\Paint.Picture\\Shell\\KVD", "\\.bmp\\shell\\KVD"}) {
      EXPECT_EQ(entry.first.find(gone), std::string::npos) << entry.first;
    }
  }
  // What is not the program's stays.
  for (const char* kept :
       {"HKEY_CLASSES_ROOT\\.bmp", "HKEY_CLASSES_ROOT\\Paint.Picture\\Shell\\open\\command",
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other",
        "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"}) {
    EXPECT_EQ(layout.count(kept), 1u) << kept;
  }
  EXPECT_EQ(layout.at("HKEY_CLASSES_ROOT\\.bmp"), std::vector<Value>{Sz("", "Paint.Picture")});
  // Nothing had to wait for a restart.
  for (const auto& entry : layout) EXPECT_EQ(entry.first.find("Session Manager"), std::string::npos);

  // The program's own files are gone from its folder, which stays for what
  // the user put there; the menu folder is gone, the folders around it not.
  auto left = test::Snapshot(folder_);
  for (const char* gone : {"KVD", "setup", "123.bmp"}) EXPECT_EQ(0u, left.count(gone)) << gone;
  for (const char* kept : {"readme.txt", "docs", "docs/a.txt", "docs/.hidden", "docs/deeper/deepest/end/z.txt"}) {
    EXPECT_EQ(1u, left.count(kept)) << kept;
  }
  EXPECT_FALSE(test::Exists(menu_ + "/KVD Rovurodir"));
  EXPECT_EQ(test::Snapshot(menu_), (std::map<std::string, std::string>{
                                       {"Another Program", "folder"},
                                       {"Another Program/other.desktop", "file:keep"},
                                   }));
}

TEST_F(InstalledTest, AnEmptyBmpKeyMadeByTheInstallStays) {
  // A system without a BMP file type (but with another type, so that the
  // store keeps a value): the install made an empty ".bmp".
  fs::remove_all(StoreFolder());
  SetValue(HKEY_CLASSES_ROOT, "txtfile", Sz("", "Text Document"));
  ASSERT_EQ(Install(setup_).exit_code, 0);
  ASSERT_EQ(Uninstall(setup_, "y\n").exit_code, 0);
  const Layout layout = StoreLayout();
  ASSERT_EQ(layout.count("HKEY_CLASSES_ROOT\\.bmp"), 1u);
  EXPECT_TRUE(layout.at("HKEY_CLASSES_ROOT\\.bmp").empty());
  EXPECT_EQ(layout.count("HKEY_CLASSES_ROOT\\.kvd"), 0u);
}

TEST_F(InstalledTest, TheVerbUnderAnOldBmpClassStays) {
  SetValue(HKEY_CLASSES_ROOT, ".bmp", Sz("", "Other.Bitmap"));
  ASSERT_EQ(Uninstall(setup_, "y\n").exit_code, 0);
  EXPECT_TRUE(HasKey("HKEY_CLASSES_ROOT\\Paint.Picture\\Shell\\KVD\\Command"));
  EXPECT_FALSE(HasKey("HKEY_CLASSES_ROOT\\T.kvd.file"));
  EXPECT_FALSE(HasKey("HKEY_CLASSES_ROOT\\" + kBmpVerbKey));
}

TEST_F(InstalledTest, LinksInTheFolderGoButNotWhatTheyPointAt) {
  const std::string outside = root_ / "precious";
  fs::create_directories(outside + "/inner");
  test::WriteFile(outside + "/file.txt", "keep me");
  test::WriteFile(outside + "/inner/deep.txt", "keep me too");
  ASSERT_EQ(::symlink(outside.c_str(), (folder_ + "/link to folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/file.txt").c_str(), (folder_ + "/docs/link to file").c_str()), 0);
  const auto before = test::Snapshot(outside);

  ASSERT_EQ(Uninstall(setup_, "y\n").exit_code, 0);
  EXPECT_TRUE(test::Exists(folder_ + "/link to folder"));
  EXPECT_FALSE(test::Exists(folder_ + "/KVD"));
  EXPECT_EQ(test::Snapshot(outside), before);
  EXPECT_TRUE(test::Exists(root_ / "config/kvd/registry/HKEY_CLASSES_ROOT.reg"));
}

TEST_F(InstalledTest, FilesThatCannotBeDeletedAreScheduledForTheNextRestart) {
  // Read-only files, the running setup program among them.
  test::WriteFile(folder_ + "/docs/deeper/locked.dat", "l");
  ASSERT_EQ(::chmod((folder_ + "/docs/deeper/locked.dat").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(setup_.c_str(), 0555), 0);

  auto expected = test::Snapshot(folder_);
  expected.erase("KVD");
  expected.erase("123.bmp");
  ASSERT_EQ(Uninstall(setup_, "y\n").exit_code, 0);
  EXPECT_EQ(test::Snapshot(folder_), expected);
  const Layout layout = StoreLayout();
  const std::string manager = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  ASSERT_EQ(layout.count(manager), 1u);
  ASSERT_EQ(layout.at(manager).size(), 1u);
  const Value& pending = layout.at(manager)[0];
  EXPECT_EQ(pending.name, "PendingFileRenameOperations");
  EXPECT_EQ(pending.type, REG_MULTI_SZ);
  // Pairs of "\??\<file>" and an empty new name, in the order met.
  const std::string setup_entry = "\\??\\" + setup_ + "\0\0"s;
  EXPECT_EQ(pending.data, setup_entry + '\0') << "the user's files are not the program's";
}

TEST_F(InstalledTest, ASecondUninstallAfterTheConverterIsGoneDoesNothing) {
  ASSERT_EQ(::chmod(setup_.c_str(), 0555), 0);  // setup stays, scheduled
  ASSERT_EQ(Uninstall(setup_, "y\n").exit_code, 0);
  ASSERT_FALSE(test::Exists(folder_ + "/KVD"));
  ASSERT_TRUE(test::Exists(setup_));
  const auto store = StoreSnapshot();
  const auto program = test::Snapshot(folder_);

  test::RunResult again = Uninstall(setup_, "y\n");
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(test::CountOf(again.output, kPrompt), 0);
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(StoreSnapshot(), store);
  EXPECT_EQ(test::Snapshot(folder_), program);
}

TEST_F(InstalledTest, AProgramsValueOfAnotherTypeFailsBeforeAnythingIsRemoved) {
  const test::WrongTypeCase& c = test::kProgramsFolderOfAnotherType;
  SetWrongType(c);
  const auto store = StoreSnapshot();
  const auto program = test::Snapshot(folder_);
  const auto menu = test::Snapshot(menu_);
  test::RunResult result = Uninstall(setup_, "y\n");
  EXPECT_EQ(test::ExpectFailure(result, "ERegistryException", "setup"), c.message);
  EXPECT_EQ(c.left, unsigned{test::kWholeInstall});
  EXPECT_EQ(StoreSnapshot(), store);
  EXPECT_EQ(test::Snapshot(folder_), program);
  EXPECT_EQ(test::Snapshot(menu_), menu);
}

TEST_F(InstalledTest, ABmpDefaultValueOfAnotherTypeFailsAfterTheFileType) {
  const test::WrongTypeCase& c = test::kBmpClassOfAnotherTypeOnUninstall;
  SetWrongType(c);
  const auto program = test::Snapshot(folder_);
  const auto menu = test::Snapshot(menu_);
  test::RunResult result = Uninstall(setup_, "y\n");
  EXPECT_EQ(test::ExpectFailure(result, "ERegistryException", "setup"), c.message);
  // The uninstall entry and the file type are gone; both BMP verbs stay.
  ExpectParts(c.left, PlaceIn(folder_));
  EXPECT_FALSE(HasKey("HKEY_CLASSES_ROOT\\T.kvd.file"));
  EXPECT_EQ(test::Snapshot(folder_), program);
  EXPECT_EQ(test::Snapshot(menu_), menu);
}

TEST_F(SetupTest, UninstallDeletesOnlyTheProgramsOwnFiles) {
  // Run from a folder the user keeps other things in (~/bin, Downloads):
  // the user's file and subfolder stay, and so does the folder; alone, the
  // programs take their folder with them. The picture folder of the user
  // goes too. A read-me is the user's here.
  for (const auto& c : test::kProgramFolderCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root_ / "home/bin";
    const std::string setup = Place(folder);
    for (const char* name : test::kProgramsOwnFiles) test::WriteFile(folder + "/" + name, "from an earlier version");
    std::map<std::string, std::string> users_files;
    if (c.users_files) {
      for (const auto& file : test::kUsersFiles) {
        fs::create_directories(fs::path(folder + "/" + file.path).parent_path());
        test::WriteFile(folder + "/" + file.path, file.text);
        users_files[file.path] = "file:"s + file.text;
        for (fs::path parent = fs::path(file.path).parent_path(); !parent.empty(); parent = parent.parent_path()) {
          users_files[parent.string()] = "folder";
        }
      }
      test::WriteFile(folder + "/ReadMe.txt", "my own read-me");
      users_files["ReadMe.txt"] = "file:my own read-me";
    }
    fs::create_directories(root_ / "cache/kvd/abc123");
    test::WriteFile(root_ / "cache/kvd/abc123/face.bmp", "BM");
    ASSERT_EQ(Install(setup).exit_code, 0);
    ASSERT_EQ(Uninstall(setup, "y\n").exit_code, 0);
    if (c.users_files) {
      EXPECT_EQ(test::Snapshot(folder), users_files);
    } else {
      EXPECT_FALSE(test::Exists(folder));
    }
    EXPECT_TRUE(test::Exists(root_ / "home"));
    EXPECT_FALSE(test::Exists(root_ / "cache/kvd"));
    EXPECT_TRUE(test::Exists(root_ / "cache"));
    fs::remove_all(folder);
  }
}

TEST_F(SetupTest, UninstallLeavesAPictureFolderThatIsALink) {
  const std::string setup = Place(root_ / "apps/kvd");
  const std::string elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  test::WriteFile(elsewhere + "/keep.bmp", "keep");
  fs::create_directories(root_ / "cache");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root_ / "cache/kvd").c_str()), 0);
  ASSERT_EQ(Install(setup).exit_code, 0);
  ASSERT_EQ(Uninstall(setup, "y\n").exit_code, 0);
  EXPECT_EQ("keep", test::ReadFile(elsewhere + "/keep.bmp"));
  EXPECT_TRUE(fs::is_symlink(root_ / "cache/kvd"));
}

// Without a "Programs" value there is no menu folder to find: the rest of
// the uninstall goes ahead and no other folder is touched.
TEST_F(InstalledTest, WithoutAProgramsValueTheRestIsRemoved) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kShellFoldersKey.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(key, "Programs"), ERROR_SUCCESS);
  RegCloseKey(key);
  const auto menu = test::Snapshot(menu_);
  test::RunResult result = Uninstall(setup_, "y\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.error, "");
  EXPECT_FALSE(HasKey("HKEY_CLASSES_ROOT\\T.kvd.file"));
  EXPECT_FALSE(test::Exists(folder_ + "/KVD"));
  EXPECT_EQ(test::Snapshot(menu_), menu);
}

// A program folder that is the root of a file system is not deleted: it
// holds more than the program. Needs a mount namespace of our own to put a
// file system's root under the test's control.
TEST_F(SetupTest, AProgramFolderAtTheRootOfAFileSystemStays) {
  if (test::Run("/usr/bin/unshare", {"-rm", "/bin/true"}).exit_code != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  const std::string volume = root_ / "volume";
  fs::create_directories(volume);
  // Mount a file system of its own, place the programs at its root beside
  // other files, install, uninstall, and list what is left.
  const std::string script =
      "set -e\n"
      "mount -t tmpfs kvd-test \"$1\"\n"
      "cp \"$2\" \"$3\" \"$1/\"\n"
      "echo data > \"$1/other file\"\n"
      "mkdir \"$1/other folder\"\n"
      "\"$1/setup\"\n"
      "\"$1/setup\" /u\n"
      "echo \"left: $(ls -A \"$1\" | tr '\\n' '|')\"\n";
  test::RunResult result =
      test::RunWithTerminal("/usr/bin/unshare",
                            {"-rm", "/bin/sh", "-c", script, "sh", volume, std::string(KVD_BIN_DIR) + "/KVD",
                             std::string(SETUP_BIN_DIR) + "/setup"},
                            {"y\n"}, kPrompt, Options());
  EXPECT_EQ(result.exit_code, 0) << result.output << result.error;
  EXPECT_EQ(test::CountOf(result.output, kQuestion), 1);
  EXPECT_NE(result.output.find("left: other file|other folder|"), std::string::npos) << result.output;
  // The registry entries went all the same, and with them the store,
  // which held nothing else.
  EXPECT_FALSE(HasKey("HKEY_LOCAL_MACHINE\\" + kUninstallKey));
  EXPECT_FALSE(HasKey("HKEY_CLASSES_ROOT\\T.kvd.file"));
  EXPECT_FALSE(test::Exists(StoreFolder()));
}

}  // namespace
