// setup.exe under Wine, beside KVD.exe in a folder of its own: the registry
// layout read back from Wine's registry, the commands it registers run
// through the shell, and the uninstall answered both ways, with what it
// removes, what it leaves and what it schedules for the next restart. The
// programs lie in the prefix's Program Files (C:), which only the prefix's
// user can change, and setup registers them for every user; from a folder
// that others can change, or through a drive mapped to a folder, for the
// user who runs it alone.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/kvd_unit.h"
#include "platform/graphics.h"
#include "setup_cases.h"
#include "test_support.h"
#include "wine_support.h"

namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using wine::RegDump;

using test::kBmpVerbKey;
using test::kUninstallKey;
const std::string& kShellFolders = test::kShellFoldersKey;
const std::string& kQuestion = test::kUninstallQuestion;
const std::string kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const std::string kBmpClass = "kvdtest.bmpfile";
// Where setup writes the classes, and a user's own .kvd key.
const std::string kMachineClasses = "Software\\Classes\\";
const std::string kUserKvdKey = "Software\\Classes\\.kvd";

// The Windows path of a Linux one: on C: for what lies in the prefix's own
// drive, on Z: (the whole Linux file system) for the rest. A Windows path
// stays as it is.
std::string WindowsPath(const std::string& linux_path) {
  if (linux_path.empty() || linux_path[0] != '/') return linux_path;
  const char* prefix = std::getenv("WINEPREFIX");
  const std::string drive_c = std::string(prefix ? prefix : "") + "/drive_c/";
  if (!prefix || linux_path.rfind(drive_c, 0) != 0) return wine::WindowsPath(linux_path);
  std::string path = "C:\\" + linux_path.substr(drive_c.size());
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The prefix's own drive, C:, as Linux names it.
std::string DriveC() {
  const char* prefix = std::getenv("WINEPREFIX");
  return std::string(prefix ? prefix : "") + "/drive_c";
}

// A small picture for the verbs to convert: 5 x 4, every pixel its own colour.
void MakeFace(const std::string& path) {
  test::MakeBmp(path, 5, 4, [](int x, int y) { return static_cast<TColor>(x * 50 + y * 0x3000 + 0x110000); });
}

// Every file and folder under a folder, relative to it, sorted.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> entries;
  if (!fs::exists(root)) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    entries.push_back(fs::relative(it->path(), root).string());
    if (it->is_symlink()) it.disable_recursion_pending();
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The files scheduled for deletion at the next restart, as Windows lists them.
std::vector<std::string> PendingDeletions() {
  std::vector<std::string> items;
  for (const std::string& line : RegDump("HKLM", kSessionManager)) {
    const std::string prefix = "PendingFileRenameOperations=REG_MULTI_SZ:";
    if (line.rfind(prefix, 0) != 0) continue;
    std::string list = line.substr(prefix.size());
    size_t start = 0;
    while (start <= list.size()) {
      size_t bar = list.find('|', start);
      if (bar == std::string::npos) bar = list.size();
      if (bar > start) items.push_back(list.substr(start, bar - start));
      start = bar + 1;
    }
  }
  return items;
}

// The failure report of setup.exe, whose failures are of the registry.
std::string ExpectSetupReport(const wine::Session& session, size_t index) {
  return wine::ExpectReport(session, index, "ERegistryException", "setup.exe");
}

bool Scheduled(const std::string& linux_path) {
  auto items = PendingDeletions();
  return std::find(items.begin(), items.end(), "\\??\\" + WindowsPath(linux_path)) != items.end();
}

// The programs in a folder with blanks in its path; a registry with nothing
// of an earlier install, BMP files of a class of the test's (opened by the
// driver, which records it), and a Start menu in the test's folder holding
// the program's folder and another.
class WindowsSetup : public testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(app_);
    fs::create_directories(app_);
    test::CopyFile(wine::Bin() + "/KVD.exe", app_ + "/KVD.exe");
    test::CopyFile(wine::Bin() + "/setup.exe", app_ + "/setup.exe");
    CleanRegistry();
    wine::RegSet("HKCR", ".bmp", "@", "sz", kBmpClass);
    wine::RegSet("HKCR", kBmpClass + "\\shell\\open\\command", "@", "sz",
                 "\"" + WindowsPath(wine::Driver()) + "\" record \"" + WindowsPath(dir_ / "opened.log") + "\" \"%1\"");
    for (const std::string& line : RegDump("HKCU", kShellFolders)) {
      if (line.rfind("Programs=REG_SZ:", 0) == 0) programs_before_ = line.substr(16);
    }
    wine::RegSet("HKCU", kShellFolders, "Programs", "sz", WindowsPath(menu_));
    fs::create_directories(menu_ + "/KVD Rovurodir/Tools");
    WriteFile(menu_ + "/KVD Rovurodir/KVD.lnk", "link");
    WriteFile(menu_ + "/KVD Rovurodir/Tools/Uninstall.lnk", "link");
    fs::create_directories(menu_ + "/Other");
    WriteFile(menu_ + "/Other/Other.lnk", "link");
  }

  void TearDown() override {
    fs::remove_all(app_);
    CleanRegistry();
    wine::RegDelete("HKCR", kBmpClass);
    if (programs_before_.empty()) {
      wine::RegUnset("HKCU", kShellFolders, "Programs");
    } else {
      wine::RegSet("HKCU", kShellFolders, "Programs", "sz", programs_before_);
    }
  }

  static void CleanRegistry() {
    wine::RegDelete("HKLM", kUninstallKey);
    wine::RegDelete("HKCR", ".kvd");
    wine::RegDelete("HKCR", "T.kvd.file");
    wine::RegDelete("HKCR", kBmpClass + "\\Shell\\KVD");
    wine::RegDelete("HKCR", kBmpVerbKey);
    wine::RegDelete("HKCR", "kvdtest.otherclass");
    wine::RegDelete("HKCU", kUserKvdKey);
    wine::RegDelete("HKCU", kUninstallKey);
    for (const std::string& key : {std::string("T.kvd.file"), kBmpClass + "\\Shell\\KVD", kBmpVerbKey}) {
      wine::RegDelete("HKCU", kMachineClasses + key);
    }
    wine::RegUnset("HKLM", kSessionManager, "PendingFileRenameOperations");
  }

  wine::Session Setup(const std::vector<std::string>& args, const std::vector<wine::Reply>& replies = {},
                      const std::string& program = "") {
    return wine::RunAnswering(WindowsPath(program.empty() ? app_ + "/setup.exe" : program), args, replies);
  }
  wine::Session Uninstall(const std::string& answer) { return Setup({"/u"}, {{"KVD Rovurodir", answer}}); }

  void Install() {
    auto session = Setup({});
    ASSERT_EQ(0, session.program.exit_code) << session.program.error;
  }

  // Everything the install writes, as the registry holds it: the classes
  // from the machine's own (HKEY_LOCAL_MACHINE\Software\Classes), each key
  // named as under HKEY_CLASSES_ROOT; with "HKCU", what an install for the
  // user alone writes, from the user's own.
  static std::vector<std::string> Layout(const std::string& bmp_class = kBmpClass, const std::string& hive = "HKLM") {
    std::vector<std::string> lines = RegDump(hive, kUninstallKey);
    for (const std::string& key :
         {std::string(".kvd"), std::string("T.kvd.file"), bmp_class + "\\Shell\\KVD", kBmpVerbKey}) {
      for (std::string line : RegDump(hive, kMachineClasses + key)) {
        if (line.rfind("key " + kMachineClasses, 0) == 0) line = "key " + line.substr(4 + kMachineClasses.size());
        lines.push_back(line);
      }
    }
    return lines;
  }

  // The layout for programs in `dir` (with its trailing backslash), of the
  // given parts, as the registry lists it.
  static std::vector<std::string> ExpectedLayout(const std::string& dir, const std::string& dir0,
                                                 unsigned parts = test::kWholeInstall) {
    std::vector<std::string> lines;
    for (const test::LayoutKey& key : test::InstallLayout({dir0, dir, "KVD.exe", "setup.exe", kBmpClass}, parts)) {
      lines.push_back("key " + key.key);
      for (const test::LayoutValue& value : key.values) {
        const char* type = value.type == 4 ? "REG_DWORD" : value.type == 2 ? "REG_EXPAND_SZ" : "REG_SZ";
        lines.push_back((value.name.empty() ? "@" : value.name) + "=" + type + ":" + value.text);
      }
    }
    return lines;
  }
  std::vector<std::string> ExpectedLayout(unsigned parts) const {
    return ExpectedLayout(WindowsPath(app_) + "\\", WindowsPath(app_), parts);
  }
  std::vector<std::string> ExpectedLayout() const { return ExpectedLayout(test::kWholeInstall); }

  // Sets the value of a case to a number, a type setup does not expect there.
  static void SetWrongType(const test::WrongTypeCase& c) {
    wine::RegSet(std::string(c.hive) == "HKEY_CLASSES_ROOT" ? "HKCR" : "HKCU", c.key, *c.value ? c.value : "@", "dword",
                 "1");
  }

  void ExpectQuestion(const wine::Dialog& box) {
    ASSERT_TRUE(box.shown) << "no question; " << box.driver_log;
    EXPECT_EQ("KVD Rovurodir", box.caption);
    EXPECT_EQ(kQuestion, box.Text());
    EXPECT_NE("shown", box.icon) << "the question has no icon";
    EXPECT_EQ((std::vector<std::string>{"6 &Yes", "7 &No"}), box.buttons);
    EXPECT_TRUE(box.closed);
  }

  TempDir dir_;
  std::string app_ = DriveC() + "/Program Files/KVD Rovurodir";
  std::string menu_ = dir_ / "menu";
  std::string programs_before_;
};

