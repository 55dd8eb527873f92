// The Qt image plug-in of KVD images, as Qt programs load it: found through
// QT_PLUGIN_PATH in the build's plug-in tree, beside the system's own
// plug-ins, and used through QImageReader and QImageWriter only. The
// reference is the converter itself: what the plug-in reads must be the
// picture of the converter's /rb BMP, what it writes the converter's /br
// KVD file, byte for byte.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "converter_cases.h"
#include "sequential_device.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string BmpSuite() { return KVD_TEST_DATA "/bmpsuite"; }

QByteArray Bytes(const std::string& data) { return QByteArray(data.data(), static_cast<int>(data.size())); }
QString Name(const std::string& path) { return QString::fromStdString(path); }

// The first pixel where two pictures differ, or success.
::testing::AssertionResult SameImage(const QImage& expected, const QImage& actual) {
  if (expected.isNull() || actual.isNull()) return ::testing::AssertionFailure() << "a null image";
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure() << "size " << actual.width() << "x" << actual.height() << ", expected "
                                         << expected.width() << "x" << expected.height();
  }
  const QImage a = expected.convertToFormat(QImage::Format_RGB32);
  const QImage b = actual.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (a.pixel(x, y) != b.pixel(x, y)) {
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << std::hex << b.pixel(x, y) << ", expected " << a.pixel(x, y);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// A picture as the converter handles it: its BMP source, the KVD file that
// /br writes of it, and the BMP that /rb writes of that.
struct Converted {
  test::TempDir dir;
  std::string bmp = dir / "picture.bmp";
  std::string kvd = dir / "picture.kvd";
  std::string back = dir / "back/picture.bmp";

  explicit Converted(const std::string& source) {
    test::CopyFile(source, bmp);
    Convert();
  }
  Converted(int width, int height, const test::ColorAt& color) {
    test::MakeBmp(bmp, width, height, color);
    Convert();
  }

 private:
  void Convert() {
    const test::RunResult to_kvd = test::Run(KVD_BIN_DIR "/KVD", {bmp, "/br"});
    ASSERT_EQ(to_kvd.exit_code, 0) << to_kvd.error;
    fs::create_directory(dir / "back");
    test::CopyFile(kvd, dir / "back/picture.kvd");
    const test::RunResult to_bmp = test::Run(KVD_BIN_DIR "/KVD", {dir / "back/picture.kvd", "/rb"});
    ASSERT_EQ(to_bmp.exit_code, 0) << to_bmp.error;
  }
};

// Every picture of the converter's tests: the round-trip pictures and the
// BMP suite's good files.
struct Picture {
  std::string name;
  std::string source;  // a BMP file of the suite, or "" for a round-trip picture
  int index = 0;       // into kRoundTripPictures
};
void PrintTo(const Picture& picture, std::ostream* out) { *out << picture.name; }

std::vector<Picture> AllPictures() {
  std::vector<Picture> pictures;
  for (size_t i = 0; i < std::size(test::kRoundTripPictures); ++i) {
    pictures.push_back({"round_trip_" + std::to_string(i), "", static_cast<int>(i)});
  }
  for (const std::string& name : test::ListDir(BmpSuite() + "/good")) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bmp") == 0) {
      pictures.push_back({name.substr(0, name.size() - 4), BmpSuite() + "/good/" + name});
    }
  }
  return pictures;
}

std::unique_ptr<Converted> Convert(const Picture& picture) {
  if (!picture.source.empty()) return std::make_unique<Converted>(picture.source);
  const test::RoundTripPicture& p = test::kRoundTripPictures[picture.index];
  return std::make_unique<Converted>(p.width, p.height, p.color);
}

class QtPictureTest : public ::testing::TestWithParam<Picture> {};

