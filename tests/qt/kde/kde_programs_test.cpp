// The Qt image plug-in in KDE's own programs, found through QT_PLUGIN_PATH
// as a user's would be: the thumbnail job that Dolphin starts
// (KIO::filePreview, whose worker process reads the picture by its
// contents), in a fresh thumbnail cache, on an offscreen display.
//
// The worker loads the plug-in: this test belongs to a build without
// sanitizers (the release build).
#include <gtest/gtest.h>

#include <KFileItem>
#include <KIO/PreviewJob>
#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop_support.h"
#include "test_support.h"

namespace {

// Two colours a quadrant, none of them on the edges of a scaled copy.
TColor Quadrants(int x, int y) {
  static const TColor kColors[] = {0x2040C0, 0x30B050, 0xA03070, 0x10D0E0};
  return kColors[(y >= 24 ? 2 : 0) + (x >= 32 ? 1 : 0)];
}

TEST(KdePrograms, ThumbnailJobDrawsTheFile) {
  test::TempDir dir;
  // The type of *.kvd, in a MIME database of the test's own.
  const std::string mime = dir / "share/mime";
  std::filesystem::create_directories(mime + "/packages");
  test::CopyFile(KVD_SOURCE_DIR "/desktop/kvd.xml", mime + "/packages/kvd.xml");
  ASSERT_EQ(desktop::RunTool("update-mime-database", {mime}).exit_code, 0);
  ::setenv("XDG_DATA_DIRS", (dir / "share:/usr/local/share:/usr/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  // The worker started by this process, without a session's launcher.
  ::setenv("KDE_FORK_SLAVES", "1", 1);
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

}  // namespace