// ------------------------------------------------------------------ install

TEST_F(WindowsSetup, InstallWritesTheWholeLayout) {
  auto session = Setup({});
  EXPECT_EQ(0, session.program.exit_code);
  EXPECT_EQ(ExpectedLayout(), Layout());
  // The BMP class keeps what it had.
  EXPECT_EQ(1, test::CountOf(testing::PrintToString(RegDump("HKCR", kBmpClass)), "record"));
  // Copies nothing, creates no menu folder.
  EXPECT_EQ((std::vector<std::string>{"KVD.exe", "setup.exe"}), test::ListDir(app_));
}

// A .kvd key of the user's own, which the merged view would have written
// into, stays the user's; the install and the uninstall are the machine's.
TEST_F(WindowsSetup, AUsersOwnKvdKeyLeavesTheMachinesRegistrationWhereItBelongs) {
  wine::RegSet("HKCU", kUserKvdKey, "@", "sz", "kvdtest.userclass");
  const std::vector<std::string> users = RegDump("HKCU", kUserKvdKey);
  ASSERT_EQ((std::vector<std::string>{"key " + kUserKvdKey, "@=REG_SZ:kvdtest.userclass"}), users);
  Install();
  EXPECT_EQ(ExpectedLayout(), Layout());
  EXPECT_EQ(users, RegDump("HKCU", kUserKvdKey));
  auto session = Uninstall("yes");
  EXPECT_EQ(0, session.program.exit_code);
  EXPECT_EQ(std::vector<std::string>{}, Layout());
  EXPECT_EQ(users, RegDump("HKCU", kUserKvdKey));
}

