// The built converter, run as a user runs it, on real files in temporary
// folders: each mode, the question before replacing a file, and every
// failure with its report and exit code.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bmp_test_support.h"
#include "converter/kvd_unit.h"
#include "converter_cases.h"
#include "converter_failure_cases.h"
#include "platform/file_names.h"
#include "platform/graphics.h"
#include "test_support.h"

namespace {

using test::BmpPixels;
using test::ExpectFailure;
using test::ExpectSamePicture;
using test::ExpectScaledAverages;
using test::Gradient;
using test::MakeBmp;
using test::MakeKvd;
using test::Noise;
using test::ReadBmpPixels;
using test::ReadFile;
using test::Records;
using test::RunWithTerminal;
using test::TempDir;
using test::WriteFile;

const std::string kConverter = std::string(KVD_BIN_DIR) + "/KVD";
const std::string kQuestionEnd = " already exists.\nDo you want to replace it?\n";

void ExpectSilentSuccess(const test::RunResult& result) {
  EXPECT_EQ(0, result.exit_code);
  EXPECT_EQ("", result.output);
  EXPECT_EQ("", result.error);
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::stat(path.c_str(), &st));
  return st.st_mode & 07777;
}

TEST(Converter, RoundTripsPicturesThroughBothSwitches) {
  for (const auto& picture : test::kRoundTripPictures) {
    SCOPED_TRACE(picture.name);
    TempDir dir;
    MakeBmp(dir / "face.bmp", picture.width, picture.height, picture.color);
    ExpectSilentSuccess(test::Run(kConverter, {dir / "face.bmp", "/br"}));
    ASSERT_TRUE(test::Exists(dir / "face.kvd"));

    // Decode a copy, so that its BMP is a new file.
    test::CopyFile(dir / "face.kvd", dir / "copy.kvd");
    ExpectSilentSuccess(test::Run(kConverter, {dir / "copy.kvd", "/rb"}));
    ExpectSamePicture(dir / "face.bmp", dir / "copy.bmp");
    EXPECT_EQ((std::vector<std::string>{"copy.bmp", "copy.kvd", "face.bmp", "face.kvd"}), test::ListDir(dir.path()));
  }
}

// Command lines that do nothing, and one with more arguments than it takes.
TEST(Converter, EndsSilentlyWithoutWorkAndIgnoresArgumentsAfterTheSecond) {
  for (const auto& c : test::kCommandLineCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::SetUpCommandLineFolder(dir);
    ExpectSilentSuccess(test::Run(kConverter, test::Arguments(c, [&](const std::string& name) { return dir / name; })));
    EXPECT_EQ(c.after, test::ListDir(dir.path()));
  }
}

TEST(Converter, TargetsAreNamedFromTheSource) {
  TempDir dir;
  test::SetUpTargetNameFolder(dir);
  test::RunOptions in_dir;
  in_dir.cwd = dir.path();
  for (const auto& c : test::kTargetNameCases) {
    SCOPED_TRACE(c.name);
    ExpectSilentSuccess(test::Run(kConverter, {c.source, c.mode}, in_dir));
    EXPECT_TRUE(test::Exists(dir / c.target));
    EXPECT_EQ((std::vector<std::string>{"a.b"}), test::ListDir(dir.path()));
    ::unlink((dir / c.target).c_str());
  }
}

TEST(Converter, RelativePathsAndTheQuestionText) {
  TempDir dir;
  test::SetUpQuestionNameFolder(dir);
  test::RunOptions in_dir;
  in_dir.cwd = dir.path();
  for (const auto& c : test::kQuestionNameCases) {
    SCOPED_TRACE(c.name);
    auto result = RunWithTerminal(kConverter, {c.source, c.mode}, {"y\n"}, "[YES/no] ", in_dir);
    EXPECT_EQ(0, result.exit_code) << result.error;
    // The caption, then the text as formed from the relative argument, once.
    EXPECT_NE(std::string::npos, result.output.find("Warning\r\n" + std::string(c.target) +
                                                    " already exists.\r\nDo you want to replace it?"))
        << result.output;
    EXPECT_EQ(1, test::CountOf(result.output, "already exists"));
    EXPECT_NE("earlier", ReadFile(dir / c.target));
  }
}

TEST(Converter, TheQuestionDecidesWhetherTheTargetIsReplaced) {
  const struct {
    const char* name;
    std::vector<std::string> answers;
    bool replaced;
  } answers[] = {
      {"yes", {"yes\n"}, true},
      {"y in capitals", {"Y\n"}, true},
      {"default button", {"\n"}, true},
      {"closed (end of input)", {"\x04"}, false},
      {"no", {"n\n"}, false},
      {"NO", {"NO\n"}, false},
      {"escape", {"\x1b\n"}, false},
      {"nonsense, then no", {"maybe\n", "no\n"}, false},
      {"nonsense, then end of input", {"maybe\n", "\x04"}, false},
  };
  for (const auto& c : test::kReplaceCases) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(std::string(c.mode) + " answered " + answer.name);
      TempDir dir;
      test::SetUpReplace(dir, c);
      auto result = RunWithTerminal(kConverter, {dir / c.source, c.mode}, answer.answers);
      EXPECT_EQ(0, result.exit_code) << result.error;
      EXPECT_EQ("", result.error);
      EXPECT_EQ(static_cast<int>(answer.answers.size()), test::CountOf(result.output, "[YES/no] "));
      test::ExpectReplaced(dir, c, answer.replaced);
    }
  }
}

// Without a terminal, in a graphical session, the question is a window of
// the dialog program; here stand-ins that end as the real ones do. Only
// the end that means Yes (exit code 0) replaces the target.
TEST(Converter, OnlyYesInTheWindowReplacesTheTarget) {
  const struct {
    const char* name;
    const char* program;
    const char* body;
    bool replaced;
  } ends[] = {
      {"zenity Yes", "zenity", "exit 0\n", true},
      {"zenity No, Escape or the close box", "zenity", "exit 1\n", false},
      {"zenity timed out", "zenity", "exit 5\n", false},
      {"zenity failed", "zenity", "exit 255\n", false},
      {"zenity killed", "zenity", "kill -KILL $$\n", false},
      {"kdialog Yes", "kdialog", "exit 0\n", true},
      {"kdialog No", "kdialog", "exit 1\n", false},
      {"kdialog Escape or the close box", "kdialog", "exit 2\n", false},
      {"kdialog killed", "kdialog", "kill -TERM $$\n", false},
  };
  for (const auto& c : test::kReplaceCases) {
    for (const auto& end : ends) {
      SCOPED_TRACE(std::string(c.mode) + " answered by " + end.name);
      TempDir dir;
      TempDir bin;
      test::SetUpReplace(dir, c);
      test::WriteScript(bin / end.program, end.body);
      test::RunOptions options;
      options.env = {"DISPLAY=:0", "WAYLAND_DISPLAY=", "PATH=" + bin.path(),
                     std::string("XDG_CURRENT_DESKTOP=") + (std::string(end.program) == "kdialog" ? "KDE" : "GNOME")};
      ExpectSilentSuccess(test::Run(kConverter, {dir / c.source, c.mode}, options));
      test::ExpectReplaced(dir, c, end.replaced);
    }
  }
}

