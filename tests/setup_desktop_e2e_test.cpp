// The setup program on the Linux desktop, run as a user runs it: copies of
// the built setup and converter in a folder whose name needs quoting
// everywhere, a data folder of their own (XDG_DATA_HOME), and the desktop's
// own tools asked what they make of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop_support.h"
#include "platform/graphics.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kDesktopSource = KVD_SOURCE_DIR "/desktop";
const std::string kQuestionPrompt = "[YES/no] ";
const int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The files the install writes into the data folder, and whether they are
// executable.
std::map<std::string, bool> OurFiles() {
  std::map<std::string, bool> files = {
      {"mime/packages/kvd.xml", false},
      {"applications/kvd.desktop", false},
      {"kio/servicemenus/kvd-convert-to-kvd.desktop", true},
      {"kio/servicemenus/kvd-convert-to-bitmap.desktop", true},
      {"nautilus/scripts/Convert to KVD", true},
      {"nautilus/scripts/Convert to Bitmap", true},
  };
  for (int size : kIconSizes) {
    const std::string n = std::to_string(size);
    files["icons/hicolor/" + n + "x" + n + "/apps/kvd.png"] = false;
    files["icons/hicolor/" + n + "x" + n + "/mimetypes/image-x-kvd.png"] = false;
  }
  return files;
}

// Files that the desktop's tools make from ours: the MIME database and the
// cache of which program opens which type.
bool IsDatabaseFile(const std::string& name) {
  return (name.rfind("mime/", 0) == 0 && name.rfind("mime/packages/", 0) != 0) || name == "applications/mimeinfo.cache";
}

// The example picture: 2 x 2, the top row red, the bottom row blue.
TColor RedOverBlue(int, int y) { return y == 0 ? 0x0000FFu : 0xFF0000u; }

// The same picture as a KVD file.
const std::string kKvd = std::string(
    "\x02\0\0\0\x02\0\0\0\xFF\0\0\0"
    "\0\0\0\0\x01\0\0\0\0\0\xFF\0"
    "\0\0\0\0\x02\0\0\0\xFF\xFF\xFF\xFF",
    36);

class SetupDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = root_ / "data";
    home_ = root_ / "home";
    fs::create_directories(home_);
    // Every character that a desktop entry or a shell script must quote.
    folder_ = Place(root_ / "Programs/KVD's \"50%\" $HOME `x` \\ dir");
  }

  static std::string Place(const std::string& folder) {
    fs::create_directories(folder);
    test::CopyFile(KVD_BIN_DIR "/KVD", folder + "/KVD");
    test::CopyFile(SETUP_BIN_DIR "/setup", folder + "/setup");
    return folder;
  }

  test::RunOptions Options(const std::string& data_home) const {
    test::RunOptions options;
    options.env = {"XDG_CONFIG_HOME=" + root_ / "config", "XDG_DATA_HOME=" + data_home, "HOME=" + home_,
                   "XDG_DATA_DIRS=/usr/local/share:/usr/share"};
    options.cwd = root_.path();
    return options;
  }
  test::RunOptions Options() const { return Options(data_); }

  test::RunResult Install(const std::string& folder) { return test::Run(folder + "/setup", {}, Options()); }
  test::RunResult Uninstall(const std::string& folder, const std::string& answer) {
    return test::RunWithTerminal(folder + "/setup", {"/u"}, {answer}, kQuestionPrompt, Options());
  }

  std::string TypeOf(const std::string& file) const {
    return desktop::ContentType(file, data_, "/usr/local/share:/usr/share");
  }
  std::string DefaultFor(const std::string& type) const {
    return desktop::RunTool("xdg-mime", {"query", "default", type}, Options()).output;
  }

  // A file named *.kvd whose contents say nothing of their own type.
  std::string KvdSample() {
    const std::string path = root_ / "sample.kvd";
    test::WriteFile(path, kKvd);
    return path;
  }

  test::TempDir root_;
  std::string data_, home_, folder_;
};