TEST_F(WindowsSetup, AnyFirstArgumentOtherThanLowerCaseUInstalls) {
  for (const std::vector<std::string>& args : test::kInstallArguments) {
    SCOPED_TRACE(testing::PrintToString(args));
    CleanRegistry();
    auto session = Setup(args);
    EXPECT_EQ(0, session.program.exit_code);
    EXPECT_EQ(ExpectedLayout(), Layout());
  }
}

TEST_F(WindowsSetup, RunningTheInstallTwiceGivesTheSameLayout) {
  Install();
  Install();
  EXPECT_EQ(ExpectedLayout(), Layout());
}

TEST_F(WindowsSetup, LooksForTheConverterInItsOwnFolderNotTheCurrentOne) {
  // Started from a folder without the converter: installs.
  auto session = wine::RunAnswering(WindowsPath(app_ + "/setup.exe"), {}, {}, {.cwd = dir_.path()});
  EXPECT_EQ(0, session.program.exit_code);
  EXPECT_EQ(ExpectedLayout(), Layout());
  // Alone in a folder, started from the converter's: does nothing.
  CleanRegistry();
  fs::create_directories(dir_ / "lonely");
  test::CopyFile(app_ + "/setup.exe", dir_ / "lonely/setup.exe");
  session = wine::RunAnswering(dir_ / "lonely/setup.exe", {}, {}, {.cwd = app_});
  EXPECT_EQ(0, session.program.exit_code);
  EXPECT_EQ(std::vector<std::string>{}, Layout());
}

TEST_F(WindowsSetup, WithoutTheConverterBesideItNothingHappens) {
  Install();
  const auto layout = Layout();
  const struct {
    const char* name;
    bool folder;
  } cases[] = {{"no KVD.exe", false}, {"a folder named KVD.exe", true}};
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"/u"}}) {
      SCOPED_TRACE(std::string(c.name) + " " + testing::PrintToString(args));
      TempDir other;
      test::CopyFile(app_ + "/setup.exe", other / "setup.exe");
      if (c.folder) fs::create_directories(other / "KVD.exe");
      WriteFile(other / "data.txt", "data");
      // No question: the program ends by itself.
      auto session = Setup(args, {}, other / "setup.exe");
      EXPECT_EQ(0, session.program.exit_code);
      EXPECT_EQ(layout, Layout());
      EXPECT_EQ(c.folder ? 3u : 2u, test::ListDir(other.path()).size());
    }
  }
}

TEST_F(WindowsSetup, ABmpDefaultValueOfAnotherTypeStopsBeforeTheBmpVerb) {
  const test::WrongTypeCase& c = test::kBmpClassOfAnotherTypeOnInstall;
  SetWrongType(c);
  auto session = Setup({}, {{"Application Error", "ok"}});
  EXPECT_EQ(c.message, ExpectSetupReport(session, 0));
  // The uninstall entry and the file type are written; the BMP verbs are not.
  EXPECT_EQ(ExpectedLayout(c.left), Layout());
}