// At a terminal the command line says what it did not do; without one it
// stays silent, with exit code 0 either way.
TEST(Converter, AtATerminalTheCommandLineSaysWhatItDidNot) {
  TempDir dir;
  MakeBmp(dir / "a.bmp", 2, 2, Gradient);
  ::mkdir((dir / "folder").c_str(), 0755);
  ASSERT_EQ(0, ::mkfifo((dir / "fifo.bmp").c_str(), 0644));
  const std::string usage = "Usage: KVD <file> /br";
  const std::string not_a_file = ": not a file; expected a BMP or KVD file (KVD --help)\n";
  const std::string no_switch = ": no such switch; expected /br, /rb or none (KVD --help)\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string output;  // what standard output begins with
    std::string error;   // standard error, whole
  } cases[] = {
      {"no argument", {}, usage, ""},
      {"--help", {"--help"}, usage, ""},
      {"-h", {"-h"}, usage, ""},
      {"--version", {"--version"}, "KVD 1.0.0\r\n", ""},
      {"a missing file", {dir / "missing.bmp", "/br"}, "", "KVD: " + dir / "missing.bmp" + not_a_file},
      {"a folder", {dir / "folder", "/br"}, "", "KVD: " + dir / "folder" + not_a_file},
      {"a FIFO", {dir / "fifo.bmp", "/br"}, "", "KVD: " + dir / "fifo.bmp" + not_a_file},
      {"a control byte", {dir / "a\x1b[2J.bmp"}, "", "KVD: " + dir / "a\\x1B[2J.bmp" + not_a_file},
      {"-br", {dir / "a.bmp", "-br"}, "", "KVD: -br" + no_switch},
      {"/BR", {dir / "a.bmp", "/BR"}, "", "KVD: /BR" + no_switch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at_terminal = RunWithTerminal(kConverter, c.args, {});
    EXPECT_EQ(0, at_terminal.exit_code);
    EXPECT_EQ(0u, at_terminal.output.find(c.output)) << at_terminal.output;
    if (c.output.empty()) {
      EXPECT_EQ("", at_terminal.output);
    }
    EXPECT_EQ(c.error, at_terminal.error);
    ExpectSilentSuccess(test::Run(kConverter, c.args));
  }
  // The usage in full, line by line, as the terminal shows it.
  const auto usage_run = RunWithTerminal(kConverter, {"--help"}, {});
  EXPECT_EQ(5, test::CountOf(usage_run.output, "\r\n")) << usage_run.output;
  EXPECT_NE(std::string::npos, usage_run.output.find("KVD <file> /rb")) << usage_run.output;
  EXPECT_EQ((std::vector<std::string>{"a.bmp", "fifo.bmp", "folder"}), test::ListDir(dir.path()));
}

// A KVD image keeps no alpha: at a terminal, BMP to KVD says so in one line
// when the BMP file's alpha made a pixel transparent, and only then.
TEST(Converter, AtATerminalDroppedTransparencyIsNoted) {
  const std::vector<uint32_t> argb = {0xFF0000, 0x00FF00, 0x0000FF, 0xFF000000};
  auto pixels32 = [](uint32_t a, uint32_t b) {
    std::string rows;
    bmp_test::AppendU32(rows, a);
    bmp_test::AppendU32(rows, b);
    return rows;
  };
  const struct {
    const char* name;
    std::string bytes;
    bool noted;
  } cases[] = {
      {"32 bits, a pixel half transparent",
       bmp_test::BmpBuild()
           .HeaderSize(124)
           .Size(2, 1)
           .Bits(32)
           .Compression(3)
           .Masks(argb)
           .Pixels(pixels32(0xFF102030, 0x80102030))
           .Bytes(),
       true},
      {"32 bits, all opaque",
       bmp_test::BmpBuild()
           .HeaderSize(124)
           .Size(2, 1)
           .Bits(32)
           .Compression(3)
           .Masks(argb)
           .Pixels(pixels32(0xFF102030, 0xFFFFFFFF))
           .Bytes(),
       false},
      {"alpha bit fields after a 40-byte header",
       bmp_test::BmpBuild()
           .Size(2, 1)
           .Bits(32)
           .Compression(6)
           .Masks(argb)
           .Pixels(pixels32(0x00000000, 0xFF000000))
           .Bytes(),
       true},
      {"32 bits without an alpha mask (the fourth byte unused)",
       bmp_test::BmpBuild().Size(2, 1).Bits(32).Pixels(pixels32(0x00102030, 0x00102030)).Bytes(), false},
      {"16 bits, one bit of alpha",
       bmp_test::BmpBuild()
           .HeaderSize(56)
           .Size(2, 1)
           .Bits(16)
           .Compression(3)
           .Masks({0x7C00, 0x03E0, 0x001F, 0x8000})
           .Pixels(std::string("\xFF\xFF\xFF\x7F", 4))
           .Bytes(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "a.bmp", c.bytes);
    const auto result = RunWithTerminal(kConverter, {dir / "a.bmp", "/br"}, {});
    EXPECT_EQ(0, result.exit_code) << result.error;
    EXPECT_EQ(c.noted ? "KVD: " + dir / "a.bmp" + ": transparency dropped (a KVD image keeps the colours only)\n" : "",
              result.error);
    EXPECT_TRUE(test::Exists(dir / "a.kvd"));
    ::unlink((dir / "a.kvd").c_str());
    ExpectSilentSuccess(test::Run(kConverter, {dir / "a.bmp", "/br"}));
  }
}

// A file whose name is a switch of the command line is converted as any.
TEST(Converter, AFileNamedLikeAnOptionIsStillAFile) {
  TempDir dir;
  MakeBmp(dir / "-h", 2, 2, Gradient);
  test::RunOptions in_dir;
  in_dir.cwd = dir.path();
  const auto result = RunWithTerminal(kConverter, {"-h", "/br"}, {}, "[YES/no] ", in_dir);
  EXPECT_EQ(0, result.exit_code);
  EXPECT_EQ("", result.output);
  EXPECT_TRUE(test::Exists(dir / "-h.kvd"));
}

// Started by a file manager, the failure window names the file below the
// report, which stays as it is on standard error.
TEST(Converter, TheFailureWindowNamesTheFile) {
  TempDir dir;
  MakeKvd(dir / "face.kvd", 5, 4, Gradient);
  const std::string bytes = ReadFile(dir / "face.kvd");
  WriteFile(dir / "cut.kvd", bytes.substr(0, bytes.size() - 12));
  ::mkdir((dir / "bin").c_str(), 0755);
  test::WriteScript(dir / "bin/zenity", "printf '%s\\n' \"$@\" > \"" + dir / "window" + "\"\nexit 0\n");
  test::RunOptions options;
  options.env = {"DISPLAY=:0", "PATH=" + dir / "bin", "XDG_CURRENT_DESKTOP=GNOME"};
  options.cwd = dir.path();
  const auto result = test::Run(kConverter, {"cut.kvd", "/rb"}, options);
  EXPECT_EQ("Read beyond end of file.", ExpectFailure(result, "EInOutError"));
  EXPECT_EQ(std::string::npos, result.error.find("File: "));
  const std::string window = ReadFile(dir / "window");
  EXPECT_NE(std::string::npos, window.find("Read beyond end of file.\n\nFile: " + dir / "cut.kvd\n")) << window;
}

TEST(Converter, WithoutATerminalNothingIsReplaced) {
  TempDir dir;
  MakeBmp(dir / "a.bmp", 2, 2, Gradient);
  WriteFile(dir / "a.kvd", "earlier");
  ExpectSilentSuccess(test::Run(kConverter, {dir / "a.bmp", "/br"}));
  EXPECT_EQ("earlier", ReadFile(dir / "a.kvd"));
}

// The open mode: the converter in a folder of its own, a stand-in for
// xdg-open that records how it was started, and the user's cache folder in
// the test's folder.
class OpenMode : public testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "app").c_str(), 0755);
    ::mkdir((dir_ / "stub").c_str(), 0755);
    test::CopyFile(kConverter, app_ + "/KVD");
    test::WriteScript(dir_ / "stub/xdg-open", "printf '%s|%s\\n' \"$*\" \"$(pwd)\" >> \"" + log_ + "\"\nexit 0\n");
    options_.prepend_path = {dir_ / "stub"};
    options_.env = {"XDG_CACHE_HOME=" + dir_ / "cache"};
    MakeBmp(dir_ / "face.bmp", 6, 5, Gradient);
    MakeKvd(dir_ / "face.kvd", 6, 5, Gradient);
  }

  // Runs the converter and waits for it and for the viewer it may have
  // started, which runs detached.
  test::RunResult RunConverter(const std::vector<std::string>& args) { return RunWaiting(app_ + "/KVD", args); }
  test::RunResult RunWaiting(const std::string& program, const std::vector<std::string>& args) {
    test::RunOptions options = options_;
    options.wait_for_descendants = true;
    return test::Run(program, args, options);
  }

  // What the stand-in recorded: empty when it was never started.
  std::string Log() { return test::Exists(log_) ? ReadFile(log_) : ""; }

  // The pictures written so far: "<folder>/<name>" below the picture folder.
  std::vector<std::string> Pictures() {
    std::vector<std::string> found;
    if (!test::Exists(pictures_)) return found;
    for (const std::string& folder : test::ListDir(pictures_)) {
      for (const std::string& name : test::ListDir(pictures_ + "/" + folder)) found.push_back(folder + "/" + name);
    }
    return found;
  }

  TempDir dir_;
  std::string app_ = dir_ / "app";
  std::string log_ = dir_ / "opened.log";
  std::string pictures_ = dir_ / "cache/kvd";
  test::RunOptions options_;
};