TEST_P(QtPictureTest, ReadsAsTheConverterDecodes) {
  const auto converted = Convert(GetParam());
  ASSERT_FALSE(HasFatalFailure());
  const QImage expected(Name(converted->back));
  ASSERT_FALSE(expected.isNull());

  // By its name.
  QImageReader by_name(Name(converted->kvd));
  EXPECT_EQ(by_name.size(), expected.size());
  EXPECT_EQ(by_name.format(), "kvd");
  EXPECT_TRUE(SameImage(expected, by_name.read())) << by_name.errorString().toStdString();

  // By its contents, in a file whose name says nothing.
  const std::string bin = converted->dir / "picture.bin";
  test::CopyFile(converted->kvd, bin);
  QFile file(Name(bin));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QImageReader::imageFormat(&file), "kvd");
  EXPECT_EQ(file.pos(), 0);
  QImageReader by_content(Name(bin));
  by_content.setDecideFormatFromContent(true);
  EXPECT_EQ(by_content.format(), "kvd");
  EXPECT_TRUE(SameImage(expected, by_content.read())) << by_content.errorString().toStdString();

  // From a device read forward only.
  SequentialDevice stream(Bytes(test::ReadFile(converted->kvd)));
  QImageReader from_stream(&stream);
  EXPECT_EQ(from_stream.format(), "kvd");
  EXPECT_TRUE(SameImage(expected, from_stream.read())) << from_stream.errorString().toStdString();
}

TEST_P(QtPictureTest, WritesAsTheConverterEncodes) {
  const auto converted = Convert(GetParam());
  ASSERT_FALSE(HasFatalFailure());
  // Qt's own BMP reader is the source; where it sees another picture in a
  // BMP than the converter does, there is nothing to compare.
  const QImage source(Name(converted->bmp));
  if (!SameImage(QImage(Name(converted->back)), source)) {
    ASSERT_FALSE(GetParam().source.empty()) << "Qt reads the converter's own BMP differently";
    GTEST_SKIP() << "Qt's BMP reader and the converter's see different pictures in " << GetParam().name;
  }
  const std::string by_format = converted->dir / "by_format.out";
  QImageWriter writer(Name(by_format), "kvd");
  ASSERT_TRUE(writer.write(source)) << writer.errorString().toStdString();
  EXPECT_EQ(test::ReadFile(by_format), test::ReadFile(converted->kvd));
  const std::string by_name = converted->dir / "by_name.kvd";
  ASSERT_TRUE(source.save(Name(by_name)));
  EXPECT_EQ(test::ReadFile(by_name), test::ReadFile(converted->kvd));
}

