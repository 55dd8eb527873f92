// KVD.exe under Wine, run as a user runs it, on real files in Linux
// temporary folders (drive Z:): each mode, with the Linux build's results on
// the same inputs as the reference; the question answered every way; every
// failure with its report box and exit code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/kvd_unit.h"
#include "converter_cases.h"
#include "converter_failure_cases.h"
#include "platform/file_names.h"
#include "platform/graphics.h"
#include "test_support.h"
#include "wine_support.h"

namespace {

using test::ExpectSamePicture;
using test::Gradient;
using test::MakeBmp;
using test::MakeKvd;
using test::Noise;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using wine::ExpectReport;
using wine::Reply;
using wine::WindowsPath;

const std::string kConverter = wine::Bin() + "/KVD.exe";
constexpr uint32_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kArchive = 0x20;

// The Linux converter on the same input: the reference.
void RunLinux(const std::vector<std::string>& args) {
  auto result = test::Run(wine::LinuxConverter(), args);
  ASSERT_EQ(0, result.exit_code) << result.error;
}

void ExpectSilentSuccess(const wine::Result& result) {
  EXPECT_EQ(0, result.exit_code) << result.error;
  EXPECT_EQ("", result.output);
}

std::string Question(const std::string& target) { return target + " already exists.\rDo you want to replace it?"; }

// The question as the converter must show it.
void ExpectQuestion(const wine::Dialog& dialog, const std::string& target) {
  ASSERT_TRUE(dialog.shown) << "no question about " << target << "; " << dialog.driver_log;
  EXPECT_EQ("Warning", dialog.caption);
  EXPECT_EQ(Question(target), dialog.Text());
  EXPECT_EQ("shown", dialog.icon) << "the exclamation icon";
  EXPECT_EQ((std::vector<std::string>{"6 &Yes", "7 &No"}), dialog.buttons);
  EXPECT_EQ("6", dialog.default_id) << "Yes is the default";
  EXPECT_TRUE(dialog.centred);
  EXPECT_TRUE(dialog.within_work_area);
  EXPECT_EQ(std::vector<std::string>{"yes"}, dialog.text_fits) << "the text has the room it needs";
  EXPECT_TRUE(dialog.closed);
}

// A Western locale (code page 1252), in which names in other scripts have
// no ANSI form unless the program works in UTF-8.
void ExpectWesternLocale() {
  auto pages = wine::DriverRun({"code-pages"});
  ASSERT_EQ(std::vector<std::string>{"1252"}, wine::FieldValues(pages.output, "locale")) << "not a Western locale";
}

// Names in scripts other than the locale's.
const char* const kForeignNames[] = {"Фото", "写真"};

std::string TrimEnd(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// A system message as the platform quotes it in "Cannot create file":
// without the blanks and full stops at its end.
std::string TrimmedSystemMessage(int code) {
  std::string message = TrimEnd(wine::SystemMessage(code));
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
  return message;
}

std::vector<std::string> BmpSuitePictures() {
  std::vector<std::string> pictures;
  for (const auto& entry : std::filesystem::directory_iterator(wine::SourceRoot() + "/tests/data/bmpsuite/good")) {
    pictures.push_back(entry.path().string());
  }
  std::sort(pictures.begin(), pictures.end());
  return pictures;
}

// Holds a file open without sharing it, as another program may, until the
// object goes.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path)
      : holder_(wine::Driver(), {"hold", WindowsPath(path)}, wine::Options{.cwd = "", .input_pipe = true}) {
    held_ = holder_.WaitForOutput("held ");
  }
  ~HeldFile() {
    holder_.CloseInput();
    holder_.Wait();
  }
  bool held() const { return held_; }

 private:
  wine::Program holder_;
  bool held_ = false;
};

// Windows keeps the hidden and system bits in an extended attribute of the
// Linux file, which not every file system keeps (tmpfs before Linux 6.6).
bool KeepsHiddenAndSystem() {
  static const bool keeps = [] {
    TempDir dir;
    WriteFile(dir / "probe", "");
    wine::SetAttributes(dir / "probe", kHidden | kSystem);
    return (wine::Attributes(dir / "probe") & (kHidden | kSystem)) == (kHidden | kSystem);
  }();
  return keeps;
}

// False, with a note, for attributes that the file system cannot keep.
bool CanTest(uint32_t attributes) {
  if (!(attributes & (kHidden | kSystem)) || KeepsHiddenAndSystem()) return true;
  std::cout << "note: the temporary folder's file system keeps no hidden or system bits; not tested\n";
  return false;
}

// ----------------------------------------------------------------- the modes

TEST(WindowsConverter, WritesTheSameFilesAsTheLinuxBuild) {
  // Every picture of the BMP suite, and those of both suites.
  struct Picture {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  std::vector<Picture> pictures;
  for (const std::string& path : BmpSuitePictures()) {
    pictures.push_back(
        {std::filesystem::path(path).stem().string(), [path](const std::string& to) { test::CopyFile(path, to); }});
  }
  for (const auto& drawn : test::kRoundTripPictures) {
    pictures.push_back(
        {drawn.name, [&drawn](const std::string& to) { MakeBmp(to, drawn.width, drawn.height, drawn.color); }});
  }

  for (const Picture& picture : pictures) {
    SCOPED_TRACE(picture.name);
    TempDir dir;
    ::mkdir((dir / "win").c_str(), 0755);
    ::mkdir((dir / "linux").c_str(), 0755);
    for (const char* side : {"win", "linux"}) picture.make(dir / side + "/p.bmp");

    ExpectSilentSuccess(wine::Run(kConverter, {WindowsPath(dir / "win/p.bmp"), "/br"}));
    RunLinux({dir / "linux/p.bmp", "/br"});
    ASSERT_TRUE(test::Exists(dir / "win/p.kvd"));
    EXPECT_EQ(ReadFile(dir / "linux/p.kvd"), ReadFile(dir / "win/p.kvd")) << "KVD files differ";

    // Back to BMP, from copies, so that the targets are new files.
    for (const char* side : {"win", "linux"}) test::CopyFile(dir / side + "/p.kvd", dir / side + "/back.kvd");
    ExpectSilentSuccess(wine::Run(kConverter, {WindowsPath(dir / "win/back.kvd"), "/rb"}));
    RunLinux({dir / "linux/back.kvd", "/rb"});
    EXPECT_EQ(ReadFile(dir / "linux/back.bmp"), ReadFile(dir / "win/back.bmp")) << "BMP files differ";
    ExpectSamePicture(dir / "win/p.bmp", dir / "win/back.bmp");
    EXPECT_EQ((std::vector<std::string>{"back.bmp", "back.kvd", "p.bmp", "p.kvd"}), test::ListDir(dir / "win"));
  }
}

TEST(WindowsConverter, ConvertsFilesNamedInAnyScript) {
  ExpectWesternLocale();
  for (const std::string name : kForeignNames) {
    SCOPED_TRACE(name);
    TempDir dir;
    ::mkdir((dir / "back").c_str(), 0755);
    MakeBmp(dir / name + ".bmp", 5, 4, Gradient);
    test::CopyFile(dir / name + ".bmp", dir / "reference.bmp");
    RunLinux({dir / "reference.bmp", "/br"});
    ExpectSilentSuccess(wine::Run(kConverter, {WindowsPath(dir / name + ".bmp"), "/br"}));
    ASSERT_TRUE(test::Exists(dir / name + ".kvd"));
    EXPECT_EQ(ReadFile(dir / "reference.kvd"), ReadFile(dir / name + ".kvd"));
    test::CopyFile(dir / name + ".kvd", dir / "back/" + name + ".kvd");
    ExpectSilentSuccess(wine::Run(kConverter, {WindowsPath(dir / "back/" + name + ".kvd"), "/rb"}));
    ASSERT_TRUE(test::Exists(dir / "back/" + name + ".bmp"));
    ExpectSamePicture(dir / name + ".bmp", dir / "back/" + name + ".bmp");
  }
}

TEST(WindowsConverter, EndsSilentlyWithoutWorkAndIgnoresArgumentsAfterTheSecond) {
  for (const auto& c : test::kCommandLineCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::SetUpCommandLineFolder(dir);
    const auto args = test::Arguments(c, [&](const std::string& name) { return WindowsPath(dir / name); });
    ExpectSilentSuccess(wine::Run(kConverter, args));
    EXPECT_EQ(c.after, test::ListDir(dir.path()));
  }
}

TEST(WindowsConverter, SplitsItsCommandLineAsWindowsPassesIt) {
  // The command line exactly as given to CreateProcess, not as Wine would
  // quote a list of arguments.
  TempDir dir;
  ::mkdir((dir / "my pictures").c_str(), 0755);
  MakeBmp(dir / "my pictures/a b.bmp", 3, 2, Gradient);
  const std::string exe = "\"" + WindowsPath(kConverter) + "\"";
  const std::string folder = WindowsPath(dir / "my pictures");
  const struct {
    const char* name;
    std::string command_line;
    bool converts;
  } cases[] = {
      {"as the shell's verb starts it", exe + " \"" + folder + "\\a b.bmp\" /br", true},
      {"an empty quoted argument vanishes", exe + " \"\" \"" + folder + "\\a b.bmp\" \"\"\"\" /br", true},
      {"a quoted stretch inside an argument",
       exe + " " + folder.substr(0, 2) + "\"" + folder.substr(2) + "\\a b\".bmp /br", true},
      {"the switch quoted", exe + " \"" + folder + "\\a b.bmp\" \"/br\"", true},
      {"tabs between arguments", exe + "\t\"" + folder + "\\a b.bmp\"\t/br", true},
      {"unquoted, the blank splits the path", exe + " " + folder + "\\a b.bmp /br", false},
      {"no blank before the switch", exe + " \"" + folder + "\\a b.bmp\"/br", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = wine::DriverRun({"run", c.command_line});
    EXPECT_EQ(0, result.exit_code) << result.error;
    EXPECT_EQ(c.converts, test::Exists(dir / "my pictures/a b.kvd"));
    std::filesystem::remove(dir / "my pictures/a b.kvd");
  }
}

TEST(WindowsConverter, ForwardSlashesNeverNameATargetInAnotherFolder) {
  // "a.b/face" has no extension: the target is a.b/face.kvd, never a.kvd
  // beside the folder a.b. Beside the cases of both suites (relative, with
  // forward slashes), an absolute path with forward slashes and a relative
  // one with a backslash.
  TempDir dir;
  test::SetUpTargetNameFolder(dir);
  std::string slashed = WindowsPath(dir.path());
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  struct Case {
    std::string name;
    std::string source;
    const char* mode;
    const char* target;
  };
  std::vector<Case> cases = {
      {"absolute, forward slashes", slashed + "/a.b/face", "/br", "a.b/face.kvd"},
      {"relative, backslash", "a.b\\face", "/br", "a.b/face.kvd"},
  };
  for (const auto& c : test::kTargetNameCases) cases.push_back({c.name, c.source, c.mode, c.target});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSilentSuccess(wine::Run(kConverter, {c.source, c.mode}, {.cwd = dir.path()}));
    EXPECT_TRUE(test::Exists(dir / c.target));
    EXPECT_EQ((std::vector<std::string>{"a.b"}), test::ListDir(dir.path()));
    std::filesystem::remove(dir / c.target);
  }
}

// ------------------------------------------------------------- the question

// The suite "WindowsConverterDialogs" is about the question as a window:
// answered by its buttons, by keys and by its close box, which depends on
// Wine's window handling; scripts/test-windows may run such a test twice.

TEST(WindowsConverterDialogs, TheQuestionDecidesWhetherTheTargetIsReplaced) {
  const struct {
    const char* action;
    bool replaced;
  } answers[] = {
      {"yes", true},       // the button
      {"enter", true},     // the default button
      {"close", false},    // the close box: no answer, which keeps the file
      {"wmclose", false},  // closed by another program: no answer either
      {"no", false},       // the button
      {"escape", false},   // Escape answers No
  };
  for (const auto& c : test::kReplaceCases) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(std::string(c.mode) + " answered " + answer.action);
      TempDir dir;
      test::SetUpReplace(dir, c);
      auto session =
          wine::RunAnswering(kConverter, {WindowsPath(dir / c.source), c.mode}, {{"Warning", answer.action}});
      EXPECT_EQ(0, session.program.exit_code);
      ExpectQuestion(session.dialogs[0], WindowsPath(dir / c.target));
      test::ExpectReplaced(dir, c, answer.replaced);
    }
  }
}