TEST_F(OpenMode, DecodesIntoAPictureOfItsOwnAndAsksTheShell) {
  ExpectSilentSuccess(RunConverter({dir_ / "face.kvd"}));
  // One new folder in the user's picture folder, the picture named after
  // its source; the viewer gets its full path, in its folder.
  std::vector<std::string> pictures = Pictures();
  ASSERT_EQ(1u, pictures.size());
  const std::string picture = pictures_ + "/" + pictures[0];
  EXPECT_EQ("face.bmp", ExtractFileName(picture));
  ExpectSamePicture(dir_ / "face.bmp", picture);
  EXPECT_EQ(picture + "|" + ExtractFileDir(picture) + "\n", Log());
  EXPECT_EQ(0700u, ModeOf(pictures_));
  EXPECT_EQ(0700u, ModeOf(ExtractFileDir(picture)));
  EXPECT_EQ(std::vector<std::string>{"KVD"}, test::ListDir(app_)) << "the program's folder is not written";
}

TEST_F(OpenMode, DecodesWhateverTheExtensionAndShowsTheSamePictureWhileTheFileIsUnchanged) {
  test::CopyFile(dir_ / "face.kvd", dir_ / "face.txt");
  // An empty second argument is the open mode too.
  ExpectSilentSuccess(RunConverter({dir_ / "face.txt", ""}));
  std::vector<std::string> first = Pictures();
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ("face.bmp", ExtractFileName(first[0]));
  ExpectSamePicture(dir_ / "face.bmp", pictures_ + "/" + first[0]);
  // Opened again, unchanged: the same picture, not decoded again (a mark
  // put into it stays).
  const std::string picture = pictures_ + "/" + first[0];
  WriteFile(picture, ReadFile(picture) + "mark");
  ExpectSilentSuccess(RunConverter({dir_ / "face.txt"}));
  EXPECT_EQ(first, Pictures());
  EXPECT_EQ("mark", ReadFile(picture).substr(ReadFile(picture).size() - 4));
  const std::string shown = picture + "|" + ExtractFileDir(picture) + "\n";
  EXPECT_EQ(shown + shown, Log());
  // Changed: a picture of its own.
  MakeKvd(dir_ / "face.txt", 3, 2, [](int, int) { return 0x00FF00u; });
  ExpectSilentSuccess(RunConverter({dir_ / "face.txt"}));
  std::vector<std::string> pictures = Pictures();
  ASSERT_EQ(2u, pictures.size());
  for (const std::string& name : pictures) {
    if (name == first[0]) continue;
    TBitmap bitmap;
    bitmap.LoadFromFile(pictures_ + "/" + name);
    EXPECT_EQ(3, bitmap.Width());
    EXPECT_EQ(0x00FF00u, bitmap.Pixel(0, 0));
  }
}

TEST_F(OpenMode, TheViewerGetsItsThreeStreamsAndNoDescriptorOfOurs) {
  // The converter inherits a descriptor of a file of the test's (as from a
  // file manager that leaks one); the stand-in has find list what the
  // stand-in itself holds, "<descriptor> -> <target>" a line.
  const std::string marker = dir_ / "inherited.marker";
  WriteFile(marker, "");
  test::WriteScript(dir_ / "stub/xdg-open",
                    "find /proc/$$/fd -mindepth 1 -fprintf \"" + log_ + "\" '%f -> %l\\n'\nexit 0\n");
  ExpectSilentSuccess(
      RunWaiting("/bin/sh", {"-c", "exec 7< \"$0\"; exec \"$@\"", marker, app_ + "/KVD", dir_ / "face.kvd"}));
  const std::string held = "\n" + Log();
  for (const char* stream : {"\n0 -> /dev/null\n", "\n1 -> /dev/null\n", "\n2 -> /dev/null\n"}) {
    EXPECT_NE(std::string::npos, held.find(stream)) << held;
  }
  EXPECT_EQ(std::string::npos, held.find("inherited.marker")) << held;
  EXPECT_EQ(std::string::npos, held.find("face.")) << held;
}