INSTANTIATE_TEST_SUITE_P(Pictures, QtPictureTest, ::testing::ValuesIn(AllPictures()),
                         [](const ::testing::TestParamInfo<Picture>& param) {
                           std::string name = param.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(QtPlugin, IsListedWithItsType) {
  EXPECT_TRUE(QImageReader::supportedImageFormats().contains("kvd"));
  EXPECT_TRUE(QImageWriter::supportedImageFormats().contains("kvd"));
  EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-kvd"));
  EXPECT_TRUE(QImageWriter::supportedMimeTypes().contains("image/x-kvd"));
}

// Alpha is dropped: the colours are written as they are.
TEST(QtPlugin, WritesColoursWithoutAlpha) {
  test::TempDir dir;
  QImage image(7, 5, QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const TColor c = test::Gradient(x, y);
      image.setPixel(x, y,
                     qRgba(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                           static_cast<int>((c >> 16) & 0xFF), (x * 40 + y * 10) % 256));
    }
  }
  ASSERT_TRUE(image.save(Name(dir / "alpha.kvd"), "kvd"));
  test::MakeKvd(dir / "expected.kvd", 7, 5, test::Gradient);
  EXPECT_EQ(test::ReadFile(dir / "alpha.kvd"), test::ReadFile(dir / "expected.kvd"));
}

// Files that are not KVD images: the plug-in claims none of them by their
// contents, and a .kvd file that holds one is not read as KVD.
TEST(QtPlugin, ClaimsNoOtherFile) {
  int files = 0;
  for (const char* kind : {"good", "bad"}) {
    for (const std::string& name : test::ListDir(BmpSuite() + "/" + kind)) {
      QFile file(Name(BmpSuite() + "/" + kind + "/" + name));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_NE(QImageReader::imageFormat(&file), "kvd") << kind << "/" << name;
      ++files;
    }
  }
  EXPECT_GT(files, 20);
}

TEST(QtPlugin, ReadsNoOtherFileNamedKvd) {
  test::TempDir dir;
  QImage png(4, 3, QImage::Format_RGB32);
  png.fill(Qt::green);
  QBuffer png_bytes;
  png_bytes.open(QIODevice::WriteOnly);
  ASSERT_TRUE(png.save(&png_bytes, "PNG"));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not a picture, just some words in a file\n"},
      {"zero width", test::Records({{0, 2, 0xFF}, {0, 2, -1}})},
      {"colour with a top byte", test::Records({{2, 2, 0x01000000}, {0, 2, -1}})},
      {"terminator of another height", test::Records({{2, 2, 0xFF}, {0, 3, -1}})},
      {"change outside the picture", test::Records({{2, 2, 0xFF}, {5, 0, 0xFF0000}, {0, 2, -1}})},
      {"changes out of order", test::Records({{2, 2, 0xFF}, {1, 1, 0xFF0000}, {0, 1, 0xFF00}, {0, 2, -1}})},
      {"a change to the colour in force", test::Records({{2, 2, 0xFF}, {1, 0, 0xFF}, {0, 2, -1}})},
      {"records after the terminator", test::Records({{2, 2, 0xFF}, {0, 2, -1}, {0, 2, -1}})},
      {"a byte more", test::Records({{2, 2, 0xFF}, {0, 2, -1}}) + "x"},
      {"a PNG", png_bytes.data().toStdString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "picture.kvd";
    test::WriteFile(path, c.bytes);
    QImageReader reader(Name(path));
    EXPECT_NE(reader.format(), "kvd");
    QFile file(Name(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_NE(QImageReader::imageFormat(&file), "kvd");
  }
}

// Damaged and hostile files end in an error, at once: a cut file, and
// headers of pictures far too large to make whole.
TEST(QtPlugin, RefusesDamagedFiles) {
  test::TempDir dir;
  test::MakeKvd(dir / "whole.kvd", 40, 30, test::Noise);
  const std::string whole = test::ReadFile(dir / "whole.kvd");
  const std::string huge = test::Records({{0x7FFFFFFF, 0x7FFFFFFF, 0xFF}, {0, 0x7FFFFFFF, -1}});
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut before its terminator", whole.substr(0, whole.size() - 12)},
      {"cut inside a record", whole.substr(0, whole.size() / 2 + 5)},
      {"cut after its header", whole.substr(0, 12)},
      {"2^31 - 1 a side", huge},
      {"2^31 - 1 a side, cut", huge.substr(0, 12)},
      {"2^20 a side", test::Records({{1 << 20, 1 << 20, 0xFF}, {0, 1 << 20, -1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "damaged.kvd";
    test::WriteFile(path, c.bytes);
    for (const char* format : {"", "kvd"}) {
      QImageReader reader(Name(path), format);
      EXPECT_TRUE(reader.read().isNull());
      EXPECT_NE(reader.error(), QImageReader::UnknownError) << reader.errorString().toStdString();
      EXPECT_FALSE(reader.errorString().isEmpty());
    }
    // A device read forward only cannot be told apart by its size: the
    // plug-in may take it, and then fails while decoding.
    SequentialDevice stream(Bytes(c.bytes));
    QImageReader from_stream(&stream);
    EXPECT_TRUE(from_stream.read().isNull());
  }
}

// A thumbnail of a huge picture: the size from the header, the pixels by the
// scaled decoder, each the average of those it covers.
TEST(QtPlugin, ReadsAHugePictureScaled) {
  test::TempDir dir;
  const std::string path = dir / "huge.kvd";
  // Red above, blue below row 7500, green from column 10000 of row 12000 on.
  test::WriteFile(
      path, test::Records({{20000, 15000, 0x0000FF}, {0, 7500, 0xFF0000}, {10000, 12000, 0x00FF00}, {0, 15000, -1}}));
  QImageReader reader(Name(path));
  EXPECT_EQ(reader.size(), QSize(20000, 15000));
  reader.setScaledSize(QSize(200, 150));
  const QImage image = reader.read();
  ASSERT_EQ(image.size(), QSize(200, 150)) << reader.errorString().toStdString();
  EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
  EXPECT_EQ(image.pixel(199, 74), qRgb(255, 0, 0));
  EXPECT_EQ(image.pixel(0, 75), qRgb(0, 0, 255));
  EXPECT_EQ(image.pixel(99, 119), qRgb(0, 0, 255));
  EXPECT_EQ(image.pixel(100, 120), qRgb(0, 255, 0));
  EXPECT_EQ(image.pixel(199, 149), qRgb(0, 255, 0));
  // At its own size it is refused before anything is allocated.
  QImageReader whole(Name(path));
  EXPECT_TRUE(whole.read().isNull());
}

}  // namespace