TEST_F(WindowsSetup, WithoutABmpKeyAnEmptyOneIsMadeAndNoVerb) {
  wine::RegDelete("HKCR", ".bmp");
  Install();
  EXPECT_EQ(std::vector<std::string>{"key .bmp"}, RegDump("HKCR", ".bmp"));
  // No class for the verb; the one for BMP files whatever opens them needs
  // none.
  EXPECT_EQ(ExpectedLayout(test::kWholeInstall & ~test::kBmpClassVerb), Layout());
  // The uninstall leaves the empty key it made.
  auto session = Uninstall("yes");
  EXPECT_EQ(0, session.program.exit_code);
  EXPECT_EQ(std::vector<std::string>{"key .bmp"}, RegDump("HKCR", ".bmp"));
  EXPECT_EQ(std::vector<std::string>{}, Layout());
}

TEST_F(WindowsSetup, TheRegisteredCommandsStartTheConverterThroughTheShell) {
  Install();
  fs::create_directories(dir_ / "my pictures");
  MakeFace(dir_ / "my pictures/face.bmp");
  fs::create_directories(dir_ / "linux");
  MakeFace(dir_ / "linux/face.bmp");
  ASSERT_EQ(0, test::Run(wine::LinuxConverter(), {dir_ / "linux/face.bmp", "/br"}).exit_code);

  // "&Convert to KVD" on a BMP file.
  EXPECT_EQ(0, wine::DriverRun({"shell", "KVD", WindowsPath(dir_ / "my pictures/face.bmp")}).exit_code);
  EXPECT_EQ(ReadFile(dir_ / "linux/face.kvd"), ReadFile(dir_ / "my pictures/face.kvd"));
  // "&Convert to Bitmap" on a KVD file.
  test::CopyFile(dir_ / "my pictures/face.kvd", dir_ / "my pictures/copy.kvd");
  EXPECT_EQ(0, wine::DriverRun({"shell", "Conv", WindowsPath(dir_ / "my pictures/copy.kvd")}).exit_code);
  EXPECT_EQ(ReadFile(dir_ / "my pictures/face.bmp"), ReadFile(dir_ / "my pictures/copy.bmp"));
  // A double-click: the default verb. The viewer shows a picture in the
  // user's picture folder.
  EXPECT_EQ(0, wine::DriverRun({"shell", "open", WindowsPath(dir_ / "my pictures/face.kvd")}).exit_code);
  for (int i = 0; i < wine::kPatience * 10 && !test::Exists(dir_ / "opened.log"); ++i) ::usleep(100000);
  ::usleep(200000);
  const std::string opened = ReadFile(dir_ / "opened.log");
  const std::string picture = opened.substr(0, opened.find('|'));
  const std::string pictures = picture.substr(0, picture.rfind("\\KVD Rovurodir\\") + 14);
  ASSERT_NE(std::string::npos, picture.find("\\KVD Rovurodir\\")) << opened;
  EXPECT_EQ(ReadFile(dir_ / "my pictures/face.bmp"), ReadFile(wine::LinuxPath(picture)));

  // The uninstall command starts setup with "/u": it asks. No leaves all.
  std::string command;
  for (const std::string& line : RegDump("HKLM", kUninstallKey)) {
    if (line.rfind("UninstallString=REG_EXPAND_SZ:", 0) == 0) command = line.substr(30);
  }
  wine::Program uninstall(wine::Driver(), {"run", command});
  wine::Dialog box = wine::Answer("KVD Rovurodir", "no");
  EXPECT_EQ(0, uninstall.Wait().exit_code);
  ExpectQuestion(box);
  EXPECT_EQ(ExpectedLayout(), Layout());
  EXPECT_TRUE(test::Exists(wine::LinuxPath(pictures)));
  // Yes takes the user's picture folder with the rest.
  EXPECT_EQ(0, Uninstall("yes").program.exit_code);
  EXPECT_FALSE(test::Exists(wine::LinuxPath(pictures))) << pictures;
}

TEST_F(WindowsSetup, TheBmpVerbWorksWhateverProgramOpensBmpFiles) {
  // BMP files of a class without the verb, as when the user chose another
  // program for them: the shell still finds the verb for every BMP file.
  Install();
  wine::RegSet("HKCR", ".bmp", "@", "sz", "kvdtest.otherclass");
  wine::RegSet("HKCR", "kvdtest.otherclass\\shell\\open\\command", "@", "sz", "other.exe \"%1\"");
  fs::create_directories(dir_ / "pictures");
  MakeFace(dir_ / "pictures/face.bmp");
  fs::create_directories(dir_ / "linux");
  MakeFace(dir_ / "linux/face.bmp");
  ASSERT_EQ(0, test::Run(wine::LinuxConverter(), {dir_ / "linux/face.bmp", "/br"}).exit_code);

  auto started =
      wine::DriverRun({"shell-class", "SystemFileAssociations\\.bmp", "KVD", WindowsPath(dir_ / "pictures/face.bmp")});
  EXPECT_EQ(0, started.exit_code) << started.error;
  EXPECT_EQ(ReadFile(dir_ / "linux/face.kvd"), ReadFile(dir_ / "pictures/face.kvd"));

  // The uninstall removes it; the other program's class keeps what it had.
  ASSERT_EQ(0, Uninstall("yes").program.exit_code);
  EXPECT_EQ(std::vector<std::string>{}, RegDump("HKCR", kBmpVerbKey));
  EXPECT_EQ((std::vector<std::string>{"key kvdtest.otherclass", "key kvdtest.otherclass\\shell",
                                      "key kvdtest.otherclass\\shell\\open",
                                      "key kvdtest.otherclass\\shell\\open\\command", "@=REG_SZ:other.exe \"%1\""}),
            RegDump("HKCR", "kvdtest.otherclass"));
}