TEST_F(OpenMode, AShellThatCannotOpenThePictureIsAFailure) {
  const struct {
    const char* name;
    std::string xdg_open;  // the stand-in's script; empty: none on PATH
  } cases[] = {
      {"no xdg-open", ""},
      {"xdg-open fails at once", "echo 'no method available' >&2\nexit 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunOptions options = options_;
    options.prepend_path.clear();
    if (c.xdg_open.empty()) {
      options.env.push_back("PATH=" + dir_ / "nowhere");
    } else {
      ::mkdir((dir_ / "failing").c_str(), 0755);
      test::WriteScript(dir_ / "failing/xdg-open", c.xdg_open);
      options.prepend_path = {dir_ / "failing"};
    }
    auto result = test::Run(app_ + "/KVD", {dir_ / "face.kvd"}, options);
    std::vector<std::string> pictures = Pictures();
    ASSERT_EQ(1u, pictures.size());
    EXPECT_EQ("Cannot show file \"" + pictures_ + "/" + pictures[0] +
                  "\". No application is associated with the specified file for this operation.",
              ExpectFailure(result, "EOSError"));
  }
}

TEST_F(OpenMode, PicturesOfEarlierOpensGoAfterADay) {
  // A viewer holds no file from being deleted here: the held ones are
  // Windows's own.
  std::vector<test::EarlierOpen> earlier;
  for (const auto& e : test::kEarlierOpens) {
    if (!e.held) earlier.push_back(e);
  }
  for (const auto& e : earlier) {
    ::mkdir((dir_ / "cache").c_str(), 0700);
    ::mkdir(pictures_.c_str(), 0700);
    ::mkdir((pictures_ + "/" + e.folder).c_str(), 0700);
    WriteFile(pictures_ + "/" + e.folder + "/old.bmp", "old");
    const timespec times[2] = {{time(nullptr) - e.age, 0}, {time(nullptr) - e.age, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (pictures_ + "/" + e.folder).c_str(), times, 0));
  }
  ExpectSilentSuccess(RunConverter({dir_ / "face.kvd"}));
  std::vector<std::string> pictures = Pictures();
  EXPECT_EQ(2u, pictures.size());  // the hour-old one and the new one
  for (const auto& e : earlier) {
    EXPECT_EQ(e.kept, test::Exists(pictures_ + "/" + e.folder)) << e.folder;
  }
}

TEST_F(OpenMode, APictureFolderThatIsNotTheUsersIsRefused) {
  // A link, even to a folder of the user's, and a file: nothing is written
  // through them, and nothing is opened.
  const std::string elsewhere = dir_ / "elsewhere";
  ::mkdir(elsewhere.c_str(), 0700);
  ::mkdir((dir_ / "cache").c_str(), 0700);
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(0, ::symlink(elsewhere.c_str(), pictures_.c_str())); }},
      {"a file", [&] { WriteFile(pictures_, "not a folder"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto result = RunConverter({dir_ / "face.kvd"});
    EXPECT_EQ("Cannot create file \"" + pictures_ + "\". Permission denied.", ExpectFailure(result, "EFCreateError"));
    EXPECT_TRUE(test::ListDir(elsewhere).empty());
    ::unlink(pictures_.c_str());
  }
  EXPECT_EQ("", Log()) << "nothing is opened";
}

TEST_F(OpenMode, ADamagedFileIsReportedAndNothingIsOpened) {
  WriteFile(dir_ / "cut.kvd", test::CutShort(ReadFile(dir_ / "face.kvd")));
  auto result = RunConverter({dir_ / "cut.kvd"});
  EXPECT_EQ(test::kCutShortMessage, ExpectFailure(result, test::kCutShortKind));
  EXPECT_TRUE(Pictures().empty());
  EXPECT_EQ("", Log()) << "nothing is opened";
}

TEST_F(OpenMode, APictureLargerThanAViewerShowsIsWrittenScaledDown) {
  // 24 bytes that say 37000 x 37000 (a BMP file of 4 GB at that size), and
  // pictures of one colour wider or taller than the limit: each written
  // with its longest side 8192, the aspect kept, in the picture's colour.
  const struct {
    int width, height;
    uint32_t shown_width, shown_height;
  } cases[] = {
      {37000, 37000, 8192, 8192},
      {37000, 3, 8192, 1},
      {5, 20000, 2, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const std::string name = "big" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".kvd";
    WriteFile(dir_ / name,
              Records({{c.width, c.height, 0x336699}, {0, c.height, static_cast<int32_t>(kInvalidColor)}}));
    ExpectSilentSuccess(RunConverter({dir_ / name}));
    std::string picture;
    for (const std::string& p : Pictures()) {
      if (ExtractFileName(p) == ChangeFileExt(name, ".bmp")) picture = pictures_ + "/" + p;
    }
    ASSERT_FALSE(picture.empty());
    struct stat st;
    ASSERT_EQ(0, ::stat(picture.c_str(), &st));
    EXPECT_LE(static_cast<uint64_t>(st.st_size), test::kShownLimitBytes);
    const BmpPixels pixels = ReadBmpPixels(picture, 0x336699);
    EXPECT_EQ(c.shown_width, pixels.width);
    EXPECT_EQ(c.shown_height, pixels.height);
    EXPECT_TRUE(pixels.all_of_one_color);
  }
}

TEST_F(OpenMode, APictureJustAboveTheLimitHasTheAveragesOfThePixelsEachCovers) {
  // Source column x falls into shown column x * shown width / width, rows
  // alike; each shown pixel is the rounded average of those it covers. At
  // the limit, the picture is written as /rb writes it, byte for byte.
  const test::ColorAt color = [](int x, int y) {
    return static_cast<TColor>((x * 37 + y * 101) & 0xFF) | static_cast<TColor>((x * 13) & 0xFF) << 8 |
           static_cast<TColor>((y * 59 + x) & 0xFF) << 16;
  };
  const struct {
    int width, height, shown_width, shown_height;
  } cases[] = {
      {8193, 3, 8192, 3},
      {20, 9000, 18, 8192},
      {8192, 2, 8192, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const std::string name = "edge" + std::to_string(c.width) + "x" + std::to_string(c.height);
    MakeKvd(dir_ / (name + ".kvd"), c.width, c.height, color);
    ExpectSilentSuccess(RunConverter({dir_ / (name + ".kvd")}));
    std::string picture;
    for (const std::string& p : Pictures()) {
      if (ExtractFileName(p) == name + ".bmp") picture = pictures_ + "/" + p;
    }
    ASSERT_FALSE(picture.empty());
    if (c.width == c.shown_width && c.height == c.shown_height) {
      ExpectSilentSuccess(test::Run(kConverter, {dir_ / (name + ".kvd"), "/rb"}));
      EXPECT_EQ(ReadFile(dir_ / (name + ".bmp")), ReadFile(picture));
      continue;
    }
    ExpectScaledAverages(picture, c.width, c.height, color, c.shown_width, c.shown_height);
  }
}

TEST_F(OpenMode, ShownPicturesAreKeptWithinAGibibyteTheOldestGoingFirst) {
  // Earlier shown pictures of 400 MB each (sparse files: only their size
  // counts), hours old, and what is not a shown picture of ours: a folder
  // that holds more than BMP files, a link, a file.
  ::mkdir((dir_ / "cache").c_str(), 0700);
  ::mkdir(pictures_.c_str(), 0700);
  constexpr off_t kPicture = 400ll << 20;
  auto make = [&](const std::string& folder, const std::string& file, off_t size, int hours_old) {
    ::mkdir((pictures_ + "/" + folder).c_str(), 0700);
    WriteFile(pictures_ + "/" + folder + "/" + file, "");
    ASSERT_EQ(0, ::truncate((pictures_ + "/" + folder + "/" + file).c_str(), size));
    const timespec times[2] = {{time(nullptr) - hours_old * 3600, 0}, {time(nullptr) - hours_old * 3600, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (pictures_ + "/" + folder).c_str(), times, 0));
  };
  make("four", "a.bmp", kPicture, 4);
  make("three", "b.bmp", kPicture, 3);
  make("two", "c.bmp", kPicture, 2);
  make("one", "d.bmp", kPicture, 1);
  make("not-ours", "notes.txt", 4 * kPicture, 5);
  make("writing", ".e.bmp.Ab12Cd", 4 * kPicture, 6);
  ASSERT_EQ(0, ::symlink((dir_ / "cache").c_str(), (pictures_ + "/link").c_str()));
  WriteFile(pictures_ + "/stray.bmp", "stray");
  ExpectSilentSuccess(RunConverter({dir_ / "face.kvd"}));
  // 1.6 GB and the new picture: the two oldest go, which leaves 800 MB.
  std::vector<std::string> left = test::ListDir(pictures_);
  std::sort(left.begin(), left.end());
  ASSERT_EQ(7u, left.size());
  std::vector<std::string> expected = {"link", "not-ours", "one", "stray.bmp", "two", "writing"};
  for (const std::string& name : left) {
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) expected.push_back(name);  // the new one
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, left);

  // The picture about to be shown stays, however large: opened again, the
  // same file's picture (made 1.2 GB) is kept and the others go.
  std::string shown;
  for (const std::string& p : Pictures()) {
    if (ExtractFileName(p) == "face.bmp") shown = pictures_ + "/" + p;
  }
  ASSERT_FALSE(shown.empty());
  ASSERT_EQ(0, ::truncate(shown.c_str(), 3 * kPicture));
  ExpectSilentSuccess(RunConverter({dir_ / "face.kvd"}));
  EXPECT_TRUE(test::Exists(shown));
  EXPECT_FALSE(test::Exists(pictures_ + "/one"));
  EXPECT_FALSE(test::Exists(pictures_ + "/two"));
  for (const char* kept : {"not-ours/notes.txt", "writing/.e.bmp.Ab12Cd", "link", "stray.bmp"}) {
    EXPECT_TRUE(test::Exists(pictures_ + "/" + kept)) << kept;
  }
}

// As a normal user, who cannot write the program's folder (it is root's, as
// in /opt or /usr/local/bin): the picture goes into the user's own cache.
// Needs root to become that user; CI runs as root.
class OpenModeAsAUser : public OpenMode {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the converter as another user";
    OpenMode::SetUp();
    ::chmod(dir_.path().c_str(), 0755);
    ::mkdir(home_.c_str(), 0700);
    ::mkdir(seen_.c_str(), 0700);
    ASSERT_EQ(0, ::chown(home_.c_str(), kNobody, kNoGroup));
    ASSERT_EQ(0, ::chown(seen_.c_str(), kNobody, kNoGroup));
    options_.env = {"HOME=" + home_, "XDG_CACHE_HOME="};
  }

  // Runs the converter as the user; waits for the viewer too unless told not.
  test::RunResult RunAsUser(const std::vector<std::string>& args, bool wait_for_viewer = true) {
    std::vector<std::string> command = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNoGroup),
                                        "--clear-groups", app_ + "/KVD"};
    command.insert(command.end(), args.begin(), args.end());
    return wait_for_viewer ? RunWaiting("/usr/bin/setpriv", command) : test::Run("/usr/bin/setpriv", command, options_);
  }

  static constexpr uid_t kNobody = 65534;
  static constexpr gid_t kNoGroup = 65534;
  std::string home_ = dir_ / "home";
  std::string seen_ = dir_ / "seen";
};