TEST(WindowsConverterDialogs, AsksOnceWithTheRelativeTarget) {
  TempDir dir;
  test::SetUpQuestionNameFolder(dir);
  for (const auto& c : test::kQuestionNameCases) {
    SCOPED_TRACE(c.name);
    auto session = wine::RunAnswering(kConverter, {c.source, c.mode}, {{"Warning", "yes"}, {"Warning", "yes"}},
                                      {.cwd = dir.path()});
    EXPECT_EQ(0, session.program.exit_code);
    ExpectQuestion(session.dialogs[0], c.target);
    EXPECT_FALSE(session.dialogs[1].shown) << "asked twice";
    EXPECT_NE("earlier", ReadFile(dir / c.target));
  }
}

TEST(WindowsConverterDialogs, TheQuestionShowsNamesInAnyScript) {
  ExpectWesternLocale();
  for (const std::string name : kForeignNames) {
    SCOPED_TRACE(name);
    TempDir dir;
    MakeBmp(dir / name + ".bmp", 3, 3, Gradient);
    WriteFile(dir / name + ".kvd", "earlier");
    auto session = wine::RunAnswering(kConverter, {WindowsPath(dir / name + ".bmp"), "/br"}, {{"Warning", "no"}});
    EXPECT_EQ(0, session.program.exit_code);
    ExpectQuestion(session.dialogs[0], WindowsPath(dir / name + ".kvd"));
    EXPECT_EQ("earlier", ReadFile(dir / name + ".kvd"));
  }
}

