// The programs started without a terminal in a graphical session, as a file
// manager starts them: their question and their failure report are windows
// of the desktop's own dialog program (zenity, kdialog), on a bare X
// server (Xvfb), answered by xdotool pressing keys. Without those tools the
// tests are skipped, unless CI is "true".
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/desktop_dialog.h"
#include "test_support.h"
#include "x_server.h"

namespace {

using test::ReadFile;
using test::TempDir;

const std::string kConverter = std::string(KVD_BIN_DIR) + "/KVD";
const std::string kSetup = std::string(SETUP_BIN_DIR) + "/setup";

// The full path of a program on the test's PATH, or "".
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool OnCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

test::XServer& Server() {
  static test::XServer server;
  return server;
}

// The programs run with a PATH of a folder that holds one dialog program
// (or none), and the shell's xdg-open stand-in.
class DesktopDialog : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::vector<std::string> missing;
    for (const char* tool : {"Xvfb", "xdotool", "timeout"}) {
      if (OnPath(tool).empty()) missing.push_back(tool);
    }
    program_ = GetParam();
    if (!program_.empty() && OnPath(program_).empty()) missing.push_back(program_);
    if (!missing.empty()) {
      std::string list;
      for (const std::string& tool : missing) list += " " + tool;
      if (OnCi()) {
        FAIL() << "missing:" << list << " (see .ci/packages-desktop)";
      }
      GTEST_SKIP() << "missing:" << list;
    }
    ASSERT_FALSE(Server().display().empty()) << "Xvfb did not start";
    ::mkdir(bin_.c_str(), 0755);
    if (!program_.empty()) {
      ASSERT_EQ(0, ::symlink(OnPath(program_).c_str(), (bin_ + "/" + program_).c_str()));
    }
    test::WriteScript(bin_ + "/xdg-open", "exit 0\n");
    ::mkdir(runtime_.c_str(), 0700);
    options_.env = {"DISPLAY=" + Server().display(),
                    "PATH=" + bin_,
                    "XDG_CACHE_HOME=" + dir_ / "cache",
                    "XDG_CONFIG_HOME=" + dir_ / "config",
                    "XDG_DATA_HOME=" + dir_ / "data",
                    "HOME=" + dir_.path(),
                    "XDG_RUNTIME_DIR=" + runtime_,
                    "XDG_CURRENT_DESKTOP=" + std::string(program_ == "kdialog" ? "KDE" : "GNOME")};
  }

  // Runs the program without a terminal; when a window whose caption
  // begins with `caption` comes up, presses `key` in it. An empty key
  // presses nothing and expects no window.
  test::RunResult RunAnswering(const std::string& program, const std::vector<std::string>& args,
                               const std::string& caption, const std::string& key) {
    // (Never for ever: a window that missed its key ends with the program.)
    std::vector<std::string> command = {"-s", "KILL", "120", program};
    command.insert(command.end(), args.begin(), args.end());
    auto run = std::async(std::launch::async, [&] { return test::Run(OnPath("timeout"), command, options_); });
    if (!key.empty()) {
      test::RunOptions x;
      x.env = {"DISPLAY=" + Server().display()};
      // The window gets the focus, and the key is pressed as on a keyboard
      // (the window is gone before the key is let go). A window that is
      // not ready for keys yet gets it again.
      bool answered = false;
      for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
        const test::RunResult focused =
            test::Run(OnPath("timeout"),
                      {"60", OnPath("xdotool"), "search", "--sync", "--onlyvisible", "--name", "^" + caption + "( |$)",
                       "windowfocus", "--sync", "sleep", "1"},
                      x);
        if (focused.exit_code != 0) {
          ADD_FAILURE() << "no window \"" << caption << "\": " << focused.error;
          break;
        }
        test::Run(OnPath("xdotool"), {"key", key}, x);
        answered = run.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      }
    }
    return run.get();
  }

  std::string program_;
  TempDir dir_;
  std::string bin_ = dir_ / "bin";
  std::string runtime_ = dir_ / "runtime";
  test::RunOptions options_;
};

