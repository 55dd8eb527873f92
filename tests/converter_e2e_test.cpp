// The built converter, run as a user runs it, on real files in temporary
// folders: each mode, the question before replacing a file, and every
// failure with its report and exit code.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/kvd_unit.h"
#include "platform/files.h"
#include "platform/graphics.h"
#include "converter_failure_cases.h"
#include "test_support.h"

namespace {

using test::ExpectFailure;
using test::ExpectSamePicture;
using test::Gradient;
using test::MakeBmp;
using test::ReadFile;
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
  const struct {
    const char* name;
    int width, height;
    std::function<TColor(int, int)> color;
  } pictures[] = {
      {"one colour", 10, 10, [](int, int) { return 0x336699u; }},
      {"1x1", 1, 1, [](int, int) { return 0xFEDCBAu; }},
      {"every pixel differs", 5, 4, [](int x, int y) { return static_cast<TColor>(y * 5 + x + 1) * 0x030507u; }},
      {"odd width", 7, 3, Gradient},
      {"runs across row ends", 3, 5, [](int x, int y) { return (y * 3 + x + 1) / 4 % 2 ? 0xFFu : 0xFF0000u; }},
  };
  for (const auto& picture : pictures) {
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

TEST(Converter, EndsSilentlyWithoutWork) {
  TempDir dir;
  MakeBmp(dir / "a.bmp", 2, 2, Gradient);
  ::mkdir((dir / "folder.bmp").c_str(), 0755);
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {dir / "missing.bmp", "/br"},
      {dir / "folder.bmp", "/br"},
      {dir / "a.bmp", "/x"},
      {dir / "a.bmp", "/BR"},
      {dir / "a.bmp", "-br"},
      {dir / "a.bmp", "/br "},
      {"", "/br"},
  };
  for (const auto& args : command_lines) {
    ExpectSilentSuccess(test::Run(kConverter, args));
  }
  EXPECT_EQ((std::vector<std::string>{"a.bmp", "folder.bmp"}), test::ListDir(dir.path()));
}

TEST(Converter, ArgumentsAfterTheSecondAreIgnored) {
  TempDir dir;
  MakeBmp(dir / "a.bmp", 3, 3, Gradient);
  ExpectSilentSuccess(test::Run(kConverter, {dir / "a.bmp", "/br", "/rb", "extra"}));
  EXPECT_TRUE(test::Exists(dir / "a.kvd"));
}

TEST(Converter, RelativePathsAndTheQuestionText) {
  TempDir dir;
  MakeBmp(dir / "a.bmp", 3, 3, Gradient);
  WriteFile(dir / "a.kvd", "earlier");
  test::RunOptions in_dir;
  in_dir.cwd = dir.path();
  auto result = RunWithTerminal(kConverter, {"a.bmp", "/br"}, {"y\n"}, "[YES/no] ", in_dir);
  EXPECT_EQ(0, result.exit_code) << result.error;
  // The caption, then the text as formed from the relative argument, once.
  EXPECT_NE(std::string::npos, result.output.find("Warning\r\na.kvd already exists.\r\nDo you want to replace it?"))
      << result.output;
  EXPECT_EQ(1, test::CountOf(result.output, "already exists"));
  EXPECT_NE("earlier", ReadFile(dir / "a.kvd"));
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
      {"closed (end of input)", {"\x04"}, true},
      {"no", {"n\n"}, false},
      {"NO", {"NO\n"}, false},
      {"escape", {"\x1b\n"}, false},
      {"nonsense, then no", {"maybe\n", "no\n"}, false},
  };
  for (const char* mode : {"/br", "/rb"}) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(std::string(mode) + " answered " + answer.name);
      TempDir dir;
      bool to_kvd = std::string(mode) == "/br";
      std::string source = dir / (to_kvd ? "a.bmp" : "a.kvd");
      std::string target = dir / (to_kvd ? "a.kvd" : "a.bmp");
      MakeBmp(dir / "picture.bmp", 4, 3, Gradient);
      if (to_kvd) {
        test::CopyFile(dir / "picture.bmp", source);
      } else {
        TBitmap bitmap;
        bitmap.LoadFromFile(dir / "picture.bmp");
        WriteKvdFile(source, bitmap);
      }
      WriteFile(target, "earlier");
      auto result = RunWithTerminal(kConverter, {source, mode}, answer.answers);
      EXPECT_EQ(0, result.exit_code) << result.error;
      EXPECT_EQ("", result.error);
      EXPECT_EQ(static_cast<int>(answer.answers.size()), test::CountOf(result.output, "[YES/no] "));
      if (answer.replaced) {
        EXPECT_NE("earlier", ReadFile(target));
        if (!to_kvd) ExpectSamePicture(dir / "picture.bmp", target);
      } else {
        EXPECT_EQ("earlier", ReadFile(target));
      }
      EXPECT_EQ(3u, test::ListDir(dir.path()).size()) << "no stray files";
    }
  }
}