TEST(WindowsConverterDialogs, ALongPathWrapsInsideTheQuestion) {
  // A folder name without blanks, the whole path 200 characters: wider
  // than the screen on one line, and short enough for the target's
  // temporary file beside it to stay within the classic path limit.
  TempDir dir;
  const size_t room = 200 - WindowsPath(dir.path()).size() - std::string("\\a.kvd").size();
  const std::string folder = dir / std::string(room, 'w');
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  MakeBmp(folder + "/a.bmp", 3, 3, Gradient);
  WriteFile(folder + "/a.kvd", "earlier");
  auto session = wine::RunAnswering(kConverter, {WindowsPath(folder + "/a.bmp"), "/br"}, {{"Warning", "yes"}});
  EXPECT_EQ(0, session.program.exit_code);
  // Within the work area, centred, the whole path shown.
  ExpectQuestion(session.dialogs[0], WindowsPath(folder + "/a.kvd"));
  EXPECT_NE("earlier", ReadFile(folder + "/a.kvd"));
}

// ----------------------------------------------------------------- failures

TEST(WindowsConverterFailures, BadSourcesAreReportedAndTheTargetKept) {
  for (const auto& c : test::kConverterFailureCases) {
    for (bool target_exists : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (target_exists ? ", replacing a target" : ""));
      TempDir dir;
      const bool to_kvd = std::string(c.mode) == "/br";
      const std::string source = dir / (to_kvd ? "s.bmp" : "s.kvd");
      const std::string target = dir / (to_kvd ? "s.kvd" : "s.bmp");
      WriteFile(source, c.source);
      wine::SetAttributes(source, kReadOnly);
      if (target_exists) WriteFile(target, "earlier");
      // With a target, the user agrees to replace it first.
      std::vector<Reply> replies = {{"Application Error", "ok"}};
      if (target_exists) replies.insert(replies.begin(), {"Warning", "yes"});
      auto session = wine::RunAnswering(kConverter, {WindowsPath(source), c.mode}, replies);
      if (target_exists) ExpectQuestion(session.dialogs[0], WindowsPath(target));
      EXPECT_EQ(c.message, ExpectReport(session, replies.size() - 1, c.kind));
      if (target_exists) {
        EXPECT_EQ("earlier", ReadFile(target));
      } else {
        EXPECT_FALSE(test::Exists(target));
      }
      EXPECT_EQ(c.source, ReadFile(source));
      EXPECT_EQ(kReadOnly, wine::Attributes(source) & (kReadOnly | kHidden | kSystem))
          << "the source's attributes are as they were";
      EXPECT_EQ(target_exists ? 2u : 1u, test::ListDir(dir.path()).size()) << "no partial files";
    }
  }
}

TEST(WindowsConverterFailures, ReadOnlyHiddenAndSystemTargetsAreRefused) {
  const struct {
    const char* name;
    uint32_t attributes;
  } kinds[] = {{"read-only", kReadOnly}, {"hidden", kHidden}, {"system", kSystem}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    if (!CanTest(kind.attributes)) continue;
    TempDir dir;
    test::SetUpRefusedTargetFolder(dir);
    for (const auto& c : test::kRefusedTargetCases) {
      SCOPED_TRACE(c.name);
      WriteFile(dir / c.target, "earlier");
      wine::SetAttributes(dir / c.target, kind.attributes);
      auto session = wine::RunAnswering(kConverter, {WindowsPath(dir / c.source), c.mode},
                                        {{"Warning", "yes"}, {"Application Error", "ok"}});
      const std::string message =
          c.message ? c.message
                    : "Cannot create file \"" + WindowsPath(dir / c.target) + "\". " + TrimmedSystemMessage(5) + ".";
      EXPECT_EQ(message, ExpectReport(session, 1, c.kind));
      EXPECT_EQ("earlier", ReadFile(dir / c.target));
      EXPECT_EQ(kind.attributes, wine::Attributes(dir / c.target) & (kReadOnly | kHidden | kSystem));
    }
    EXPECT_EQ(4u, test::ListDir(dir.path()).size()) << "no partial files";
  }
}