// In a Western locale (code page 1252), folder and file names in other
// scripts: the programs work in UTF-8 where Windows lets them choose.
TEST_F(WindowsSetup, FoldersAndFilesNamedInAnyScript) {
  auto pages = wine::DriverRun({"code-pages"});
  ASSERT_EQ(std::vector<std::string>{"1252"}, wine::FieldValues(pages.output, "locale")) << "not a Western locale";

  const std::string app = DriveC() + "/Программы/KVD 写真";
  fs::remove_all(DriveC() + "/Программы");
  fs::create_directories(app);
  test::CopyFile(app_ + "/KVD.exe", app + "/KVD.exe");
  test::CopyFile(app_ + "/setup.exe", app + "/setup.exe");
  auto install = Setup({}, {}, app + "/setup.exe");
  EXPECT_EQ(0, install.program.exit_code);
  EXPECT_EQ(ExpectedLayout(WindowsPath(app) + "\\", WindowsPath(app)), Layout());

  // The verbs, as Explorer starts them, on files in such a folder.
  const std::string pictures = dir_ / "Фото";
  fs::create_directories(pictures);
  MakeFace(pictures + "/Лицо.bmp");
  fs::create_directories(dir_ / "linux");
  MakeFace(dir_ / "linux/face.bmp");
  ASSERT_EQ(0, test::Run(wine::LinuxConverter(), {dir_ / "linux/face.bmp", "/br"}).exit_code);
  EXPECT_EQ(0, wine::DriverRun({"shell", "KVD", WindowsPath(pictures + "/Лицо.bmp")}).exit_code);
  EXPECT_EQ(ReadFile(dir_ / "linux/face.kvd"), ReadFile(pictures + "/Лицо.kvd"));
  test::CopyFile(pictures + "/Лицо.kvd", pictures + "/写真.kvd");
  EXPECT_EQ(0, wine::DriverRun({"shell", "Conv", WindowsPath(pictures + "/写真.kvd")}).exit_code);
  EXPECT_EQ(ReadFile(pictures + "/Лицо.bmp"), ReadFile(pictures + "/写真.bmp"));

  auto uninstall = Setup({"/u"}, {{"KVD Rovurodir", "yes"}}, app + "/setup.exe");
  EXPECT_EQ(0, uninstall.program.exit_code);
  EXPECT_EQ(std::vector<std::string>{}, Layout());
  EXPECT_EQ(std::vector<std::string>{"setup.exe"}, Tree(app));
  fs::remove_all(DriveC() + "/Программы");
}

// From a folder that others can change (anyone may write it, as Wine shows
// it), nothing that runs for another user comes from it: the same entries,
// for the user who runs it alone. (Wine's HKEY_CLASSES_ROOT does not show
// a user's verb beneath a class of the machine, as Windows does, so the
// shell is not asked here.) An uninstall from the machine's install
// removes both kinds.
TEST_F(WindowsSetup, FromAFolderOthersCanChangeTheInstallIsTheUsersAlone) {
  const std::string shared = dir_ / "Shared Tools";
  fs::create_directories(shared);
  test::CopyFile(app_ + "/KVD.exe", shared + "/KVD.exe");
  test::CopyFile(app_ + "/setup.exe", shared + "/setup.exe");
  fs::permissions(shared, fs::perms::all);
  auto session = Setup({}, {}, shared + "/setup.exe");
  EXPECT_EQ(0, session.program.exit_code) << session.program.error;
  EXPECT_EQ(std::vector<std::string>{}, Layout()) << "written for every user";
  EXPECT_EQ(ExpectedLayout(WindowsPath(shared) + "\\", WindowsPath(shared)), Layout(kBmpClass, "HKCU"));

  // Both kinds at once; the uninstall of either removes both.
  Install();
  EXPECT_EQ(ExpectedLayout(), Layout());
  EXPECT_EQ(0, Uninstall("yes").program.exit_code);
  EXPECT_EQ(std::vector<std::string>{}, Layout());
  EXPECT_EQ(std::vector<std::string>{}, Layout(kBmpClass, "HKCU"));
  EXPECT_EQ(std::vector<std::string>{}, RegDump("HKCR", ".kvd"));
}

