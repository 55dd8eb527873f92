// The Qt image plug-in in KDE's own programs, found through QT_PLUGIN_PATH
// as a user's would be: the thumbnail job that Dolphin starts
// (KIO::filePreview, whose worker process reads the picture by its
// contents), in a fresh thumbnail cache, on an offscreen display; Gwenview
// and KolourPaint showing a KVD image in their windows, on a bare X server
// of the test's own, as a screenshot of it shows them.
//
// KVD_SCREENSHOT_DIR, when set, names a folder where the window tests leave
// their last screenshot (<test>.png).
//
// The worker loads the plug-in: this test belongs to a build without
// sanitizers (the release build).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <KFileItem>
#include <KIO/PreviewJob>
#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop_support.h"
#include "test_support.h"
#include "x_server.h"

namespace {

// Two colours a quadrant, none of them on the edges of a scaled copy.
TColor Quadrants(int x, int y) {
  static const TColor kColors[] = {0x2040C0, 0x30B050, 0xA03070, 0x10D0E0};
  return kColors[(y >= 24 ? 2 : 0) + (x >= 32 ? 1 : 0)];
}

// A user of the test's own, whose desktop knows the type of *.kvd (a MIME
// database of the test's own), set in this process's environment for the
// programs it starts too.
void SetUpUser(const test::TempDir& dir) {
  const std::string mime = dir / "share/mime";
  std::filesystem::create_directories(mime + "/packages");
  test::CopyFile(KVD_SOURCE_DIR "/desktop/kvd.xml", mime + "/packages/kvd.xml");
  ASSERT_EQ(desktop::RunTool("update-mime-database", {mime}).exit_code, 0);
  ::setenv("XDG_DATA_DIRS", (dir / "share:/usr/local/share:/usr/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  // KIO's workers started by the program itself, without a session's launcher.
  ::setenv("KDE_FORK_SLAVES", "1", 1);
}

TEST(KdePrograms, ThumbnailJobDrawsTheFile) {
  test::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(SetUpUser(dir));
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  const std::string path = dir / "picture.kvd";
  test::MakeKvd(path, 64, 48, Quadrants);
  int argc = 1;
  char name[] = "kde_programs_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  KFileItem item(QUrl::fromLocalFile(QString::fromStdString(path)));
  ASSERT_EQ(item.mimetype(), "image/x-kvd");
  const QStringList plugins = {"imagethumbnail"};
  KIO::PreviewJob* job = KIO::filePreview(KFileItemList{item}, QSize(128, 128), &plugins);
  QImage thumbnail;
  bool failed = false;
  QObject::connect(job, &KIO::PreviewJob::gotPreview,
                   [&](const KFileItem&, const QPixmap& preview) { thumbnail = preview.toImage(); });
  QObject::connect(job, &KIO::PreviewJob::failed, [&](const KFileItem&) { failed = true; });
  QEventLoop loop;
  QObject::connect(job, &KJob::result, &loop, &QEventLoop::quit);
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  loop.exec();
  ASSERT_FALSE(failed) << "the thumbnail job found no thumbnail";
  ASSERT_FALSE(thumbnail.isNull());
  // A picture smaller than the thumbnail is drawn at its own size.
  ASSERT_EQ(thumbnail.size(), QSize(64, 48));
  const QImage rgb = thumbnail.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      const TColor c = Quadrants(x, y);
      ASSERT_EQ(rgb.pixel(x, y), qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF)) << x << ", " << y;
    }
  }
  EXPECT_TRUE(test::Exists(dir / "cache/thumbnails"));
}

// A program showing a picture in its window, on an X server of the test's
// own, with the user's environment of SetUpUser.
class ProgramWindow : public ::testing::Test {
 protected:
  static constexpr int kWidth = 240;
  static constexpr int kHeight = 180;
  static TColor Quarters(int x, int y) {
    static const TColor kColors[] = {0x2040C0, 0x30B050, 0xA03070, 0x10D0E0};
    return kColors[(y >= kHeight / 2 ? 2 : 0) + (x >= kWidth / 2 ? 1 : 0)];
  }

  void SetUp() override {
    ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
    ASSERT_NO_FATAL_FAILURE(SetUpUser(dir_));
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // This process reads the screen.
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }

  void TearDown() override {
    if (pid_ > 0) {
      // The program and the workers it started.
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts `program` with `args`, in a process group of its own.
  void Start(const std::string& program, const std::vector<std::string>& args) {
    const std::string path = desktop::Tool(program);
    ASSERT_NE(path, "") << program << " (see .ci/packages-desktop)";
    test::RunOptions options;
    options.env = {"DISPLAY=" + server_.display()};
    const test::Command command(path, args, options);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setpgid(0, 0);
      command.Exec();
    }
    ::setpgid(pid_, pid_);
  }

  // How many pixels of the screen are `color`.
  static std::map<QRgb, int> Count(const QImage& screen) {
    std::map<QRgb, int> count;
    for (int y = 0; y < screen.height(); ++y) {
      const QRgb* row = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
      for (int x = 0; x < screen.width(); ++x) ++count[row[x] | 0xFF000000u];
    }
    return count;
  }

  // Waits, a minute at most, for a screenshot that holds each quarter of
  // the picture at its own size (each of its colours on at least the
  // quarter's area, less a tenth for what lies over it); the last one
  // is kept in KVD_SCREENSHOT_DIR.
  ::testing::AssertionResult ShowsThePicture(const test::ColorAt& picture = Quarters) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    QImage screen;
    std::string missing;
    while (true) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return ::testing::AssertionFailure() << "the program ended, status " << status;
      }
      screen = app_->primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
      const std::map<QRgb, int> count = Count(screen);
      missing.clear();
      for (int quarter = 0; quarter < 4; ++quarter) {
        const TColor c = picture(quarter % 2 * kWidth / 2, quarter / 2 * kHeight / 2);
        const QRgb rgb = qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
        const auto found = count.find(rgb | 0xFF000000u);
        if (found == count.end() || found->second < kWidth * kHeight / 4 * 9 / 10) {
          missing += ' ';
          missing += test::ColorText(c);
        }
      }
      if (missing.empty() || std::chrono::steady_clock::now() > deadline) break;
      QThread::msleep(200);
    }
    if (const char* folder = std::getenv("KVD_SCREENSHOT_DIR")) {
      const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
      screen.save(QString::fromStdString(std::string(folder) + "/" + test->name() + ".png"));
    }
    if (!missing.empty()) return ::testing::AssertionFailure() << "colours not on the screen:" << missing;
    return ::testing::AssertionSuccess();
  }

  // Presses `keys` in the program's window, once it has the focus.
  void Press(const std::string& window_class, const std::string& keys) {
    test::RunOptions x;
    x.env = {"DISPLAY=" + server_.display()};
    const test::RunResult pressed = test::Run(desktop::Tool("timeout"),
                                              {"60", desktop::Tool("xdotool"), "search", "--sync", "--onlyvisible",
                                               "--class", window_class, "windowfocus", "--sync", "key", keys},
                                              x);
    ASSERT_EQ(pressed.exit_code, 0) << pressed.error;
  }

  test::XServer server_;
  test::TempDir dir_;
  int argc_ = 1;
  char name_[19] = "kde_programs_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> app_;
  pid_t pid_ = -1;
};

TEST_F(ProgramWindow, GwenviewShowsTheFile) {
  const std::string path = dir_ / "picture.kvd";
  test::MakeKvd(path, kWidth, kHeight, Quarters);
  ASSERT_NO_FATAL_FAILURE(Start("gwenview", {path}));
  EXPECT_TRUE(ShowsThePicture());
}

TEST_F(ProgramWindow, KolourPaintOpensTheFile) {
  const std::string path = dir_ / "picture.kvd";
  test::MakeKvd(path, kWidth, kHeight, Quarters);
  ASSERT_NO_FATAL_FAILURE(Start("kolourpaint", {path}));
  EXPECT_TRUE(ShowsThePicture());
}

// KolourPaint saves what it opened in the type it came in: the picture's
// colours inverted (Ctrl+I) and saved (Ctrl+S) are the bytes the converter
// writes of that picture.
TEST_F(ProgramWindow, KolourPaintSavesTheFile) {
  const std::string path = dir_ / "picture.kvd";
  test::MakeKvd(path, kWidth, kHeight, Quarters);
  const auto inverted = [](int x, int y) { return Quarters(x, y) ^ 0xFFFFFF; };
  test::MakeBmp(dir_ / "inverted.bmp", kWidth, kHeight, inverted);
  ASSERT_EQ(test::Run(KVD_CONVERTER, {dir_ / "inverted.bmp", "/br"}).exit_code, 0);
  const std::string expected = test::ReadFile(dir_ / "inverted.kvd");

  ASSERT_NO_FATAL_FAILURE(Start("kolourpaint", {path}));
  ASSERT_TRUE(ShowsThePicture());
  ASSERT_NO_FATAL_FAILURE(Press("kolourpaint", "ctrl+i"));
  ASSERT_TRUE(ShowsThePicture(inverted));
  ASSERT_NO_FATAL_FAILURE(Press("kolourpaint", "ctrl+s"));
  // Written when the file holds the new picture whole (a minute at most).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (test::ReadFile(path) != expected && std::chrono::steady_clock::now() < deadline) QThread::msleep(100);
  EXPECT_EQ(test::ReadFile(path), expected) << "the file is not the converter's form of the inverted picture";
}

}  // namespace