TEST(WindowsConverterFailures, FilesHeldOpenByAnotherProgram) {
  const std::string sharing_violation = TrimEnd(wine::SystemMessage(32));
  const struct {
    const char* name;
    const char* source;
    const char* mode;
    const char* held;
    bool target_exists;
    const char* kind;
    std::function<std::string(const TempDir&)> message;
  } cases[] = {
      {"BMP to KVD, the target held", "a.bmp", "/br", "a.kvd", true, "EInOutError",
       [](const TempDir&) { return std::string("I/O error 32."); }},
      {"KVD to BMP, the target held", "b.kvd", "/rb", "b.bmp", true, "EFCreateError",
       [](const TempDir& dir) {
         return "Cannot create file \"" + WindowsPath(dir / "b.bmp") + "\". " + TrimmedSystemMessage(32) + ".";
       }},
      {"BMP to KVD, the source held", "a.bmp", "/br", "a.bmp", false, "EFOpenError",
       [&](const TempDir& dir) {
         std::string message = "Cannot open file \"" + WindowsPath(dir / "a.bmp") + "\". " + sharing_violation;
         return message.back() == '.' ? message : message + ".";
       }},
      {"KVD to BMP, the source held", "b.kvd", "/rb", "b.kvd", false, "EInOutError",
       [](const TempDir&) { return std::string("I/O error 32."); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeBmp(dir / "a.bmp", 3, 2, Gradient);
    MakeKvd(dir / "b.kvd", 3, 2, Gradient);
    const std::string target = dir / (std::string(c.mode) == "/br" ? "a.kvd" : "b.bmp");
    if (c.target_exists) WriteFile(target, "earlier");
    const std::string before = test::Exists(target) ? ReadFile(target) : "";
    HeldFile held(dir / c.held);
    ASSERT_TRUE(held.held());
    std::vector<Reply> replies = {{"Application Error", "ok"}};
    if (c.target_exists) replies.insert(replies.begin(), {"Warning", "yes"});
    // A relative name: the reports name the full path.
    auto session = wine::RunAnswering(kConverter, {c.source, c.mode}, replies, {.cwd = dir.path()});
    EXPECT_EQ(c.message(dir), ExpectReport(session, replies.size() - 1, c.kind));
    if (c.target_exists) {
      EXPECT_EQ(before, ReadFile(target));
    } else {
      EXPECT_FALSE(test::Exists(target));
    }
    EXPECT_EQ(c.target_exists ? 3u : 2u, test::ListDir(dir.path()).size()) << "no partial files";
  }
}

TEST(WindowsConverterFailures, ASourceThatIsItsOwnTargetIsRefusedBeforeTheQuestion) {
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
    auto session = wine::RunAnswering(kConverter, {WindowsPath(dir / c.source), c.mode}, {{"Application Error", "ok"}});
    EXPECT_EQ(test::OwnTargetMessage(WindowsPath(dir / c.target), WindowsPath(dir / c.source)),
              ExpectReport(session, 0, test::kOwnTargetKind));
    EXPECT_EQ(before, ReadFile(dir / c.source));
    EXPECT_EQ(before, ReadFile(dir / c.target));
  }
}

// --------------------------------------------------------- temporary files

// The size of the converter's temporary file in the folder ("~...tmp"), if
// there is one.
std::optional<uint64_t> TemporarySize(const std::string& folder) {
  for (const std::string& name : test::ListDir(folder)) {
    if (name.empty() || name[0] != '~') continue;
    struct stat st;
    if (::stat((folder + "/" + name).c_str(), &st) == 0) return static_cast<uint64_t>(st.st_size);
  }
  return std::nullopt;
}

TEST(WindowsConverter, EndedByForceWhileWritingItLeavesNothingBehind) {
  // As the task manager ends a program: TerminateProcess, while the target
  // is being written. The temporary file is marked for deletion until it is
  // put in place, so the system removes it.
  TempDir dir;
  MakeBmp(dir / "noise.bmp", 3000, 3000, Noise);
  test::CopyFile(dir / "noise.bmp", dir / "reference.bmp");
  RunLinux({dir / "reference.bmp", "/br"});
  const std::string complete = ReadFile(dir / "reference.kvd");
  ::unlink((dir / "reference.bmp").c_str());
  ::unlink((dir / "reference.kvd").c_str());
  int ended_while_writing = 0;
  for (bool target_exists : {false, true}) {
    for (double fraction : {0.1, 0.5}) {
      SCOPED_TRACE(std::string(target_exists ? "with an earlier target" : "without one") + ", ended at " +
                   std::to_string(fraction));
      if (target_exists) WriteFile(dir / "noise.kvd", "earlier");
      // The driver watches from inside Wine, where it acts at once.
      const auto threshold = static_cast<uint64_t>(fraction * static_cast<double>(complete.size()));
      wine::Program terminator(wine::Driver(),
                               {"terminate", "KVD.exe", WindowsPath(dir.path()) + "\\~*", std::to_string(threshold)});
      wine::Program program(kConverter, {WindowsPath(dir / "noise.bmp"), "/br"});
      if (target_exists) {
        ASSERT_TRUE(wine::Answer("Warning", "yes").shown);
      }
      wine::Result result = program.Wait();
      wine::Result terminated = terminator.Wait(10);
      bool ended = wine::FieldValues(terminated.output, "terminated") == std::vector<std::string>{"1"};
      // (A program ended so reaches Linux with no exit code worth checking.)
      if (ended) {
        ++ended_while_writing;
      } else {
        EXPECT_EQ(0, result.exit_code);
      }
      // Wine's server closes the ended program's files a moment later.
      for (int i = 0; i < 100 && TemporarySize(dir.path()); ++i) ::usleep(50000);
      EXPECT_EQ(std::nullopt, TemporarySize(dir.path())) << "the temporary file outlived the program";
      std::vector<std::string> files = test::ListDir(dir.path());
      if (test::Exists(dir / "noise.kvd")) {
        std::string now = ReadFile(dir / "noise.kvd");
        EXPECT_TRUE(now == complete || (target_exists && now == "earlier")) << now.size() << " bytes";
        EXPECT_EQ((std::vector<std::string>{"noise.bmp", "noise.kvd"}), files);
      } else {
        EXPECT_FALSE(target_exists) << "the earlier target is gone";
        EXPECT_EQ(std::vector<std::string>{"noise.bmp"}, files);
      }
      ::unlink((dir / "noise.kvd").c_str());
    }
  }
  EXPECT_GE(ended_while_writing, 2);
}

TEST(WindowsConverter, ATargetWithinTheLengthLimitNeverFailsForItsTemporaryFile) {
  // Source and target paths of the longest length a file may have (259
  // characters, MAX_PATH with its terminating zero); the temporary file
  // beside the target has a name no longer than the target's.
  TempDir dir;
  const std::string folder = WindowsPath(dir.path()) + "\\";
  ASSERT_LT(folder.size() + 16, 259u);
  for (size_t length : {size_t{259}, size_t{250}, folder.size() + 5, folder.size() + 6}) {
    const std::string stem(length - folder.size() - 4, 'p');
    SCOPED_TRACE(std::to_string(length) + " characters");
    MakeBmp(dir / (stem + ".bmp"), 4, 3, Gradient);
    ExpectSilentSuccess(wine::Run(kConverter, {folder + stem + ".bmp", "/br"}));
    ASSERT_TRUE(test::Exists(dir / (stem + ".kvd")));
    ::unlink((dir / (stem + ".bmp")).c_str());
    ExpectSilentSuccess(wine::Run(kConverter, {folder + stem + ".kvd", "/rb"}));
    ExpectSamePicture(dir / (stem + ".bmp"), ChangeFileExt(dir / (stem + ".kvd"), ".bmp"));
    EXPECT_EQ((std::vector<std::string>{stem + ".bmp", stem + ".kvd"}), test::ListDir(dir.path()));
    ::unlink((dir / (stem + ".bmp")).c_str());
    ::unlink((dir / (stem + ".kvd")).c_str());
  }
}

// --------------------------------------------------------- file attributes

TEST(WindowsConverter, AReadOnlyKvdFileDecodesAndKeepsItsAttributes) {
  const uint32_t kinds[] = {kReadOnly, kReadOnly | kHidden | kSystem | kArchive, kHidden | kArchive};
  for (uint32_t attributes : kinds) {
    SCOPED_TRACE(attributes);
    if (!CanTest(attributes)) continue;
    TempDir dir;
    MakeBmp(dir / "picture.bmp", 5, 3, Gradient);
    MakeKvd(dir / "a.kvd", 5, 3, Gradient);
    wine::SetAttributes(dir / "a.kvd", attributes);
    const uint32_t before = wine::Attributes(dir / "a.kvd");
    ASSERT_EQ(attributes & ~kArchive, before & (kReadOnly | kHidden | kSystem));
    ExpectSilentSuccess(wine::Run(kConverter, {WindowsPath(dir / "a.kvd"), "/rb"}));
    ExpectSamePicture(dir / "picture.bmp", dir / "a.bmp");
    EXPECT_EQ(before, wine::Attributes(dir / "a.kvd"));
  }
}

TEST(WindowsConverterFailures, AFailedDecodingPutsTheAttributesBack) {
  TempDir dir;
  WriteFile(dir / "a.kvd", std::string("\x02\0\0\0\x02\0\0\0\0\0\0\0", 12));
  wine::SetAttributes(dir / "a.kvd", KeepsHiddenAndSystem() ? kReadOnly | kHidden : kReadOnly);
  const uint32_t before = wine::Attributes(dir / "a.kvd");
  auto session = wine::RunAnswering(kConverter, {WindowsPath(dir / "a.kvd"), "/rb"}, {{"Application Error", "ok"}});
  EXPECT_EQ("Read beyond end of file.", ExpectReport(session, 0, "EInOutError"));
  EXPECT_EQ(before, wine::Attributes(dir / "a.kvd"));
}

// ---------------------------------------------------------------- open mode

// The recorded opens: the picture's Windows path and the folder the
// viewer started in.
std::vector<std::pair<std::string, std::string>> Opened(const std::string& log) {
  std::vector<std::pair<std::string, std::string>> opened;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    if (end == std::string::npos) break;
    const std::string line = log.substr(start, end - start);
    size_t bar = line.find('|');
    if (bar != std::string::npos) opened.emplace_back(line.substr(0, bar), line.substr(bar + 1));
    start = end + 2;
  }
  return opened;
}