TEST_F(OpenModeAsAUser, ThePictureGoesIntoTheUsersCache) {
  ExpectSilentSuccess(RunAsUser({dir_ / "face.kvd"}));
  pictures_ = home_ + "/.cache/kvd";
  std::vector<std::string> pictures = Pictures();
  ASSERT_EQ(1u, pictures.size());
  ExpectSamePicture(dir_ / "face.bmp", pictures_ + "/" + pictures[0]);
  struct stat st;
  ASSERT_EQ(0, ::stat(pictures_.c_str(), &st));
  EXPECT_EQ(kNobody, st.st_uid);
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(std::vector<std::string>{"KVD"}, test::ListDir(app_));
}

TEST_F(OpenModeAsAUser, TwoOpensInQuickSuccessionEachShowTheirOwnPicture) {
  // Two files of the same name in two folders, and a viewer that reads its
  // file only a moment after it was started.
  for (const char* folder : {"a", "b"}) ::mkdir((dir_ / folder).c_str(), 0755);
  MakeKvd(dir_ / "a/face.kvd", 4, 4, [](int, int) { return 0x0000FFu; });
  MakeKvd(dir_ / "b/face.kvd", 4, 4, [](int, int) { return 0xFF0000u; });
  test::WriteScript(dir_ / "stub/xdg-open", "sleep 1\ncp \"$1\" \"" + seen_ + "/$$.bmp\"\n");
  ExpectSilentSuccess(RunAsUser({dir_ / "a/face.kvd"}, false));
  ExpectSilentSuccess(RunAsUser({dir_ / "b/face.kvd"}, false));
  for (int i = 0; i < 400 && test::ListDir(seen_).size() < 2; ++i) ::usleep(50000);
  ::usleep(100000);
  std::vector<std::string> seen = test::ListDir(seen_);
  ASSERT_EQ(2u, seen.size());
  std::vector<TColor> colours;
  for (const std::string& name : seen) {
    TBitmap bitmap;
    bitmap.LoadFromFile(seen_ + "/" + name);
    colours.push_back(bitmap.Pixel(0, 0));
  }
  std::sort(colours.begin(), colours.end());
  EXPECT_EQ((std::vector<TColor>{0x0000FFu, 0xFF0000u}), colours) << "each viewer saw its own picture";
}