TEST(Converter, WithoutATerminalNothingIsReplaced) {
  TempDir dir;
  MakeBmp(dir / "a.bmp", 2, 2, Gradient);
  WriteFile(dir / "a.kvd", "earlier");
  ExpectSilentSuccess(test::Run(kConverter, {dir / "a.bmp", "/br"}));
  EXPECT_EQ("earlier", ReadFile(dir / "a.kvd"));
}

class OpenMode : public testing::Test {
 protected:
  void SetUp() override {
    // The converter in a folder of its own, and a stand-in for xdg-open
    // that records how it was started.
    ::mkdir((dir_ / "app").c_str(), 0755);
    ::mkdir((dir_ / "stub").c_str(), 0755);
    test::CopyFile(kConverter, app_ + "/KVD");
    test::WriteScript(dir_ / "stub/xdg-open",
                      "printf '%s|%s\\n' \"$*\" \"$(pwd)\" >> \"" + log_ + "\"\nexit 3\n");
    options_.prepend_path = {dir_ / "stub"};
    MakeBmp(dir_ / "face.bmp", 6, 5, Gradient);
    TBitmap bitmap;
    bitmap.LoadFromFile(dir_ / "face.bmp");
    WriteKvdFile(dir_ / "face.kvd", bitmap);
  }

  // Runs the converter and waits for it and for the viewer it may have
  // started, which runs detached. Both inherit the write end of a pipe (the
  // viewer is given new standard streams, but keeps the rest), so the
  // pipe's end of file says that every one of them has ended.
  test::RunResult RunConverter(const std::vector<std::string>& args) {
    int ended[2];
    if (::pipe(ended) != 0) throw std::runtime_error("pipe failed");
    test::RunResult result = test::Run(app_ + "/KVD", args, options_);
    ::close(ended[1]);
    pollfd fd = {ended[0], POLLIN, 0};
    char c;
    while (::poll(&fd, 1, 60000) > 0 && ::read(ended[0], &c, 1) > 0) {
    }
    ::close(ended[0]);
    return result;
  }

  // What the stand-in recorded: empty when it was never started.
  std::string Log() { return test::Exists(log_) ? ReadFile(log_) : ""; }

  TempDir dir_;
  std::string app_ = dir_ / "app";
  std::string log_ = dir_ / "opened.log";
  test::RunOptions options_;
};

TEST_F(OpenMode, DecodesBesideTheProgramAndAsksTheShell) {
  ExpectSilentSuccess(RunConverter({dir_ / "face.kvd"}));
  ExpectSamePicture(dir_ / "face.bmp", app_ + "/123.bmp");
  EXPECT_EQ("123.bmp|" + app_ + "\n", Log());
}

TEST_F(OpenMode, DecodesWhateverTheExtensionAndReplacesTheEarlierPicture) {
  test::CopyFile(dir_ / "face.kvd", dir_ / "face.txt");
  WriteFile(app_ + "/123.bmp", "an earlier picture");
  // An empty second argument is the open mode too.
  ExpectSilentSuccess(RunConverter({dir_ / "face.txt", ""}));
  ExpectSamePicture(dir_ / "face.bmp", app_ + "/123.bmp");
  EXPECT_EQ("123.bmp|" + app_ + "\n", Log());
}

TEST_F(OpenMode, EndsNormallyWithoutAShell) {
  test::RunOptions no_shell;
  no_shell.env = {"PATH=" + dir_ / "nowhere"};
  ExpectSilentSuccess(test::Run(app_ + "/KVD", {dir_ / "face.kvd"}, no_shell));
  EXPECT_TRUE(test::Exists(app_ + "/123.bmp"));
}

TEST_F(OpenMode, AnUnwritablePictureIsReportedAndNothingIsOpened) {
  WriteFile(app_ + "/123.bmp", "held");
  ::chmod((app_ + "/123.bmp").c_str(), 0444);
  auto result = RunConverter({dir_ / "face.kvd"});
  EXPECT_EQ("Cannot create file \"" + app_ + "/123.bmp\". Permission denied.",
            ExpectFailure(result, "EFCreateError"));
  EXPECT_EQ("held", ReadFile(app_ + "/123.bmp"));
  EXPECT_EQ("", Log());
}