// Checks where one open put its picture: a new folder of its own in the
// user's picture folder, the viewer started there. Returns its Linux path
// (in that prefix).
std::string ExpectOwnPicture(const std::pair<std::string, std::string>& opened, const std::string& name,
                             const char* prefix = nullptr) {
  const std::string& picture = opened.first;
  EXPECT_EQ("\\" + name, picture.substr(picture.rfind('\\')));
  const std::string folder = picture.substr(0, picture.rfind('\\'));
  EXPECT_EQ(folder, opened.second) << "the viewer's working folder";
  const std::string pictures = folder.substr(0, folder.rfind('\\'));
  EXPECT_EQ("\\KVD Rovurodir", pictures.substr(pictures.rfind('\\'))) << picture;
  return wine::LinuxPath(picture, prefix);
}

// The shell starts the viewer on its own: wait for its records.
std::string WaitForRecords(const std::string& log, int seconds = wine::kPatience, int lines = 1) {
  for (int i = 0; i < seconds * 10 && (!test::Exists(log) || test::CountOf(ReadFile(log), "\r\n") < lines); ++i) {
    ::usleep(100000);
  }
  ::usleep(200000);
  return test::Exists(log) ? ReadFile(log) : "";
}

// Opens a blue and a red picture, both "face.kvd", at once (two selected,
// Enter) and checks that each viewer was given its own picture.
void ExpectTwoOpensAtOnceShowTheirOwn(const std::string& converter, const std::string& folder, const std::string& log,
                                      const wine::Options& options = {}, const char* prefix = nullptr) {
  for (const char* sub : {"a", "b"}) ::mkdir((folder + "/" + sub).c_str(), 0755);
  MakeKvd(folder + "/a/face.kvd", 4, 4, [](int, int) { return 0x0000FFu; });
  MakeKvd(folder + "/b/face.kvd", 4, 4, [](int, int) { return 0xFF0000u; });
  {
    wine::Program first(converter, {WindowsPath(folder + "/a/face.kvd")}, options);
    wine::Program second(converter, {WindowsPath(folder + "/b/face.kvd")}, options);
    EXPECT_EQ(0, first.Wait().exit_code);
    EXPECT_EQ(0, second.Wait().exit_code);
  }
  auto opened = Opened(WaitForRecords(log, wine::kPatience, 2));
  ASSERT_EQ(2u, opened.size());
  EXPECT_NE(opened[0].first, opened[1].first);
  std::vector<TColor> colours;
  for (const auto& open : opened) {
    TBitmap bitmap;
    bitmap.LoadFromFile(ExpectOwnPicture(open, "face.bmp", prefix));
    colours.push_back(bitmap.Pixel(0, 0));
  }
  std::sort(colours.begin(), colours.end());
  EXPECT_EQ((std::vector<TColor>{0x0000FFu, 0xFF0000u}), colours);
}

