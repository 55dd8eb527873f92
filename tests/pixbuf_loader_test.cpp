// The gdk-pixbuf loader of KVD images, as gdk-pixbuf itself loads it: a
// loaders cache made by gdk-pixbuf's own query tool names the built module
// (beside the system's loaders), and pictures go through GdkPixbufLoader,
// which feeds the module piece by piece as viewers do. Then the desktop's
// thumbnailer draws a KVD thumbnail with it.
//
// gdk-pixbuf loads the module into the test's process: this test belongs to
// a build without sanitizers (the release build).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "converter/kvd_unit.h"
#include "desktop_support.h"
#include "platform/graphics.h"
#include "test_support.h"

namespace {

using ColorAt = std::function<TColor(int, int)>;
using test::Records;

// The folder for the loaders cache and the MIME database of the tests.
test::TempDir* g_dir = nullptr;

std::string LoadersCache() { return *g_dir / "loaders.cache"; }
std::string DataDirs() { return *g_dir / "share:/usr/local/share:/usr/share"; }

// Made before the first use of gdk-pixbuf, which reads the cache once.
class LoaderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_dir = new test::TempDir;
    std::vector<std::string> modules = {KVD_PIXBUF_LOADER};
    for (const std::string& name : test::ListDir(KVD_PIXBUF_SYSTEM_LOADERS)) {
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) {
        modules.push_back(std::string(KVD_PIXBUF_SYSTEM_LOADERS) + "/" + name);
      }
    }
    const test::RunResult query = test::Run(KVD_PIXBUF_QUERY_LOADERS, modules);
    ASSERT_EQ(query.exit_code, 0) << query.error;
    ASSERT_NE(query.output.find("\"kvd\""), std::string::npos) << query.output;
    test::WriteFile(LoadersCache(), query.output);
    ::setenv("GDK_PIXBUF_MODULE_FILE", LoadersCache().c_str(), 1);
    // The type of *.kvd, for loading by file name.
    const std::string mime = *g_dir / "share/mime";
    std::filesystem::create_directories(mime + "/packages");
    test::CopyFile(KVD_SOURCE_DIR "/desktop/kvd.xml", mime + "/packages/kvd.xml");
    ASSERT_EQ(desktop::RunTool("update-mime-database", {mime}).exit_code, 0);
    ::setenv("XDG_DATA_DIRS", DataDirs().c_str(), 1);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LoaderEnvironment);

std::string KvdBytes(int width, int height, const ColorAt& color) {
  TBitmap bitmap;
  bitmap.SetSize(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) bitmap.SetPixel(x, y, color(x, y));
  }
  const std::string path = *g_dir / "picture.kvd";
  WriteKvdFile(path, bitmap);
  return test::ReadFile(path);
}

struct Loaded {
  GdkPixbuf* pixbuf = nullptr;  // owned
  GError* error = nullptr;      // owned
  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  ~Loaded() {
    if (pixbuf) g_object_unref(pixbuf);
    if (error) g_error_free(error);
  }
  std::string Message() const { return error ? error->message : ""; }
};

// Loads bytes through a GdkPixbufLoader for "kvd" in pieces of `piece`
// bytes, asking for `width` x `height` when they are not 0.
void Load(const std::string& bytes, size_t piece, Loaded& out, int width = 0, int height = 0) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("kvd", &out.error);
  ASSERT_NE(loader, nullptr) << out.Message();
  if (width > 0) gdk_pixbuf_loader_set_size(loader, width, height);
  bool ok = true;
  for (size_t at = 0; ok && at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &out.error);
  }
  // Closing after a failed write reports nothing more.
  const bool closed = gdk_pixbuf_loader_close(loader, ok ? &out.error : nullptr);
  if (ok && closed) {
    out.pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out.pixbuf) g_object_ref(out.pixbuf);
  }
  g_object_unref(loader);
}

// The pixbuf's pixel as a COLORREF.
TColor PixelOf(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* p =
      gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * gdk_pixbuf_get_n_channels(pixbuf);
  return TColor(p[0]) | TColor(p[1]) << 8 | TColor(p[2]) << 16;
}