// ---------------------------------------------------------------- uninstall

// Without a display the question cannot be shown (MessageBoxA returns 0 at
// once): nothing is removed, as after No.
TEST_F(WindowsSetup, AQuestionThatCannotBeShownChangesNothing) {
  Install();
  const auto files = Tree(dir_.path());
  const auto programs = Tree(app_);
  for (const char* display : {"DISPLAY=", "DISPLAY=:4093"}) {
    SCOPED_TRACE(display);
    wine::Options options;
    options.env = {display};
    auto run = wine::Run(WindowsPath(app_ + "/setup.exe"), {"/u"}, options);
    EXPECT_EQ(0, run.exit_code) << run.error;
    EXPECT_EQ(ExpectedLayout(), Layout());
    EXPECT_EQ(files, Tree(dir_.path()));
    EXPECT_EQ(programs, Tree(app_));
    EXPECT_EQ(std::vector<std::string>{}, PendingDeletions());
  }
}

// ---------------------------------------------------------------- uninstall

TEST_F(WindowsSetup, AnsweringNoChangesNothing) {
  Install();
  fs::create_directories(app_ + "/sub");
  WriteFile(app_ + "/sub/notes.txt", "notes");
  const auto files = Tree(dir_.path());
  const auto programs = Tree(app_);
  auto session = Uninstall("no");
  EXPECT_EQ(0, session.program.exit_code);
  ExpectQuestion(session.dialogs[0]);
  EXPECT_EQ(ExpectedLayout(), Layout());
  EXPECT_EQ(files, Tree(dir_.path()));
  EXPECT_EQ(programs, Tree(app_));
  EXPECT_EQ(std::vector<std::string>{}, PendingDeletions());
}

TEST_F(WindowsSetup, AnsweringYesRemovesEverythingOfTheInstall) {
  Install();
  // Keys that others added beneath the file type go with it.
  wine::RegSet("HKCR", ".kvd\\OpenWithProgids", "T.kvd.file", "sz", "");
  wine::RegSet("HKCR", "T.kvd.file\\Shell\\Print\\Command", "@", "sz", "print");
  fs::create_directories(app_ + "/sub/deeper/deepest");
  WriteFile(app_ + "/sub/deeper/deepest/a.txt", "a");
  WriteFile(app_ + "/sub/b.txt", "b");
  WriteFile(app_ + "/123.bmp", "picture");
  WriteFile(app_ + "/hidden.txt", "hidden");
  wine::SetAttributes(app_ + "/hidden.txt", 0x02 | 0x04);

  auto session = Uninstall("yes");
  EXPECT_EQ(0, session.program.exit_code);
  ExpectQuestion(session.dialogs[0]);
  EXPECT_EQ(std::vector<std::string>{}, Layout());
  EXPECT_EQ(std::vector<std::string>{}, RegDump("HKCR", ".kvd"));
  EXPECT_EQ(std::vector<std::string>{}, RegDump("HKCR", "T.kvd.file"));
  // The BMP file type itself stays.
  const auto bmp = RegDump("HKCR", ".bmp");
  EXPECT_NE(bmp.end(), std::find(bmp.begin(), bmp.end(), "@=REG_SZ:" + kBmpClass));
  EXPECT_EQ(1, test::CountOf(testing::PrintToString(RegDump("HKCR", kBmpClass)), "record"));

  // The program's own files are gone, but for the running setup program,
  // which waits for the next restart; what the user put in the folder
  // stays, and so does the folder. The Start-menu folder is gone, the
  // other programs' one stays.
  EXPECT_EQ((std::vector<std::string>{"hidden.txt", "setup.exe", "sub", "sub/b.txt", "sub/deeper", "sub/deeper/deepest",
                                      "sub/deeper/deepest/a.txt"}),
            Tree(app_));
  EXPECT_EQ(std::vector<std::string>{"\\??\\" + WindowsPath(app_ + "/setup.exe")}, PendingDeletions());
  EXPECT_EQ((std::vector<std::string>{"Other", "Other/Other.lnk"}), Tree(menu_));
}