// The converter in a folder of its own, and the BMP file type opened by the
// driver, which records how it was started: a stand-in for a picture viewer.
class WindowsOpenMode : public testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(app_.c_str(), 0755);
    test::CopyFile(kConverter, app_ + "/KVD.exe");
    wine::RegSet("HKCR", ".bmp", "@", "sz", "kvdtest.viewer");
    wine::RegSet("HKCR", "kvdtest.viewer\\shell\\open\\command", "@", "sz",
                 "\"" + WindowsPath(wine::Driver()) + "\" record \"" + WindowsPath(log_) + "\" \"%1\"");
    MakeBmp(dir_ / "face.bmp", 6, 5, Gradient);
    MakeKvd(dir_ / "face.kvd", 6, 5, Gradient);
  }
  void TearDown() override {
    wine::RegDelete("HKCR", "kvdtest.viewer");
    wine::RegSet("HKCR", ".bmp", "@", "sz", "");
  }

  std::string WaitForLog(int seconds = wine::kPatience, int lines = 1) { return WaitForRecords(log_, seconds, lines); }
  // A failed run opens nothing; give a stray viewer time to show itself.
  bool NothingOpened() { return WaitForLog(3).empty(); }

  TempDir dir_;
  std::string app_ = dir_ / "app";
  std::string log_ = dir_ / "opened.log";
};

TEST_F(WindowsOpenMode, DecodesIntoAPictureOfItsOwnInTheUsersTemporaryFolder) {
  ExpectSilentSuccess(wine::Run(app_ + "/KVD.exe", {WindowsPath(dir_ / "face.kvd")}));
  auto opened = Opened(WaitForLog());
  ASSERT_EQ(1u, opened.size());
  const std::string picture = ExpectOwnPicture(opened[0], "face.bmp");
  // The Linux build's /rb, for the same file.
  test::CopyFile(dir_ / "face.kvd", dir_ / "linux.kvd");
  RunLinux({dir_ / "linux.kvd", "/rb"});
  EXPECT_EQ(ReadFile(dir_ / "linux.bmp"), ReadFile(picture));
  EXPECT_EQ(std::vector<std::string>{"KVD.exe"}, test::ListDir(app_)) << "the program's folder is not written";
}

TEST_F(WindowsOpenMode, DecodesWhateverTheExtension) {
  test::CopyFile(dir_ / "face.kvd", dir_ / "face.txt");
  ExpectSilentSuccess(wine::Run(app_ + "/KVD.exe", {WindowsPath(dir_ / "face.txt"), ""}));
  auto opened = Opened(WaitForLog());
  ASSERT_EQ(1u, opened.size());
  ExpectSamePicture(dir_ / "face.bmp", ExpectOwnPicture(opened[0], "face.bmp"));
}

TEST_F(WindowsOpenMode, TwoOpensAtOnceEachShowTheirOwnPicture) {
  ExpectTwoOpensAtOnceShowTheirOwn(app_ + "/KVD.exe", dir_.path(), log_);
}

TEST_F(WindowsOpenMode, OpensAFileNamedInAnyScript) {
  // A double-click on such a file starts the converter with its name; the
  // picture is named after it.
  ExpectWesternLocale();
  for (const std::string name : kForeignNames) {
    SCOPED_TRACE(name);
    std::filesystem::remove(log_);
    test::CopyFile(dir_ / "face.kvd", dir_ / name + ".kvd");
    ExpectSilentSuccess(wine::Run(app_ + "/KVD.exe", {WindowsPath(dir_ / name + ".kvd")}));
    auto opened = Opened(WaitForLog());
    ASSERT_EQ(1u, opened.size());
    ExpectSamePicture(dir_ / "face.bmp", ExpectOwnPicture(opened[0], name + ".bmp"));
  }
}