TEST_F(SetupDesktopTest, InstallMakesKvdFilesKnownToTheDesktop) {
  const std::string sample = KvdSample();
  EXPECT_EQ(TypeOf(sample), "application/octet-stream");
  const std::string bmp_default = DefaultFor("image/bmp");

  const test::RunResult result = Install(folder_);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output + result.error, "");

  // The files, with their permissions; the type and the icons exactly as
  // the desktop folder of the sources has them.
  const auto written = desktop::Snapshot(data_);
  for (const auto& [name, executable] : OurFiles()) {
    SCOPED_TRACE(name);
    ASSERT_EQ(written.count(name), 1u);
    EXPECT_EQ(written.at(name).rfind(executable ? "file+x:" : "file:", 0), 0u);
  }
  EXPECT_EQ(test::ReadFile(data_ + "/mime/packages/kvd.xml"), test::ReadFile(kDesktopSource + "/kvd.xml"));
  for (int size : kIconSizes) {
    const std::string n = std::to_string(size) + "x" + std::to_string(size);
    for (const std::string& icon :
         {"icons/hicolor/" + n + "/apps/kvd.png", "icons/hicolor/" + n + "/mimetypes/image-x-kvd.png"}) {
      EXPECT_EQ(test::ReadFile(data_ + "/" + icon), test::ReadFile(kDesktopSource + "/" + icon)) << icon;
    }
  }
  // Nothing else but what the desktop's tools make from them.
  for (const auto& [name, what] : written) {
    if (what == "folder" || OurFiles().contains(name)) continue;
    EXPECT_TRUE(IsDatabaseFile(name)) << name;
  }

  // The desktop's own lookup, the default program, the entry's validity.
  EXPECT_EQ(TypeOf(sample), "image/x-kvd");
  EXPECT_EQ(desktop::RunTool("xdg-mime", {"query", "filetype", sample}, Options()).output, "image/x-kvd\n");
  EXPECT_EQ(DefaultFor("image/x-kvd"), "kvd.desktop\n");
  EXPECT_EQ(DefaultFor("image/bmp"), bmp_default) << "the BMP files' program is not ours to change";
  const std::string cache = test::ReadFile(data_ + "/applications/mimeinfo.cache");
  EXPECT_NE(cache.find("image/x-kvd=kvd.desktop;"), std::string::npos) << cache;
  EXPECT_EQ(cache.find("image/bmp"), std::string::npos) << cache;
  const test::RunResult valid = desktop::RunTool("desktop-file-validate", {data_ + "/applications/kvd.desktop"});
  EXPECT_EQ(valid.exit_code, 0);
  EXPECT_EQ(valid.output + valid.error, "");

  // A double-click runs the converter beside setup on the file alone.
  const desktop::KeyFile entry = desktop::ParseKeyFile(test::ReadFile(data_ + "/applications/kvd.desktop"));
  EXPECT_EQ(desktop::ExecCommand(entry.at("Desktop Entry").at("Exec"), sample),
            (std::vector<std::string>{folder_ + "/KVD", sample}));
  EXPECT_EQ(entry.at("Desktop Entry").at("MimeType"), "image/x-kvd;");
}