TEST_P(DesktopDialog, TheQuestionIsAWindowEscapeKeepsTheTargetReturnReplacesIt) {
  if (program_.empty()) {
    GTEST_SKIP() << "no window without a dialog program";
  }
  // The names hold markup and a backslash escape: shown as they are.
  const struct {
    const char* name;
    const char* key;
    bool replaced;
  } cases[] = {{"keep <b>me &amp; co\\n", "Escape", false}, {"replace", "Return", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bmp = dir_ / c.name + std::string(".bmp");
    const std::string kvd = dir_ / c.name + std::string(".kvd");
    test::MakeKvd(kvd, 5, 4, test::Gradient);
    test::WriteFile(bmp, "earlier");
    const test::RunResult result = RunAnswering(kConverter, {kvd, "/rb"}, "Warning", c.key);
    EXPECT_EQ(0, result.exit_code) << result.error;
    EXPECT_EQ("", result.error);
    if (c.replaced) {
      TBitmap bitmap;
      bitmap.LoadFromFile(bmp);
      EXPECT_EQ(5, bitmap.Width());
    } else {
      EXPECT_EQ("earlier", ReadFile(bmp));
    }
  }
}

TEST_P(DesktopDialog, AFailureIsReportedInAWindowAndEndsWithOne) {
  std::string kvd_bytes;
  test::MakeKvd(dir_ / "face.kvd", 5, 4, test::Gradient);
  kvd_bytes = ReadFile(dir_ / "face.kvd");
  test::WriteFile(dir_ / "cut.kvd", kvd_bytes.substr(0, kvd_bytes.size() - 12));
  // Without a dialog program, on standard error alone, as before.
  const test::RunResult result =
      RunAnswering(kConverter, {dir_ / "cut.kvd"}, "Application Error", program_.empty() ? "" : "Return");
  EXPECT_EQ("Read beyond end of file.", test::ExpectFailure(result, "EInOutError"));
}

TEST_P(DesktopDialog, WithoutAWindowTheAnswerIsNo) {
  if (!program_.empty()) {
    GTEST_SKIP() << "only without a dialog program";
  }
  test::MakeKvd(dir_ / "face.kvd", 5, 4, test::Gradient);
  test::WriteFile(dir_ / "face.bmp", "earlier");
  const test::RunResult result = test::Run(kConverter, {dir_ / "face.kvd", "/rb"}, options_);
  EXPECT_EQ(0, result.exit_code);
  EXPECT_EQ("earlier", ReadFile(dir_ / "face.bmp"));
}

TEST_P(DesktopDialog, SetupAsksInAWindowBeforeItRemovesAnything) {
  if (program_.empty()) {
    GTEST_SKIP() << "no window without a dialog program";
  }
  const std::string app = dir_ / "app";
  ::mkdir(app.c_str(), 0755);
  test::CopyFile(kConverter, app + "/KVD");
  test::CopyFile(kSetup, app + "/setup");
  ASSERT_EQ(0, test::Run(app + "/setup", {}, options_).exit_code);
  ASSERT_TRUE(test::Exists(dir_ / "data/applications/kvd.desktop"));
  // No: everything stays. Yes: the desktop files go.
  EXPECT_EQ(0, RunAnswering(app + "/setup", {"/u"}, "KVD Rovurodir", "Escape").exit_code);
  EXPECT_TRUE(test::Exists(app + "/KVD"));
  EXPECT_TRUE(test::Exists(dir_ / "data/applications/kvd.desktop"));
  EXPECT_EQ(0, RunAnswering(app + "/setup", {"/u"}, "KVD Rovurodir", "Return").exit_code);
  EXPECT_FALSE(test::Exists(app + "/KVD"));
  EXPECT_FALSE(test::Exists(dir_ / "data/applications/kvd.desktop"));
}

INSTANTIATE_TEST_SUITE_P(Programs, DesktopDialog, testing::Values("zenity", "kdialog", ""),
                         [](const testing::TestParamInfo<const char*>& param) {
                           return std::string(*param.param ? param.param : "none");
                         });

// What reaches the dialog program: valid UTF-8 without control characters
// but the line break.
TEST(TextForWindow, KeepsTextAndLineBreaksAndEscapesTheRest) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"a.bmp already exists.\rDo you want to replace it?", "a.bmp already exists.\nDo you want to replace it?"},
      {"report.\r\nmessage.\r\n", "report.\nmessage.\n"},
      {"<b>&amp;</b> \\n", "<b>&amp;</b> \\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"tab\tbell\x07 del\x7F", "tab\\x09bell\\x07 del\\x7F"},
      {"latin1 caf\xE9.bmp", "latin1 caf\\xE9.bmp"},
      {"c1 \xC2\x85 cut \xE2\x82", "c1 \\xC2\\x85 cut \\xE2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, TextForWindow(c.text)) << c.text;
}

}  // namespace