TEST_F(OpenMode, ADamagedFileIsReportedAndNothingIsOpened) {
  std::string kvd = ReadFile(dir_ / "face.kvd");
  WriteFile(dir_ / "cut.kvd", kvd.substr(0, kvd.size() - 12));
  auto result = RunConverter({dir_ / "cut.kvd"});
  EXPECT_EQ("Read beyond end of file.", ExpectFailure(result, "EInOutError"));
  EXPECT_FALSE(test::Exists(app_ + "/123.bmp"));
  EXPECT_EQ("", Log());
}

TEST(ConverterFailures, BadSourcesAreReportedAndTheTargetKept) {
  for (const auto& c : test::kConverterFailureCases) {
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

TEST(ConverterFailures, ReadOnlyTargetsAreRefused) {
  TempDir dir;
  MakeBmp(dir / "a.bmp", 3, 2, Gradient);
  TBitmap bitmap;
  bitmap.LoadFromFile(dir / "a.bmp");
  WriteKvdFile(dir / "b.kvd", bitmap);
  WriteFile(dir / "a.kvd", "read-only kvd");
  WriteFile(dir / "b.bmp", "read-only bmp");
  ::chmod((dir / "a.kvd").c_str(), 0444);
  ::chmod((dir / "b.bmp").c_str(), 0444);

  auto to_kvd = RunWithTerminal(kConverter, {dir / "a.bmp", "/br"}, {"y\n"});
  EXPECT_EQ("File access denied.", ExpectFailure(to_kvd, "EInOutError"));
  auto to_bmp = RunWithTerminal(kConverter, {dir / "b.kvd", "/rb"}, {"y\n"});
  EXPECT_EQ("Cannot create file \"" + dir / "b.bmp" + "\". Permission denied.", ExpectFailure(to_bmp, "EFCreateError"));

  EXPECT_EQ("read-only kvd", ReadFile(dir / "a.kvd"));
  EXPECT_EQ("read-only bmp", ReadFile(dir / "b.bmp"));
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
    TBitmap bitmap;
    bitmap.LoadFromFile(dir / "face.bmp");
    WriteKvdFile(dir / "real/face.kvd", bitmap);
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
  MakeBmp(dir / "a.bmp", 3, 2, Gradient);
  TBitmap bitmap;
  bitmap.LoadFromFile(dir / "a.bmp");
  WriteKvdFile(dir / "b.kvd", bitmap);
  ASSERT_EQ(0, ::mkfifo((dir / "a.kvd").c_str(), 0644));
  ASSERT_EQ(0, ::mkfifo((dir / "b.bmp").c_str(), 0644));

  auto to_kvd = RunWithTerminal(kConverter, {dir / "a.bmp", "/br"}, {"y\n"});
  EXPECT_EQ(1, test::CountOf(to_kvd.output, "a.kvd already exists."));
  EXPECT_EQ("File access denied.", ExpectFailure(to_kvd, "EInOutError"));
  auto to_bmp = RunWithTerminal(kConverter, {dir / "b.kvd", "/rb"}, {"y\n"});
  EXPECT_EQ(1, test::CountOf(to_bmp.output, "b.bmp already exists."));
  EXPECT_EQ("Cannot create file \"" + dir / "b.bmp" + "\". Permission denied.", ExpectFailure(to_bmp, "EFCreateError"));

  struct stat st;
  for (const char* fifo : {"a.kvd", "b.bmp"}) {
    ASSERT_EQ(0, ::lstat((dir / fifo).c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << fifo << " was replaced";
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
  TBitmap bitmap;
  bitmap.LoadFromFile(dir / "face.bmp");
  WriteKvdFile(dir / (name + ".kvd"), bitmap);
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

TEST(ConverterFailures, AKvdFileAsItsOwnTargetIsKept) {
  // "a.kvd /br" names a.kvd as its own target: after Yes, loading it as a
  // BMP fails and the file stays as it was.
  TempDir dir;
  TBitmap bitmap;
  bitmap.SetSize(2, 2);
  WriteKvdFile(dir / "a.kvd", bitmap);
  std::string before = ReadFile(dir / "a.kvd");
  auto result = RunWithTerminal(kConverter, {dir / "a.kvd", "/br"}, {"y\n"});
  EXPECT_EQ(1, test::CountOf(result.output, "a.kvd already exists."));
  EXPECT_EQ("Bitmap image is not valid.", ExpectFailure(result, "EInvalidGraphic"));
  EXPECT_EQ(before, ReadFile(dir / "a.kvd"));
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
  MakeBmp(dir / "noise.bmp", 700, 500, [](int x, int y) { return static_cast<TColor>(x * 7919 + y * 104729) & 0xFFFFFF; });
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

}  // namespace