void ExpectPicture(GdkPixbuf* pixbuf, int width, int height, const ColorAt& color) {
  ASSERT_NE(pixbuf, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), width);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), height);
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
  EXPECT_EQ(gdk_pixbuf_get_colorspace(pixbuf), GDK_COLORSPACE_RGB);
  int wrong = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (PixelOf(pixbuf, x, y) != color(x, y) && ++wrong <= 5) {
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << PixelOf(pixbuf, x, y) << " instead of "
                      << color(x, y);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

struct Picture {
  const char* name;
  int width, height;
  ColorAt color;
};

const Picture kPictures[] = {
    {"one colour", 5, 3, [](int, int) { return TColor{0x123456}; }},
    {"runs across rows", 4, 3,
     [](int x, int y) {
       const int at = y * 4 + x;
       return at < 2 ? TColor{0x0000FF} : at < 9 ? TColor{0x00FF00} : TColor{0xFF0000};
     }},
    {"1 x 1", 1, 1, [](int, int) { return TColor{0xABCDEF}; }},
    {"odd width, every pixel new", 7, 5,
     [](int x, int y) { return TColor((x * 37 + y * 11) & 0xFF) | TColor(y * 50) << 8 | TColor(x * 30) << 16; }},
    {"one column", 1, 9, [](int, int y) { return TColor(y % 3 == 0 ? 0xFFFFFF : 0x000000); }},
    {"one row", 13, 1, [](int x, int) { return TColor(x * 19); }},
};

TEST(PixbufLoader, GivesTheExactPixelsInPiecesOfAnySize) {
  for (const Picture& picture : kPictures) {
    const std::string bytes = KvdBytes(picture.width, picture.height, picture.color);
    for (size_t piece : {size_t{1}, size_t{5}, size_t{12}, size_t{13}, bytes.size()}) {
      SCOPED_TRACE(std::string(picture.name) + ", pieces of " + std::to_string(piece));
      Loaded loaded;
      Load(bytes, piece, loaded);
      EXPECT_EQ(loaded.error, nullptr) << loaded.Message();
      ExpectPicture(loaded.pixbuf, picture.width, picture.height, picture.color);
    }
  }
}

TEST(PixbufLoader, OpensAKvdFileByItsName) {
  const Picture& picture = kPictures[3];
  const std::string path = *g_dir / "face.kvd";
  test::WriteFile(path, KvdBytes(picture.width, picture.height, picture.color));
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << error->message;
  ExpectPicture(pixbuf, picture.width, picture.height, picture.color);
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr);
  ASSERT_NE(format, nullptr);
  gchar* name = gdk_pixbuf_format_get_name(format);
  EXPECT_STREQ(name, "kvd");
  g_free(name);
  g_object_unref(pixbuf);
}

// The format has no signature: a KVD file begins with its width, which
// other types' magic may read as theirs (10 as PCX, 40 as DIB, 65536 as an
// icon, ...), and gdk-pixbuf looks at the contents before the name. Every
// width still opens by its name, as one colour (the terminator second)
// and with a change of colour in its second row (a change second).
TEST(PixbufLoader, OpensAKvdFileOfEveryWidthByItsName) {
  std::vector<int32_t> widths;
  for (int32_t width = 1; width <= 1024; ++width) widths.push_back(width);
  widths.push_back(65536);
  widths.push_back(131072);
  const std::string path = *g_dir / "width.kvd";
  int failed = 0;
  for (int32_t width : widths) {
    for (bool change : {false, true}) {
      const int32_t height = change ? 2 : 1;
      constexpr int32_t kFirst = 0x0A0A0A;
      constexpr int32_t kSecond = 0x332211;
      test::WriteFile(path, change ? Records({{width, height, kFirst}, {0, 1, kSecond}, {0, height, -1}})
                                   : Records({{width, height, kFirst}, {0, height, -1}}));
      GError* error = nullptr;
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
      const bool right = pixbuf && gdk_pixbuf_get_width(pixbuf) == width && gdk_pixbuf_get_height(pixbuf) == height &&
                         PixelOf(pixbuf, width - 1, 0) == TColor{kFirst} &&
                         PixelOf(pixbuf, 0, height - 1) == TColor(change ? kSecond : kFirst);
      if (!right && ++failed <= 10) {
        ADD_FAILURE() << "width " << width << (change ? ", with a change" : ", one colour") << ": "
                      << (error ? error->message : "wrong picture");
      }
      if (error) g_error_free(error);
      if (pixbuf) g_object_unref(pixbuf);
    }
  }
  EXPECT_EQ(failed, 0);
}