TEST_F(OpenModeAsAUser, APictureFolderOfAnotherUserIsRefused) {
  // root's folder where the user's picture folder would be.
  const std::string cache = home_ + "/.cache";
  ::mkdir(cache.c_str(), 0755);
  ASSERT_EQ(0, ::chown(cache.c_str(), kNobody, kNoGroup));
  ::mkdir((cache + "/kvd").c_str(), 0777);
  ::chmod((cache + "/kvd").c_str(), 0777);
  auto result = RunAsUser({dir_ / "face.kvd"});
  EXPECT_EQ("Cannot create file \"" + cache + "/kvd\". Permission denied.", ExpectFailure(result, "EFCreateError"));
  EXPECT_TRUE(test::ListDir(cache + "/kvd").empty());
  EXPECT_EQ("", Log()) << "nothing is opened";
}

// The bytes of a BMP and of a KVD file of a noisy picture.
std::string NoiseBmp(int width, int height) {
  TempDir dir;
  MakeBmp(dir / "n.bmp", width, height, Noise);
  return ReadFile(dir / "n.bmp");
}

std::string NoiseKvd(int width, int height) {
  TempDir dir;
  MakeKvd(dir / "n.kvd", width, height, Noise);
  return ReadFile(dir / "n.kvd");
}

TEST(ConverterFailures, BadSourcesAreReportedAndTheTargetKept) {
  // Beside the shared cases: a picture too large for a BMP file, and damage
  // found while the target is being written, which is not left.
  const test::ConverterFailureCase streamed[] = {
      {"KVD whose BMP would pass 4 GiB", Records({{65536, 65536, 0x123456}, {0, 65536, -1}}), "/rb", "EInvalidGraphic",
       "A picture of 65536 x 65536 pixels does not fit a BMP file (it would take 12884901942 bytes, and a BMP "
       "file holds less than 4 GiB)."},
      {"KVD cut after the first rows", NoiseKvd(40, 30).substr(0, 12 * 500), "/rb", "EInOutError",
       "Read beyond end of file."},
      {"BMP without all its rows", NoiseBmp(40, 30).substr(0, 54 + 120 * 29), "/br", "EReadError",
       "Stream read error."},
  };
  std::vector<test::ConverterFailureCase> cases(std::begin(test::kConverterFailureCases),
                                                std::end(test::kConverterFailureCases));
  cases.insert(cases.end(), std::begin(streamed), std::end(streamed));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool target_exists : {false, true}) {
      TempDir dir;
      bool to_kvd = std::string(c.mode) == "/br";
      std::string source = dir / (to_kvd ? "s.bmp" : "s.kvd");
      std::string target = dir / (to_kvd ? "s.kvd" : "s.bmp");
      WriteFile(source, c.source);
      ::chmod(source.c_str(), 0444);
      if (target_exists) WriteFile(target, "earlier");
      // With a target, the user agrees to replace it first.
      auto result = target_exists ? RunWithTerminal(kConverter, {source, c.mode}, {"y\n"})
                                  : test::Run(kConverter, {source, c.mode});
      EXPECT_EQ(c.message, ExpectFailure(result, c.kind));
      if (target_exists) {
        EXPECT_EQ("earlier", ReadFile(target));
      } else {
        EXPECT_FALSE(test::Exists(target));
      }
      EXPECT_EQ(c.source, ReadFile(source));
      EXPECT_EQ(0444u, ModeOf(source)) << "the source's attributes are as they were";
      EXPECT_EQ(target_exists ? 2u : 1u, test::ListDir(dir.path()).size()) << "no partial files";
    }
  }
}

// The report of a refused target, as the converter words it here.
std::string RefusalMessage(const TempDir& dir, const test::RefusedTargetCase& c) {
  if (c.message) return c.message;
  return "Cannot create file \"" + dir / c.target + "\". Permission denied.";
}

TEST(ConverterFailures, ReadOnlyTargetsAreRefused) {
  TempDir dir;
  test::SetUpRefusedTargetFolder(dir);
  for (const auto& c : test::kRefusedTargetCases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / c.target, "read-only");
    ::chmod((dir / c.target).c_str(), 0444);
    auto result = RunWithTerminal(kConverter, {dir / c.source, c.mode}, {"y\n"});
    EXPECT_EQ(RefusalMessage(dir, c), ExpectFailure(result, c.kind));
    EXPECT_EQ("read-only", ReadFile(dir / c.target));
  }
  EXPECT_EQ(4u, test::ListDir(dir.path()).size());
}

TEST(Converter, DecodingChangesNothingAboutTheSource) {
  // No change of mode at all, not even one put back: the status change time
  // stays as it was.
  const struct {
    const char* name;
    bool through_link;
  } sources[] = {{"a plain file", false}, {"a file reached through a link", true}};
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    TempDir dir;
    ::mkdir((dir / "real").c_str(), 0755);
    MakeBmp(dir / "face.bmp", 5, 4, Gradient);
    MakeKvd(dir / "real/face.kvd", 5, 4, Gradient);
    ::chmod((dir / "real/face.kvd").c_str(), 0444);
    std::string named = dir / "real/face.kvd";
    if (source.through_link) {
      named = dir / "link.kvd";
      ASSERT_EQ(0, ::symlink((dir / "real/face.kvd").c_str(), named.c_str()));
    }
    struct stat before, after;
    ASSERT_EQ(0, ::stat((dir / "real/face.kvd").c_str(), &before));
    ::usleep(20000);
    ExpectSilentSuccess(test::Run(kConverter, {named, "/rb"}));
    ExpectSamePicture(dir / "face.bmp", ChangeFileExt(named, ".bmp"));
    ASSERT_EQ(0, ::stat((dir / "real/face.kvd").c_str(), &after));
    EXPECT_EQ(0444u, after.st_mode & 07777);
    EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
  }
}

TEST(Converter, OnlyARegularFileIsASource) {
  // A FIFO would hold the program until something writes into it, a device
  // would be read without end: each ends the program at once, as a missing
  // file does, and nothing is written. The devices are reached through
  // links in the test's folder, so that no target could land in /dev.
  TempDir dir;
  ASSERT_EQ(0, ::mkfifo((dir / "fifo.bmp").c_str(), 0644));
  ASSERT_EQ(0, ::mkfifo((dir / "fifo.kvd").c_str(), 0644));
  ASSERT_EQ(0, ::symlink("/dev/zero", (dir / "zero.bmp").c_str()));
  ASSERT_EQ(0, ::symlink("/dev/zero", (dir / "zero.kvd").c_str()));
  ASSERT_EQ(0, ::symlink("/dev/null", (dir / "null.kvd").c_str()));
  const std::vector<std::string> before = test::ListDir(dir.path());
  const std::vector<std::vector<std::string>> command_lines = {
      {dir / "fifo.bmp", "/br"}, {dir / "fifo.kvd", "/rb"}, {dir / "zero.bmp", "/br"},
      {dir / "zero.kvd", "/rb"}, {dir / "null.kvd", "/rb"},
  };
  for (const auto& args : command_lines) {
    SCOPED_TRACE(args[0]);
    ExpectSilentSuccess(test::Run(kConverter, args));
  }
  EXPECT_EQ(before, test::ListDir(dir.path()));
}