TEST_F(WindowsOpenMode, FromTheRootOfADrive) {
  // The program's folder made the root of drive K:.
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_TRUE(prefix);
  const std::string drive = std::string(prefix) + "/dosdevices/k:";
  ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(drive))) << "drive K: is taken";
  std::filesystem::create_symlink(app_, drive);
  ExpectSilentSuccess(wine::Run("K:\\KVD.exe", {WindowsPath(dir_ / "face.kvd")}));
  auto opened = Opened(WaitForLog());
  std::filesystem::remove(drive);
  ASSERT_EQ(1u, opened.size());
  ExpectSamePicture(dir_ / "face.bmp", ExpectOwnPicture(opened[0], "face.bmp"));
  EXPECT_EQ(std::vector<std::string>{"KVD.exe"}, test::ListDir(app_));
}

TEST_F(WindowsOpenMode, PicturesOfEarlierOpensGoAfterADayUnlessAViewerHoldsThem) {
  ExpectSilentSuccess(wine::Run(app_ + "/KVD.exe", {WindowsPath(dir_ / "face.kvd")}));
  auto opened = Opened(WaitForLog());
  ASSERT_EQ(1u, opened.size());
  const std::string pictures = ExtractFileDir(ExtractFileDir(ExpectOwnPicture(opened[0], "face.bmp")));
  ::unlink(log_.c_str());
  const auto& earlier = test::kEarlierOpens;
  for (const auto& e : earlier) {
    const std::string folder = pictures + "/" + e.folder;
    ::mkdir(folder.c_str(), 0755);
    WriteFile(folder + "/face.bmp", "BM");
    const timespec times[2] = {{time(nullptr) - e.age, 0}, {time(nullptr) - e.age, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, folder.c_str(), times, 0));
  }
  {
    std::vector<std::unique_ptr<HeldFile>> held;
    for (const auto& e : earlier) {
      if (!e.held) continue;
      held.push_back(std::make_unique<HeldFile>(pictures + "/" + e.folder + "/face.bmp"));
      ASSERT_TRUE(held.back()->held());
    }
    ExpectSilentSuccess(wine::Run(app_ + "/KVD.exe", {WindowsPath(dir_ / "face.kvd")}));
  }
  for (const auto& e : earlier) {
    EXPECT_EQ(e.kept, test::Exists(pictures + "/" + e.folder + "/face.bmp")) << e.folder;
    std::filesystem::remove_all(pictures + "/" + e.folder);
  }
}

TEST_F(WindowsOpenMode, APictureFolderThatIsNoFolderIsReportedAndNothingIsOpened) {
  // Learn where the picture folder is, then put a file in its place.
  ExpectSilentSuccess(wine::Run(app_ + "/KVD.exe", {WindowsPath(dir_ / "face.kvd")}));
  auto opened = Opened(WaitForLog());
  ASSERT_EQ(1u, opened.size());
  const std::string windows_folder = opened[0].first.substr(0, opened[0].first.rfind('\\'));
  const std::string windows_pictures = windows_folder.substr(0, windows_folder.rfind('\\'));
  const std::string pictures = wine::LinuxPath(windows_pictures);
  ::unlink(log_.c_str());
  std::filesystem::rename(pictures, pictures + ".kept");
  WriteFile(pictures, "not a folder");
  auto session = wine::RunAnswering(app_ + "/KVD.exe", {WindowsPath(dir_ / "face.kvd")}, {{"Application Error", "ok"}});
  std::filesystem::remove(pictures);
  std::filesystem::rename(pictures + ".kept", pictures);
  EXPECT_EQ("Cannot create file \"" + windows_pictures + "\". " + TrimmedSystemMessage(5) + ".",
            ExpectReport(session, 0, "EFCreateError"));
  EXPECT_TRUE(NothingOpened());
}

TEST_F(WindowsOpenMode, ADamagedFileIsReportedAndNothingIsOpened) {
  WriteFile(dir_ / "cut.kvd", test::CutShort(ReadFile(dir_ / "face.kvd")));
  auto session = wine::RunAnswering(app_ + "/KVD.exe", {WindowsPath(dir_ / "cut.kvd")}, {{"Application Error", "ok"}});
  EXPECT_EQ(test::kCutShortMessage, ExpectReport(session, 0, test::kCutShortKind));
  EXPECT_EQ(std::vector<std::string>{"KVD.exe"}, test::ListDir(app_));
  EXPECT_TRUE(NothingOpened());
}

TEST_F(WindowsOpenMode, APictureLargerThanAViewerShowsIsWrittenScaledDown) {
  // 24 bytes that say 37000 x 37000: a picture of 8192 x 8192 at most, in
  // its colour; a picture just above the limit, the averages of the pixels
  // each shown pixel covers.
  WriteFile(dir_ / "big.kvd",
            test::Records({{37000, 37000, 0x336699}, {0, 37000, static_cast<int32_t>(kInvalidColor)}}));
  ExpectSilentSuccess(wine::Run(app_ + "/KVD.exe", {WindowsPath(dir_ / "big.kvd")}));
  auto opened = Opened(WaitForLog());
  ASSERT_EQ(1u, opened.size());
  const std::string big = ExpectOwnPicture(opened[0], "big.bmp");
  EXPECT_LE(std::filesystem::file_size(big), test::kShownLimitBytes);
  const test::BmpPixels pixels = test::ReadBmpPixels(big, 0x336699);
  EXPECT_EQ(8192u, pixels.width);
  EXPECT_EQ(8192u, pixels.height);
  EXPECT_TRUE(pixels.all_of_one_color);
  std::filesystem::remove_all(ExtractFileDir(big));
  ::unlink(log_.c_str());

  MakeKvd(dir_ / "tall.kvd", 20, 9000, Gradient);
  ExpectSilentSuccess(wine::Run(app_ + "/KVD.exe", {WindowsPath(dir_ / "tall.kvd")}));
  opened = Opened(WaitForLog());
  ASSERT_EQ(1u, opened.size());
  test::ExpectScaledAverages(ExpectOwnPicture(opened[0], "tall.bmp"), 20, 9000, Gradient, 18, 8192);
}