TEST_F(WindowsSetup, FilesThatCannotBeDeletedAreScheduledForTheNextRestart) {
  // The program's own files: a read-only read-me, and a picture of an
  // earlier version still held open by a viewer. The user's files stay,
  // whatever their state, and are never scheduled.
  Install();
  fs::create_directories(app_ + "/a/b");
  WriteFile(app_ + "/ReadMe.txt", "read me");
  wine::SetAttributes(app_ + "/ReadMe.txt", 0x01);
  WriteFile(app_ + "/123.bmp", "held");
  WriteFile(app_ + "/a/b/deep read-only.txt", "r");
  wine::SetAttributes(app_ + "/a/b/deep read-only.txt", 0x01);
  WriteFile(app_ + "/free.txt", "free");
  {
    wine::Program holder(wine::Driver(), {"hold", WindowsPath(app_ + "/123.bmp")}, {.cwd = "", .input_pipe = true});
    ASSERT_TRUE(holder.WaitForOutput("held "));
    auto session = Uninstall("yes");
    EXPECT_EQ(0, session.program.exit_code);
    holder.CloseInput();
    holder.Wait();
  }
  for (const char* file : {"setup.exe", "ReadMe.txt", "123.bmp"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(test::Exists(app_ + "/" + file));
    EXPECT_TRUE(Scheduled(app_ + "/" + file)) << testing::PrintToString(PendingDeletions());
  }
  EXPECT_TRUE(test::Exists(app_ + "/free.txt"));
  EXPECT_TRUE(test::Exists(app_ + "/a/b/deep read-only.txt"));
  EXPECT_FALSE(test::Exists(app_ + "/KVD.exe"));
  EXPECT_EQ(3u, PendingDeletions().size()) << "the folder stays for the user's files";
}

TEST_F(WindowsSetup, UninstallDeletesOnlyTheProgramsOwnFiles) {
  // Run from a folder the user keeps other things in (C:\Tools, Downloads):
  // the user's file and subfolder stay. Alone, the programs take their
  // folder with them: at the next restart, after the running setup program.
  // The read-me is the program's here.
  for (const auto& c : test::kProgramFolderCases) {
    SCOPED_TRACE(c.name);
    wine::RegUnset("HKLM", kSessionManager, "PendingFileRenameOperations");
    if (!test::Exists(app_ + "/KVD.exe")) test::CopyFile(wine::Bin() + "/KVD.exe", app_ + "/KVD.exe");
    for (const char* name : test::kProgramsOwnFiles) WriteFile(app_ + "/" + name, "from an earlier version");
    WriteFile(app_ + "/ReadMe.txt", "read me");
    std::vector<std::string> left = {"setup.exe"};
    if (c.users_files) {
      for (const auto& file : test::kUsersFiles) {
        fs::create_directories(fs::path(app_ + "/" + file.path).parent_path());
        WriteFile(app_ + "/" + file.path, file.text);
        left.push_back(file.path);
        for (fs::path parent = fs::path(file.path).parent_path(); !parent.empty(); parent = parent.parent_path()) {
          left.push_back(parent.string());
        }
      }
    }
    std::sort(left.begin(), left.end());
    left.erase(std::unique(left.begin(), left.end()), left.end());
    Install();
    EXPECT_EQ(0, Uninstall("yes").program.exit_code);
    if (c.users_files) {
      EXPECT_EQ(left, Tree(app_));
      EXPECT_EQ(std::vector<std::string>{"\\??\\" + WindowsPath(app_ + "/setup.exe")}, PendingDeletions());
      for (const auto& file : test::kUsersFiles) {
        fs::remove_all(app_ + "/" + fs::path(file.path).begin()->string());
      }
    } else {
      EXPECT_EQ(std::vector<std::string>{"setup.exe"}, Tree(app_));
      EXPECT_EQ((std::vector<std::string>{"\\??\\" + WindowsPath(app_ + "/setup.exe"), "\\??\\" + WindowsPath(app_)}),
                PendingDeletions());
    }
  }
}

TEST_F(WindowsSetup, LinksInTheFolderAreNeverFollowed) {
  // A link to a folder outside, as Windows shows it: a folder that is a
  // reparse point. What it points at stays.
  fs::create_directories(dir_ / "outside/inner");
  WriteFile(dir_ / "outside/keep.txt", "keep");
  WriteFile(dir_ / "outside/inner/keep too.txt", "keep");
  fs::create_directory_symlink(dir_ / "outside", app_ + "/link");
  ASSERT_EQ(0x410u, wine::Attributes(app_ + "/link") & 0x410u) << "not shown as a link";
  Install();
  auto session = Uninstall("yes");
  EXPECT_EQ(0, session.program.exit_code);
  EXPECT_EQ((std::vector<std::string>{"inner", "inner/keep too.txt", "keep.txt"}), Tree(dir_ / "outside"));
  EXPECT_FALSE(test::Exists(app_ + "/KVD.exe"));
}

TEST_F(WindowsSetup, ASecondUninstallAfterTheConverterIsGoneDoesNothing) {
  Install();
  ASSERT_EQ(0, Uninstall("yes").program.exit_code);
  ASSERT_FALSE(test::Exists(app_ + "/KVD.exe"));
  Install();  // does nothing either: the converter is gone
  EXPECT_EQ(std::vector<std::string>{}, Layout());
  auto again = Setup({"/u"}, {{"KVD Rovurodir", "yes"}});
  EXPECT_EQ(0, again.program.exit_code);
  EXPECT_FALSE(again.dialogs[0].shown) << "asked again";
}

TEST_F(WindowsSetup, WhileTheConverterWaitsForTheRestartASecondUninstallAsksAgain) {
  Install();
  {
    // The converter in use: it cannot be deleted, only scheduled.
    wine::Program holder(wine::Driver(), {"hold", WindowsPath(app_ + "/KVD.exe")}, {.cwd = "", .input_pipe = true});
    ASSERT_TRUE(holder.WaitForOutput("held "));
    ASSERT_EQ(0, Uninstall("yes").program.exit_code);
    holder.CloseInput();
    holder.Wait();
  }
  EXPECT_TRUE(Scheduled(app_ + "/KVD.exe"));
  EXPECT_EQ(std::vector<std::string>{}, Layout());
  auto again = Uninstall("no");
  EXPECT_EQ(0, again.program.exit_code);
  ExpectQuestion(again.dialogs[0]);
}

TEST_F(WindowsSetup, AProgramsValueOfAnotherTypeFailsBeforeAnythingIsRemoved) {
  const test::WrongTypeCase& c = test::kProgramsFolderOfAnotherType;
  Install();
  SetWrongType(c);
  const auto files = Tree(dir_.path());
  const auto programs = Tree(app_);
  auto session = Setup({"/u"}, {{"KVD Rovurodir", "yes"}, {"Application Error", "ok"}});
  ExpectQuestion(session.dialogs[0]);
  EXPECT_EQ(c.message, ExpectSetupReport(session, 1));
  EXPECT_EQ(ExpectedLayout(c.left), Layout());
  EXPECT_EQ(files, Tree(dir_.path()));
  EXPECT_EQ(programs, Tree(app_));
}

TEST_F(WindowsSetup, ABmpDefaultValueOfAnotherTypeFailsAfterTheFileType) {
  const test::WrongTypeCase& c = test::kBmpClassOfAnotherTypeOnUninstall;
  Install();
  SetWrongType(c);
  const auto files = Tree(dir_.path());
  const auto programs = Tree(app_);
  auto session = Setup({"/u"}, {{"KVD Rovurodir", "yes"}, {"Application Error", "ok"}});
  EXPECT_EQ(c.message, ExpectSetupReport(session, 1));
  // The uninstall entry and the file type are gone; both BMP verbs, both
  // folders and everything in them stay.
  EXPECT_EQ(ExpectedLayout(c.left), Layout());
  EXPECT_EQ(files, Tree(dir_.path()));
  EXPECT_EQ(programs, Tree(app_));
}

TEST_F(WindowsSetup, TheVerbUnderAnEarlierBmpClassStays) {
  Install();
  wine::RegSet("HKCR", ".bmp", "@", "sz", "kvdtest.otherclass");
  ASSERT_EQ(0, Uninstall("yes").program.exit_code);
  EXPECT_EQ(ExpectedLayout(test::kBmpClassVerb), Layout());
}

TEST_F(WindowsSetup, WithoutAProgramsValueTheRestIsRemoved) {
  Install();
  wine::RegUnset("HKCU", kShellFolders, "Programs");
  ASSERT_EQ(0, Uninstall("yes").program.exit_code);
  EXPECT_EQ(std::vector<std::string>{}, Layout());
  EXPECT_EQ(std::vector<std::string>{"setup.exe"}, Tree(app_));
  // No menu folder to find: the test's one stays.
  EXPECT_TRUE(test::Exists(menu_ + "/KVD Rovurodir/KVD.lnk"));
}

TEST_F(WindowsSetup, AProgramFolderAtTheRootOfADriveStays) {
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_TRUE(prefix);
  const std::string drive = std::string(prefix) + "/dosdevices/k:";
  ASSERT_FALSE(fs::exists(fs::symlink_status(drive))) << "drive K: is taken";
  fs::create_directory_symlink(app_, drive);
  WriteFile(app_ + "/other.txt", "not the program's");
  auto install = Setup({}, {}, "K:\\setup.exe");
  EXPECT_EQ(0, install.program.exit_code);
  // A drive mapped to a folder: for the user alone.
  EXPECT_EQ(std::vector<std::string>{}, Layout());
  EXPECT_EQ(ExpectedLayout("K:\\", "K:\\"), Layout(kBmpClass, "HKCU"));
  auto uninstall = Setup({"/u"}, {{"KVD Rovurodir", "yes"}}, "K:\\setup.exe");
  fs::remove(drive);
  EXPECT_EQ(0, uninstall.program.exit_code);
  EXPECT_EQ(std::vector<std::string>{}, Layout());
  EXPECT_EQ(std::vector<std::string>{}, Layout(kBmpClass, "HKCU"));
  // The program's files go (the running setup program at the restart); the
  // drive's other files stay, and the root is never scheduled.
  EXPECT_EQ((std::vector<std::string>{"other.txt", "setup.exe"}), Tree(app_));
  EXPECT_EQ(std::vector<std::string>{"\\??\\K:\\setup.exe"}, PendingDeletions());
  EXPECT_FALSE(test::Exists(menu_ + "/KVD Rovurodir"));
}

}  // namespace