TEST(ConverterFailures, ATargetThatIsNoRegularFileIsRefused) {
  // It is asked about like any existing target, and then refused.
  TempDir dir;
  test::SetUpRefusedTargetFolder(dir);
  for (const auto& c : test::kRefusedTargetCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, ::mkfifo((dir / c.target).c_str(), 0644));
    auto result = RunWithTerminal(kConverter, {dir / c.source, c.mode}, {"y\n"});
    EXPECT_EQ(1, test::CountOf(result.output, std::string(c.target) + " already exists."));
    EXPECT_EQ(RefusalMessage(dir, c), ExpectFailure(result, c.kind));
    struct stat st;
    ASSERT_EQ(0, ::lstat((dir / c.target).c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.target << " was replaced";
  }
  EXPECT_EQ(4u, test::ListDir(dir.path()).size());
}

TEST(ConverterFailures, ControlBytesInNamesNeverReachTheTerminal) {
  // A name that would set the terminal's title shows its escape sequence
  // as text, in the question and in the failure report.
  TempDir dir;
  const std::string name = "x\x1b]0;owned\x07";
  const std::string shown = "x\\x1B]0;owned\\x07";
  MakeBmp(dir / "face.bmp", 3, 2, Gradient);
  MakeKvd(dir / (name + ".kvd"), 3, 2, Gradient);
  WriteFile(dir / (name + ".bmp"), "read-only");
  ::chmod((dir / (name + ".bmp")).c_str(), 0444);

  auto result = RunWithTerminal(kConverter, {dir / (name + ".kvd"), "/rb"}, {"y\n"});
  EXPECT_NE(std::string::npos, result.output.find(dir / (shown + ".bmp already exists.")));
  EXPECT_EQ(std::string::npos, result.output.find('\x1b')) << result.output;
  EXPECT_EQ("Cannot create file \"" + dir / (shown + ".bmp") + "\". Permission denied.",
            ExpectFailure(result, "EFCreateError"));
  EXPECT_EQ(std::string::npos, result.error.find('\x1b'));
  EXPECT_EQ("read-only", ReadFile(dir / (name + ".bmp")));
}

TEST(ConverterFailures, ASourceThatIsItsOwnTargetIsRefusedBeforeTheQuestion) {
  for (const auto& c : test::kOwnTargetCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.kvd) {
      MakeKvd(dir / c.source, 3, 2, Gradient);
    } else {
      MakeBmp(dir / c.source, 3, 2, Gradient);
    }
    if (c.linked) {
      ASSERT_EQ(0, ::link((dir / c.source).c_str(), (dir / c.target).c_str()));
    }
    const std::string before = ReadFile(dir / c.source);
    auto result = RunWithTerminal(kConverter, {dir / c.source, c.mode}, {"y\n"});
    EXPECT_EQ(std::string::npos, result.output.find("already exists")) << result.output;
    EXPECT_EQ(test::OwnTargetMessage(dir / c.target, dir / c.source), ExpectFailure(result, test::kOwnTargetKind));
    EXPECT_EQ(before, ReadFile(dir / c.source));
    EXPECT_EQ(before, ReadFile(dir / c.target));
    EXPECT_EQ(c.linked ? 2u : 1u, test::ListDir(dir.path()).size());
  }
}

TEST(ConverterFailures, AnUnreadableSourceNamesItsFullPath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  MakeBmp(dir / "a.bmp", 2, 2, Gradient);
  ::chmod((dir / "a.bmp").c_str(), 0);
  test::RunOptions in_dir;
  in_dir.cwd = dir.path();
  auto result = test::Run(kConverter, {"a.bmp", "/br"}, in_dir);
  EXPECT_EQ("Cannot open file \"" + dir / "a.bmp" + "\". Permission denied.", ExpectFailure(result, "EFOpenError"));
  EXPECT_FALSE(test::Exists(dir / "a.kvd"));
}

TEST(ConverterFailures, AFullDiskKeepsTheEarlierTarget) {
  // A file-size limit stands in for a full disk: the write fails part way,
  // in the last buffer or in one written while the next was being made.
  TempDir dir;
  MakeBmp(dir / "noise.bmp", 700, 500,
          [](int x, int y) { return static_cast<TColor>(x * 7919 + y * 104729) & 0xFFFFFF; });
  for (int limit_kib : {64, 1536, 3500}) {
    SCOPED_TRACE("limit " + std::to_string(limit_kib) + " KiB");
    WriteFile(dir / "noise.kvd", "earlier");
    test::WriteScript(dir / "limited.sh", "ulimit -f " + std::to_string(limit_kib) + "\nexec \"$@\"\n");
    auto result = RunWithTerminal(dir / "limited.sh", {kConverter, dir / "noise.bmp", "/br"}, {"y\n"});
    EXPECT_EQ("Disk full.", ExpectFailure(result, "EInOutError"));
    EXPECT_EQ("earlier", ReadFile(dir / "noise.kvd"));
    EXPECT_EQ(3u, test::ListDir(dir.path()).size()) << "no partial files";
  }
}