TEST(PixbufLoader, RefusesDamagedAndHostileFilesCleanly) {
  const int32_t kInvalid = -1;
  const struct {
    const char* name;
    std::string bytes;
    GdkPixbufError code;
    const char* message;
  } cases[] = {
      {"shorter than a header", std::string(11, '\x01'), GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "ends before its header"},
      {"width 0", Records({{0, 5, 0}, {0, 5, kInvalid}}), GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
       "size 0 x 5 is not supported"},
      {"negative height", Records({{3, -2, 0}, {0, -2, kInvalid}}), GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
       "size 3 x -2 is not supported"},
      {"the largest size there is, whole", Records({{0x7FFFFFFF, 0x7FFFFFFF, 0}, {0, 0x7FFFFFFF, kInvalid}}),
       GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "only at a smaller size"},
      {"the header alone", Records({{3, 3, 0xFF}}), GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Read beyond end of file"},
      {"half a record after the header", Records({{3, 3, 0xFF}}) + std::string(6, '\0'), GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
       "Read beyond end of file"},
      {"no terminator after a change", Records({{3, 3, 0xFF}, {1, 1, 0xFF00}}), GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
       "Read beyond end of file"},
      {"too many pixels for the full size", Records({{1 << 14, 1 << 14, 0xFF}, {0, 1 << 14, kInvalid}}),
       GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "only at a smaller size"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Loaded loaded;
      Load(c.bytes, piece, loaded);
      EXPECT_EQ(loaded.pixbuf, nullptr);
      ASSERT_NE(loaded.error, nullptr);
      EXPECT_EQ(loaded.error->domain, GDK_PIXBUF_ERROR);
      EXPECT_EQ(loaded.error->code, c.code);
      EXPECT_NE(loaded.Message().find(c.message), std::string::npos) << loaded.Message();
    }
  }
}

// Asked for a smaller size, the loader makes the picture at that size, each
// pixel the average of those it covers: a picture too large to be made
// whole is shown all the same.
TEST(PixbufLoader, MakesThePictureAtTheSizeAskedFor) {
  auto quadrants = [](int half_w, int half_h) {
    return [=](int x, int y) {
      static const TColor colours[] = {0x0000FF, 0x00FF00, 0xFF0000, 0x808080};
      return colours[(x >= half_w) + 2 * (y >= half_h)];
    };
  };
  const struct {
    const char* name;
    std::string bytes;
    int ask_width, ask_height;
    int width, height;
    ColorAt expected;
  } cases[] = {
      {"quadrants halved", KvdBytes(8, 6, quadrants(4, 3)), 4, 2, 4, 2, quadrants(2, 1)},
      {"two pixels averaged", KvdBytes(2, 1, [](int x, int) { return TColor(x ? 0x0A0B0C : 0x141618); }), 1, 1, 1, 1,
       [](int, int) { return TColor{0x0F1112}; }},
      {"2^28 pixels of one colour", Records({{1 << 14, 1 << 14, 0x00C080}, {0, 1 << 14, -1}}), 64, 64, 64, 64,
       [](int, int) { return TColor{0x00C080}; }},
      // The picture's own size is no limit, only the size made.
      {"20000 x 15000 as a thumbnail", Records({{20000, 15000, 0x00C080}, {0, 15000, -1}}), 256, 192, 256, 192,
       [](int, int) { return TColor{0x00C080}; }},
      {"3000000 x 10, as wide as it is", Records({{3000000, 10, 0x102030}, {0, 10, -1}}), 3000000, 10, 3000000, 10,
       [](int, int) { return TColor{0x102030}; }},
      {"2^56 pixels, made small", Records({{1 << 28, 1 << 28, 0x0000FF}, {0, 1 << 28, -1}}), 64, 64, 64, 64,
       [](int, int) { return TColor{0x0000FF}; }},
      {"wider than 2^20 and thin", Records({{(1 << 20) + 1, 1, 0xFF0000}, {0, 1, -1}}), (1 << 20) + 1, 1, (1 << 20) + 1,
       1, [](int, int) { return TColor{0xFF0000}; }},
      {"larger than the picture", KvdBytes(3, 2, quadrants(1, 1)), 30, 20, 30, 20,
       [](int, int) { return kInvalidColor; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded loaded;
    Load(c.bytes, 7, loaded, c.ask_width, c.ask_height);
    ASSERT_EQ(loaded.error, nullptr) << loaded.Message();
    ASSERT_NE(loaded.pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(loaded.pixbuf), c.width);
    EXPECT_EQ(gdk_pixbuf_get_height(loaded.pixbuf), c.height);
    // Larger sizes are gdk-pixbuf's to scale up, by its own filter.
    if (c.expected(0, 0) != kInvalidColor) ExpectPicture(loaded.pixbuf, c.width, c.height, c.expected);
  }
}

// A KVD file of width x height, its left half one colour and its right
// half another: two records a row.
std::string SplitDown(int width, int height, TColor left, TColor right) {
  std::string bytes = Records({{width, height, static_cast<int32_t>(left)}});
  for (int y = 0; y < height; ++y) {
    if (y > 0) bytes += Records({{0, y, static_cast<int32_t>(left)}});
    bytes += Records({{width / 2, y, static_cast<int32_t>(right)}});
  }
  return bytes + Records({{0, height, -1}});
}

// The desktop's thumbnailer, as a file manager starts it (the command of
// kvd.thumbnailer), draws the thumbnail through the loader; for a picture
// too large to be made whole too, within a bound of memory that the whole
// picture (768 MiB; 900 MB at 20000 x 15000) would not fit.
TEST(Thumbnailer, DrawsKvdThumbnails) {
  const desktop::KeyFile thumbnailer = desktop::ParseKeyFile(test::ReadFile(KVD_SOURCE_DIR "/desktop/kvd.thumbnailer"));
  const auto& entry = thumbnailer.at("Thumbnailer Entry");
  EXPECT_EQ(entry.at("MimeType"), "image/x-kvd;");
  EXPECT_EQ(entry.at("Exec"), "gdk-pixbuf-thumbnailer -s %s %u %o");

  const struct {
    const char* name;
    std::string bytes;
    int size;
    ColorAt left, right;
  } cases[] = {
      {"halves", KvdBytes(60, 40, [](int x, int) { return TColor(x < 30 ? 0x0000FF : 0xFF0000); }), 128,
       [](int, int) { return TColor{0x0000FF}; }, [](int, int) { return TColor{0xFF0000}; }},
      {"2^28 pixels", Records({{1 << 14, 1 << 14, 0x00C080}, {0, 1 << 14, -1}}), 128,
       [](int, int) { return TColor{0x00C080}; }, [](int, int) { return TColor{0x00C080}; }},
      {"20000 x 15000 at 256", SplitDown(20000, 15000, 0x0000FF, 0xFF0000), 256,
       [](int, int) { return TColor{0x0000FF}; }, [](int, int) { return TColor{0xFF0000}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = *g_dir / "thumb.kvd";
    const std::string output = *g_dir / "thumb.png";
    test::WriteFile(input, c.bytes);
    std::remove(output.c_str());
    test::RunOptions options;
    options.env = {"GDK_PIXBUF_MODULE_FILE=" + LoadersCache(), "XDG_DATA_DIRS=" + DataDirs()};
    const test::RunResult result =
        desktop::RunTool("prlimit",
                         {"--as=" + std::to_string(512u << 20), desktop::Tool("gdk-pixbuf-thumbnailer"), "-s",
                          std::to_string(c.size), "file://" + input, output},
                         options);
    ASSERT_EQ(result.exit_code, 0) << result.output << result.error;
    GError* error = nullptr;
    GdkPixbuf* thumbnail = gdk_pixbuf_new_from_file(output.c_str(), &error);
    ASSERT_NE(thumbnail, nullptr) << error->message;
    const int width = gdk_pixbuf_get_width(thumbnail);
    const int height = gdk_pixbuf_get_height(thumbnail);
    EXPECT_EQ(std::max(width, height), c.size);
    EXPECT_EQ(PixelOf(thumbnail, width / 4, height / 2), c.left(0, 0));
    EXPECT_EQ(PixelOf(thumbnail, width * 3 / 4, height / 2), c.right(0, 0));
    g_object_unref(thumbnail);
  }
}

}  // namespace