TEST_F(WindowsOpenMode, ShownPicturesAreKeptWithinAGibibyteTheOldestGoingFirst) {
  // Learn where the picture folder is; then earlier pictures of 400 MB
  // (sparse), hours old, and a folder that holds more than BMP files.
  ExpectSilentSuccess(wine::Run(app_ + "/KVD.exe", {WindowsPath(dir_ / "face.kvd")}));
  auto opened = Opened(WaitForLog());
  ASSERT_EQ(1u, opened.size());
  const std::string pictures = ExtractFileDir(ExtractFileDir(ExpectOwnPicture(opened[0], "face.bmp")));
  ::unlink(log_.c_str());
  const struct {
    const char* folder;
    const char* file;
    int hours_old;
    bool kept;
  } earlier[] = {
      {"kvdtest-four", "a.bmp", 4, false}, {"kvdtest-three", "b.bmp", 3, false},    {"kvdtest-two", "c.bmp", 2, true},
      {"kvdtest-one", "d.bmp", 1, true},   {"kvdtest-notes", "notes.txt", 5, true},
  };
  for (const auto& e : earlier) {
    const std::string folder = pictures + "/" + e.folder;
    ::mkdir(folder.c_str(), 0755);
    WriteFile(folder + "/" + e.file, "");
    ASSERT_EQ(0, ::truncate((folder + "/" + e.file).c_str(), 400ll << 20));
    const timespec times[2] = {{time(nullptr) - e.hours_old * 3600, 0}, {time(nullptr) - e.hours_old * 3600, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, folder.c_str(), times, 0));
  }
  MakeKvd(dir_ / "other.kvd", 3, 2, Gradient);
  ExpectSilentSuccess(wine::Run(app_ + "/KVD.exe", {WindowsPath(dir_ / "other.kvd")}));
  for (const auto& e : earlier) {
    EXPECT_EQ(e.kept, test::Exists(pictures + "/" + e.folder)) << e.folder;
    std::filesystem::remove_all(pictures + "/" + e.folder);
  }
}

// A normal user with a Wine prefix of their own, who may not write the
// program's folder (as a user who is not elevated may not write Program
// Files). Needs root to become that user; CI runs as root.
class WindowsOpenModeAsAUser : public testing::Test {
 protected:
  static constexpr int kNobody = 65534;

  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    char base[] = "/tmp/kvd-wine-user.XXXXXX";
    if (!::mkdtemp(base)) return;
    root_ = base;
    ::chmod(root_.c_str(), 0755);
    // Root's folders, which the user may read but not write.
    for (const char* folder : {"app", "tools", "files"}) ::mkdir((root_ + "/" + folder).c_str(), 0755);
    test::CopyFile(kConverter, root_ + "/app/KVD.exe");
    test::CopyFile(wine::Driver(), root_ + "/tools/driver.exe");
    // The user's own.
    for (const char* folder : {"home", "seen"}) {
      ::mkdir((root_ + "/" + folder).c_str(), 0700);
      if (::chown((root_ + "/" + folder).c_str(), kNobody, kNobody) != 0) return;
    }
    options_.user = kNobody;
    // Wine keeps its server's socket in TMPDIR, which must be the user's.
    options_.env = {"WINEPREFIX=" + Prefix(), "HOME=" + root_ + "/home", "TMPDIR=" + root_ + "/home"};
    // A new prefix: made by the 64-bit loader whichever build is under test.
    wine::Options init = options_;
    init.loader = wine::Builds().back().loader;
    auto boot = wine::Run("wineboot", {"--init"}, init);
    if (boot.exit_code != 0) {
      setup_error_ = "wineboot failed: " + boot.error;
      return;
    }
    for (const std::vector<std::string>& set :
         {std::vector<std::string>{"reg-set", "HKCR", ".bmp", "@", "sz", "kvdtest.viewer"},
          std::vector<std::string>{
              "reg-set", "HKCR", "kvdtest.viewer\\shell\\open\\command", "@", "sz",
              "\"" + WindowsPath(root_ + "/tools/driver.exe") + "\" record \"" + WindowsPath(Log()) + "\" \"%1\""}}) {
      auto r = wine::Run(root_ + "/tools/driver.exe", set, options_);
      if (r.exit_code != 0) setup_error_ = "reg-set failed: " + r.error;
    }
  }
  static void TearDownTestSuite() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run Wine as another user";
    ASSERT_FALSE(root_.empty()) << "the user's folders could not be made";
    ASSERT_EQ("", setup_error_);
    ::unlink(Log().c_str());
  }

  static std::string Prefix() { return root_ + "/home/prefix"; }
  static std::string Log() { return root_ + "/seen/opened.log"; }

  static inline std::string root_;
  static inline std::string setup_error_;
  static inline wine::Options options_;
};

TEST_F(WindowsOpenModeAsAUser, ThePictureGoesIntoTheUsersTemporaryFolder) {
  MakeBmp(root_ + "/files/face.bmp", 6, 5, Gradient);
  MakeKvd(root_ + "/files/face.kvd", 6, 5, Gradient);
  ExpectSilentSuccess(wine::Run(root_ + "/app/KVD.exe", {WindowsPath(root_ + "/files/face.kvd")}, options_));
  auto opened = Opened(WaitForRecords(Log()));
  ASSERT_EQ(1u, opened.size());
  const std::string picture = ExpectOwnPicture(opened[0], "face.bmp", Prefix().c_str());
  ExpectSamePicture(root_ + "/files/face.bmp", picture);
  struct stat st;
  ASSERT_EQ(0, ::stat(picture.c_str(), &st));
  EXPECT_EQ(static_cast<uid_t>(kNobody), st.st_uid);
  EXPECT_EQ(std::vector<std::string>{"KVD.exe"}, test::ListDir(root_ + "/app"));
}

TEST_F(WindowsOpenModeAsAUser, TwoOpensAtOnceEachShowTheirOwnPicture) {
  ExpectTwoOpensAtOnceShowTheirOwn(root_ + "/app/KVD.exe", root_ + "/files", Log(), options_, Prefix().c_str());
}

}  // namespace