// A file system in memory of `size` (tmpfs's "size=" option, "1m"), made
// at `folder` and unmounted with the object; `error` says why it could not
// be mounted (root only), empty when it is.
struct SmallDisk {
  SmallDisk(const std::string& folder, const std::string& size) : path(folder) {
    ::mkdir(path.c_str(), 0755);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) error = std::strerror(errno);
  }
  ~SmallDisk() {
    if (error.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  std::string path;
  std::string error;
};

TEST(ConverterFailures, APictureLargerThanTheRoomLeftFailsBeforeAnyOfItIsWritten) {
  // A 1 MiB file system in memory, with an earlier target on it: the 24
  // bytes that say 2000 x 2000 (a 12 MB BMP file) fail as a full disk,
  // "Disk full." (a write that ran into the end would be "Stream write
  // error."), and leave the earlier target and nothing else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir dir;
  const SmallDisk disk(dir / "small", "1m");
  if (!disk.error.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error;
  const std::string& small = disk.path;
  WriteFile(small + "/big.kvd", Records({{2000, 2000, 0x336699}, {0, 2000, static_cast<int32_t>(kInvalidColor)}}));
  WriteFile(small + "/big.bmp", "earlier");
  auto result = RunWithTerminal(kConverter, {small + "/big.kvd", "/rb"}, {"y\n"});
  EXPECT_EQ("Disk full.", ExpectFailure(result, "EInOutError"));
  EXPECT_EQ("earlier", ReadFile(small + "/big.bmp"));
  EXPECT_EQ(2u, test::ListDir(small).size()) << "no partial files";
}

TEST(ConverterFailures, AKvdFileThatFitsTheRoomLeftIsMadeAndTakesNoMore) {
  // A KVD file's room is taken ahead of its writes, by as much again as
  // they have taken, and what lies past its end given back; on a file
  // system of 16 MiB, with the source beside it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  struct Case {
    const char* name;
    int width;
    int height;
    bool fits;
  };
  const Case cases[] = {
      {"4.2 MB: room taken up to 8 MiB, the rest given back", 700, 500, true},
      {"9.6 MB: the room ahead (up to 16 MiB) refused, the file made all the same", 1000, 800, true},
      {"18 MB: a full disk", 1500, 1000, false},
  };
  TempDir dir;
  const SmallDisk disk(dir / "small", "16m");
  if (!disk.error.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error;
  const std::string& small = disk.path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeBmp(small + "/x.bmp", c.width, c.height, test::Noise);
    auto result = test::Run(kConverter, {small + "/x.bmp", "/br"});
    if (c.fits) {
      ASSERT_EQ(0, result.exit_code) << result.error;
      TBitmap bitmap;
      ReadKvdFile(small + "/x.kvd", bitmap);
      EXPECT_EQ(c.width, bitmap.Width());
      struct stat made;
      ASSERT_EQ(0, ::stat((small + "/x.kvd").c_str(), &made));
      EXPECT_GT(static_cast<uint64_t>(made.st_size), uint64_t{11} * uint64_t(c.width) * uint64_t(c.height));
      EXPECT_LE(static_cast<uint64_t>(made.st_blocks) * 512, static_cast<uint64_t>(made.st_size) + 4096)
          << "room kept past the file's end";
    } else {
      EXPECT_EQ("Disk full.", ExpectFailure(result, "EInOutError"));
      EXPECT_EQ(std::vector<std::string>{"x.bmp"}, test::ListDir(small)) << "no partial files";
    }
    ::unlink((small + "/x.kvd").c_str());
    ::unlink((small + "/x.bmp").c_str());
  }
}

// The same picture stored bottom row first and top row first: the
// bottom-up file's rows in the other order, with a negative height.
std::string TopDown(const std::string& bottom_up) {
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(bottom_up[at])) | uint32_t(uint8_t(bottom_up[at + 1])) << 8 |
           uint32_t(uint8_t(bottom_up[at + 2])) << 16 | uint32_t(uint8_t(bottom_up[at + 3])) << 24;
  };
  const size_t offset = u32(10);
  const int32_t width = static_cast<int32_t>(u32(18));
  const int32_t height = static_cast<int32_t>(u32(22));
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
  std::string top_down = bottom_up.substr(0, offset);
  const int32_t negative = -height;
  std::memcpy(&top_down[22], &negative, 4);
  for (int32_t row = height - 1; row >= 0; --row) top_down += bottom_up.substr(offset + row * stride, stride);
  return top_down;
}

// An RLE8 picture of 6 x 3 (rows bottom first): a run, a literal stretch, a
// skip that leaves pixels black, and the end. The palette is blue, green,
// red, grey.
std::string Rle8Bmp() {
  std::string palette;
  for (uint32_t c : {0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0x00808080u})
    palette.append(reinterpret_cast<char*>(&c), 4);
  const std::string data(
      "\x06\x01\x00\x00"                          // bottom row: 6 x index 1
      "\x00\x03\x02\x03\x00\x00\x03\x00\x00\x00"  // 2, 3, 0, then 3 x 0
      "\x00\x02\x02\x00\x02\x02\x00\x01",         // skip 2 right, 2 x 2, end
      22);
  std::string header(54, '\0');
  auto put = [&](size_t at, uint32_t v) { std::memcpy(&header[at], &v, 4); };
  header[0] = 'B';
  header[1] = 'M';
  put(2, static_cast<uint32_t>(54 + palette.size() + data.size()));
  put(10, static_cast<uint32_t>(54 + palette.size()));
  put(14, 40);
  put(18, 6);
  put(22, 3);
  header[26] = 1;
  header[28] = 8;
  put(30, 1);  // RLE8
  put(46, 4);  // colours used
  return header + palette + data;
}

// Conversions of pictures read and written a piece at a time: the rows of a
// bottom-up BMP come from the file's end a block at a time, a row wider than
// a block in pieces, and a run-length BMP is expanded first. Each case
// converts its BMP to KVD and back; the KVD file must be that of the
// picture, and the BMP the converter writes must be byte for byte the one
// written from the picture in memory.
TEST(Streaming, ConversionsOfEveryLayoutAreExact) {
  const struct {
    const char* name;
    int width, height;
    std::function<std::string()> source;  // empty: the picture's own BMP
    std::function<TColor(int, int)> color;
  } cases[] = {
      {"bottom-up, many blocks of rows", 300, 5000, nullptr, Noise},
      {"top-down, many blocks of rows", 300, 5000, [] { return TopDown(NoiseBmp(300, 5000)); }, Noise},
      {"a row wider than the buffers", 400003, 3, nullptr, Noise},
      {"a wide row, top-down", 400003, 2, [] { return TopDown(NoiseBmp(400003, 2)); }, Noise},
      {"one column", 1, 20000, nullptr, Noise},
      {"RLE8", 6, 3, Rle8Bmp,
       [](int x, int y) {
         const TColor rows[3][6] = {{0, 0, 0xFF, 0xFF, 0, 0},
                                    {0xFF, 0x808080, 0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000},
                                    {0xFF00, 0xFF00, 0xFF00, 0xFF00, 0xFF00, 0xFF00}};
         return rows[y][x];
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TBitmap picture;
    picture.SetSize(c.width, c.height);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) picture.SetPixel(x, y, c.color(x, y));
    }
    picture.SaveToFile(dir / "expected.bmp");
    WriteKvdFile(dir / "expected.kvd", picture);
    if (c.source) {
      WriteFile(dir / "p.bmp", c.source());
    } else {
      test::CopyFile(dir / "expected.bmp", dir / "p.bmp");
    }
    ExpectSilentSuccess(test::Run(kConverter, {dir / "p.bmp", "/br"}));
    ASSERT_EQ(ReadFile(dir / "expected.kvd"), ReadFile(dir / "p.kvd"));
    ::unlink((dir / "p.bmp").c_str());
    ExpectSilentSuccess(test::Run(kConverter, {dir / "p.kvd", "/rb"}));
    EXPECT_TRUE(ReadFile(dir / "expected.bmp") == ReadFile(dir / "p.bmp"));
  }
}

}  // namespace