// Each verb, run as the file manager runs it on a file in a folder of
// pictures, converts that file with the converter beside setup.
TEST_F(SetupDesktopTest, EveryVerbConvertsWithTheConverterBesideSetup) {
  ASSERT_EQ(Install(folder_).exit_code, 0);
  const struct {
    const char* file;   // under the data folder
    const char* group;  // the action of a desktop entry; empty for a script
    const char* label;
    const char* source;
    const char* target;
  } verbs[] = {
      {"applications/kvd.desktop", "Desktop Action ConvertToBitmap", "Convert to Bitmap", "face.kvd", "face.bmp"},
      {"kio/servicemenus/kvd-convert-to-bitmap.desktop", "Desktop Action ConvertToBitmap", "Convert to Bitmap",
       "face.kvd", "face.bmp"},
      {"kio/servicemenus/kvd-convert-to-kvd.desktop", "Desktop Action ConvertToKvd", "Convert to KVD", "face.bmp",
       "face.kvd"},
      {"nautilus/scripts/Convert to Bitmap", "", "Convert to Bitmap", "face.kvd", "face.bmp"},
      {"nautilus/scripts/Convert to KVD", "", "Convert to KVD", "face.bmp", "face.kvd"},
  };
  for (const auto& verb : verbs) {
    SCOPED_TRACE(verb.file);
    const std::string pictures = root_ / "pictures";
    fs::remove_all(pictures);
    fs::create_directories(pictures);
    const std::string source = pictures + "/" + verb.source;
    if (std::string(verb.source) == "face.bmp") {
      test::MakeBmp(source, 2, 2, RedOverBlue);
    } else {
      test::WriteFile(source, kKvd);
    }
    test::RunOptions options = Options();
    options.cwd = pictures;
    test::RunResult result;
    if (*verb.group) {
      const desktop::KeyFile file = desktop::ParseKeyFile(test::ReadFile(data_ + "/" + verb.file));
      ASSERT_EQ(file.count(verb.group), 1u);
      EXPECT_EQ(file.at(verb.group).at("Name"), verb.label);
      const std::vector<std::string> command = desktop::ExecCommand(file.at(verb.group).at("Exec"), source);
      ASSERT_GE(command.size(), 2u);
      EXPECT_EQ(command[0], folder_ + "/KVD");
      result = test::Run(command[0], std::vector<std::string>(command.begin() + 1, command.end()), options);
    } else {
      // The file manager starts a script in the files' folder, with their
      // names; here with a second file of the type that is not there.
      EXPECT_EQ(fs::path(verb.file).filename(), verb.label);
      const std::string source_name = verb.source;
      result = test::Run(data_ + "/" + verb.file, {verb.source, "missing" + source_name.substr(4)}, options);
    }
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(result.output + result.error, "");
    ASSERT_TRUE(test::Exists(pictures + "/" + verb.target));
    if (std::string(verb.target) == "face.kvd") {
      EXPECT_EQ(test::ReadFile(pictures + "/face.kvd"), kKvd);
    } else {
      TBitmap picture;
      picture.LoadFromFile(pictures + "/face.bmp");
      EXPECT_EQ(picture.Width(), 2);
      EXPECT_EQ(picture.Pixel(1, 0), 0x0000FFu);
      EXPECT_EQ(picture.Pixel(0, 1), 0xFF0000u);
    }
  }
}

// The icons of the program and of the KVD file type, in every size of the
// icon theme, are what the drawing script draws.
TEST(DesktopIcons, AreTheDrawingScriptsOutput) {
  if (desktop::Tool("python3").empty()) {
    GTEST_SKIP() << "no python3";
  }
  test::TempDir drawn;
  const test::RunResult run = test::Run(desktop::Tool("python3"), {KVD_SOURCE_DIR "/scripts/make-icons", drawn.path()});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  const auto expected = desktop::Snapshot(drawn / "hicolor");
  EXPECT_EQ(desktop::Snapshot(kDesktopSource + "/icons/hicolor"), expected);
  for (int size : kIconSizes) {
    const std::string n = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(expected.count(n + "/mimetypes/image-x-kvd.png"), 1u) << n;
    EXPECT_EQ(expected.count(n + "/apps/kvd.png"), 1u) << n;
  }
}

// The scripts are offered on every file: each acts on its own type only
// and reports the rest, and reports a converter that is gone.
TEST_F(SetupDesktopTest, TheScriptsReportFilesOfAnotherTypeAndAConverterThatIsGone) {
  ASSERT_EQ(Install(folder_).exit_code, 0);
  const std::string pictures = root_ / "pictures";
  fs::create_directories(pictures);
  test::MakeBmp(pictures + "/face.bmp", 2, 2, RedOverBlue);
  test::WriteFile(pictures + "/face.kvd", kKvd);
  test::WriteFile(pictures + "/notes.txt", "text");
  const auto before = desktop::Snapshot(pictures);
  const struct {
    const char* script;
    const char* file;
    std::string report;
  } cases[] = {
      {"Convert to KVD", "face.kvd", "Convert to KVD: \"face.kvd\" is not a BMP file.\n"},
      {"Convert to KVD", "notes.txt", "Convert to KVD: \"notes.txt\" is not a BMP file.\n"},
      {"Convert to Bitmap", "face.bmp", "Convert to Bitmap: \"face.bmp\" is not a KVD image.\n"},
  };
  test::RunOptions options = Options();
  options.cwd = pictures;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " on " + c.file);
    const test::RunResult result = test::Run(data_ + "/nautilus/scripts/" + c.script, {c.file}, options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.error, c.report);
    EXPECT_EQ(desktop::Snapshot(pictures), before);
  }
  // Copied elsewhere, and the converter gone with the package.
  fs::remove(folder_ + "/KVD");
  const test::RunResult gone = test::Run(data_ + "/nautilus/scripts/Convert to KVD", {"face.bmp"}, options);
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_NE(gone.error.find("is not installed any more"), std::string::npos) << gone.error;
  EXPECT_EQ(desktop::Snapshot(pictures), before);
}

TEST_F(SetupDesktopTest, UninstallRemovesExactlyWhatTheInstallWrote) {
  // The user's own files among ours: another program's entry, type, script
  // and icon.
  const std::map<std::string, std::string> own = {
      {"applications/other.desktop", "[Desktop Entry]\nType=Application\nName=Other\nExec=other %f\n"},
      {"mime/packages/other.xml",
       "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
       "<mime-type type=\"application/x-other\"><glob pattern=\"*.oth\"/></mime-type>\n</mime-info>\n"},
      {"nautilus/scripts/My script", "#!/bin/sh\n"},
      {"icons/hicolor/48x48/apps/other.png", "png"},
  };
  for (const auto& [name, text] : own) {
    fs::create_directories(fs::path(data_ + "/" + name).parent_path());
    test::WriteFile(data_ + "/" + name, text);
  }
  const std::string other = root_ / "a.oth";
  test::WriteFile(other, kKvd);
  ASSERT_EQ(Install(folder_).exit_code, 0);
  const auto installed = desktop::Snapshot(data_);
  EXPECT_EQ(TypeOf(other), "application/x-other");

  // No changes nothing.
  for (const char* answer : {"n\n", "\x04"}) {
    EXPECT_EQ(Uninstall(folder_, answer).exit_code, 0);
    EXPECT_EQ(desktop::Snapshot(data_), installed);
  }

  const test::RunResult result = Uninstall(folder_, "y\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.error, "");
  const auto after = desktop::Snapshot(data_);
  for (const auto& [name, what] : after) {
    if (what == "folder" || IsDatabaseFile(name)) continue;
    EXPECT_EQ(own.count(name), 1u) << name << " is left";
  }
  for (const auto& [name, text] : own) EXPECT_EQ(test::ReadFile(data_ + "/" + name), text) << name;
  // The databases forgot the type and the entry, and kept the rest.
  EXPECT_EQ(TypeOf(KvdSample()), "application/octet-stream");
  EXPECT_EQ(TypeOf(other), "application/x-other");
  EXPECT_EQ(test::ReadFile(data_ + "/applications/mimeinfo.cache").find("kvd"), std::string::npos);
  EXPECT_FALSE(test::Exists(folder_)) << "the program's folder goes as before";
}

// The uninstall takes away the folders the install made, once they are
// empty, and the registry store that holds nothing but empty keys; a folder
// that was there before stays, empty as it is.
TEST_F(SetupDesktopTest, UninstallRemovesTheFoldersItMadeButNoneThatWasThere) {
  const std::vector<std::string> there_before = {"nautilus/scripts", "icons/hicolor/48x48/apps"};
  for (const std::string& folder : there_before) fs::create_directories(data_ + "/" + folder);
  ASSERT_EQ(Install(folder_).exit_code, 0);
  ASSERT_TRUE(test::Exists(root_ / "config/kvd/registry"));
  ASSERT_EQ(Uninstall(folder_, "y\n").exit_code, 0);
  for (const std::string& folder : there_before) EXPECT_TRUE(fs::is_directory(data_ + "/" + folder)) << folder;
  for (const char* gone : {"kio", "mime/packages", "icons/hicolor/16x16", "icons/hicolor/48x48/apps/kvd.png",
                           "nautilus/scripts/Convert to KVD"}) {
    EXPECT_FALSE(fs::exists(data_ + "/" + gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(root_ / "config/kvd")) << "the registry store and its folder";
  EXPECT_TRUE(fs::is_directory(root_ / "config"));
  // What is left in the data folder: the folders that were there, and the
  // desktop's databases with what holds them.
  for (const auto& [name, what] : desktop::Snapshot(data_)) {
    if (IsDatabaseFile(name)) continue;
    bool expected = name == "mime" || name == "applications" || name == "nautilus" || name == "icons" ||
                    name == "icons/hicolor" || name == "icons/hicolor/48x48";
    for (const std::string& folder : there_before) expected = expected || name == folder;
    EXPECT_TRUE(expected) << name << " is left";
  }
}

// The install follows the converter when it is moved: run from another
// folder, it points the same files there; the uninstall of any copy
// removes them.
TEST_F(SetupDesktopTest, TheFilesFollowTheConverterToAnotherFolder) {
  ASSERT_EQ(Install(folder_).exit_code, 0);
  const std::string moved = Place(root_ / "elsewhere");
  ASSERT_EQ(Install(moved).exit_code, 0);
  for (const char* file : {"applications/kvd.desktop", "kio/servicemenus/kvd-convert-to-kvd.desktop"}) {
    const std::string text = test::ReadFile(data_ + "/" + file);
    EXPECT_EQ(text.find("Programs"), std::string::npos) << file;
    EXPECT_NE(text.find(moved + "/KVD"), std::string::npos) << file;
  }
  EXPECT_NE(test::ReadFile(data_ + "/nautilus/scripts/Convert to KVD").find("'" + moved + "/KVD'"), std::string::npos);

  ASSERT_EQ(Uninstall(folder_, "y\n").exit_code, 0);
  for (const auto& [name, executable] : OurFiles()) EXPECT_FALSE(test::Exists(data_ + "/" + name)) << name;
}

// A file of one of our names that setup did not write (the user's own
// entry, a link, another icon) is neither replaced nor removed.
TEST_F(SetupDesktopTest, FilesOfOurNamesThatSetupDidNotWriteStay) {
  const std::string target = root_ / "target.sh";
  test::WriteFile(target, "#!/bin/sh\necho mine\n");
  const std::map<std::string, std::string> own = {
      {"applications/kvd.desktop", "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine %f\n"},
      {"icons/hicolor/48x48/apps/kvd.png", "my icon"},
  };
  for (const auto& [name, text] : own) {
    fs::create_directories(fs::path(data_ + "/" + name).parent_path());
    test::WriteFile(data_ + "/" + name, text);
  }
  fs::create_directories(data_ + "/nautilus/scripts");
  fs::create_symlink(target, data_ + "/nautilus/scripts/Convert to KVD");

  for (const char* step : {"install", "uninstall"}) {
    SCOPED_TRACE(step);
    const test::RunResult result = std::string(step) == "install" ? Install(folder_) : Uninstall(folder_, "y\n");
    EXPECT_EQ(result.exit_code, 0);
    for (const auto& [name, text] : own) EXPECT_EQ(test::ReadFile(data_ + "/" + name), text) << name;
    EXPECT_EQ(fs::read_symlink(data_ + "/nautilus/scripts/Convert to KVD"), target);
    EXPECT_EQ(test::ReadFile(target), "#!/bin/sh\necho mine\n");
    // The rest is written, and goes again.
    EXPECT_EQ(test::Exists(data_ + "/nautilus/scripts/Convert to Bitmap"), std::string(step) == "install");
  }
}

// The data folder is XDG_DATA_HOME when that is an absolute path, and
// ~/.local/share otherwise.
TEST_F(SetupDesktopTest, TheDataFolderIsTheUsersOwn) {
  const struct {
    std::string xdg_data_home;
    std::string expected;
  } cases[] = {
      {root_ / "mine", root_ / "mine"},
      {"", home_ + "/.local/share"},
      {"relative/share", home_ + "/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("XDG_DATA_HOME=" + c.xdg_data_home);
    fs::remove_all(root_ / "mine");
    fs::remove_all(home_ + "/.local");
    EXPECT_EQ(test::Run(folder_ + "/setup", {}, Options(c.xdg_data_home)).exit_code, 0);
    EXPECT_TRUE(test::Exists(c.expected + "/applications/kvd.desktop"));
    EXPECT_FALSE(test::Exists(root_ / "relative"));
  }
}

TEST_F(SetupDesktopTest, ADataFolderThatCannotBeWrittenIsReported) {
  // A file where the data folder should be: no folder can be made in it.
  test::WriteFile(data_, "not a folder");
  const test::RunResult result = Install(folder_);
  EXPECT_EQ(result.exit_code, 1);
  const std::string head = "Exception EFCreateError in module setup at ";
  EXPECT_EQ(result.error.substr(0, head.size()), head) << result.error;
  EXPECT_NE(result.error.find("Cannot create file \"" + data_ + "/"), std::string::npos) << result.error;
  EXPECT_EQ(test::ReadFile(data_), "not a folder");
}

}  // namespace
