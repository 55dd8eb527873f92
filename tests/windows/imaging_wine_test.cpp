// The decoder of the imaging component and the property handler for .kvd
// under Wine, after setup from the prefix's Program Files: a program that
// only knows the imaging component (test-tools/wic_client.exe, of each
// bitness the build serves) decodes .kvd files exactly as the converter
// writes them to BMP, whole, in rectangles and scaled; the system's own
// formats still decode through their own decoders; files that are no KVD
// image, cut or hostile, fail with an HRESULT in bounded time; the property
// handler gives the picture's size and refuses writes. From a folder others
// may change neither is registered, and the uninstall removes both.
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/kvd_thumbnail.h"
#include "converter/kvd_unit.h"
#include "test_support.h"
#include "thumbnail/imaging_classes.h"
#include "wine_support.h"

namespace {

namespace fs = std::filesystem;
using wine::WindowsPath;

// The install folder as Windows programs see it. The fixture's app_ names the same folder from the
// Linux side, below drive_c of the prefix, so the two must change together.
const std::string kApp = "C:\\Program Files\\KVD Rovurodir";
const std::string kDecoderKey = std::string("CLSID\\") + kKvdDecoderClass;
const std::string kPropertyKey = std::string("CLSID\\") + kKvdPropertyHandlerClass;
const std::string kInstanceKey = std::string("CLSID\\") + kWicDecoderCategory + "\\Instance\\" + kKvdDecoderClass;
// This and kWow are passed to Dump as its root, which joins root and key without a separator, so
// both must end in a backslash.
const std::string kWindows = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\";
const std::string kWow = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\";
const std::string kHandlersKey = "PropertySystem\\PropertyHandlers\\.kvd";

constexpr uint32_t kSizeOutOfRange = 0x88982F51;  // WINCODEC_ERR_IMAGESIZEOUTOFRANGE

// One bitness of the imaging client: the program, the Wine loader that runs it, and the DLL file
// name that must be registered for programs of that bitness.
struct Client {
  std::string name;
  std::string exe;
  std::string loader;
  std::string dll;
};

// Relies on wine::Builds() listing the 32-bit build first and the 64-bit one second. With
// mingw-x64 under test only the 64-bit client is returned; otherwise both are, so a test that
// loops over this list covers each view the build registers in.
std::vector<Client> Clients() {
  const auto builds = wine::Builds();
  const Client x64{"64-bit", builds[1].folder + "/test-tools/wic_client.exe", builds[1].loader, "KVDThumbnail64.dll"};
  if (wine::UnderTest().name == "mingw-x64") return {x64};
  return {{"32-bit", builds[0].folder + "/test-tools/wic_client.exe", builds[0].loader, "KVDThumbnail32.dll"}, x64};
}

wine::Result RunClient(const Client& client, const std::vector<std::string>& args) {
  wine::Options options;
  options.loader = client.loader;
  return wine::Run(client.exe, args, options);
}

// Registry work goes through the 64-bit program, because a 32-bit process has HKLM\Software
// redirected. From here the plain path is the 64-bit view, and Wow6432Node has to be written out
// to reach the other.
wine::Result Driver64(const std::vector<std::string>& args) {
  wine::Options options;
  options.loader = wine::Builds()[1].loader;
  return wine::Run(wine::Builds()[1].folder + "/test-tools/dialog_driver.exe", args, options);
}

// A key's values of HKEY_LOCAL_MACHINE, "name=TYPE:data", subkeys as "key
// <path below root>".
std::vector<std::string> Dump(const std::string& key, const std::string& root = "Software\\Classes\\") {
  // A key that is not there gives an empty list, which the tests use as the sign of absence.
  // Values are listed without the key they belong to, so finding one says that it is somewhere in
  // the dumped tree, not in which subkey.
  std::vector<std::string> lines;
  for (const auto& [field, value] : wine::Fields(Driver64({"reg-dump", "HKLM", root + key}).output)) {
    // Key lines come back with their full path. Cutting off root, 17 characters for the default,
    // turns "Software\Classes\.kvd" into ".kvd", so expected lines can be built from the constants
    // above.
    lines.push_back(field == "key" ? "key " + value.substr(root.size()) : value);
  }
  return lines;
}

// Compares whole lines, so the name, the registry type and the data must all match, including
// upper and lower case.
bool Holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Takes the carriage return off each line, so "a\r\nb\r\n" gives "a" and "b". The final line end
// adds no empty entry, and empty text gives an empty list, so the tests can compare line counts
// exactly.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Two capital digits for each byte, the form of the client's pixel lines, which are compared as
// text.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // The bytes are read as unsigned. A plain char may be signed, and 0xFF would then shift to a
  // negative index into digits.
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// A BMP of 24 bits as the converter writes it: size, and its pixels from
// the top, blue, green, red, rows packed.
struct Bgr {
  int width = 0;
  int height = 0;
  std::string pixels;
  // Cuts each row out of the packed pixels. In a picture 300 wide, a rectangle at 100, 100 starts
  // at byte (100 * 300 + 100) * 3 = 90300. Zero width and height give an empty string. The
  // rectangle must lie within the picture, as there is no check here.
  std::string Rect(int x, int y, int w, int h) const {
    std::string out;
    for (int row = y; row < y + h; ++row) out += pixels.substr((size_t(row) * width + x) * 3, size_t(w) * 3);
    return out;
  }
};

Bgr ReadBmp24(const std::string& bytes) {
  // Puts a little-endian field together byte by byte. Going through uint8_t keeps a byte above
  // 0x7F from spreading its sign into the higher bytes, and the final cast lets a negative height
  // come out negative.
  auto le32 = [&](size_t at) {
    return int32_t(uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
                   uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24);
  };
  Bgr picture;
  // The header fields are the standard BMP ones: bits per pixel at 28, offset of the pixels at 10,
  // width at 18, height at 22. A file too short to have the first of them throws here.
  EXPECT_EQ(24, uint8_t(bytes.at(28)));
  const int32_t offset = le32(10), height = le32(22);
  picture.width = le32(18);
  picture.height = height < 0 ? -height : height;
  // BMP rows are padded to a multiple of 4 bytes: 37 pixels take 111 bytes, stored as 112. The
  // copy below takes width * 3 bytes, so the padding never reaches the packed pixels.
  const size_t stride = (size_t(picture.width) * 3 + 3) / 4 * 4;
  for (int row = 0; row < picture.height; ++row) {
    // A positive height means the bottom row is stored first, so in a picture of 200 rows the top
    // one is stored as number 199. A negative height means the rows are already stored from the
    // top.
    const int stored = height < 0 ? row : picture.height - 1 - row;
    picture.pixels += bytes.substr(size_t(offset) + size_t(stored) * stride, size_t(picture.width) * 3);
  }
  return picture;
}

// Writes the records just as they lie in memory, 12 bytes each, with no check. That is what lets
// the tests make files with headers and terminators that contradict each other.
std::string Records(std::initializer_list<TKvdRecord> records) {
  std::string bytes;
  for (const TKvdRecord& r : records) bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
  return bytes;
}

class WindowsImaging : public testing::Test {
 protected:
  void SetUp() override {
    const char* prefix = std::getenv("WINEPREFIX");
    // Must come before the prefix is used, as a std::string cannot be made from a null pointer. A
    // fatal failure in SetUp also keeps the test body from running.
    ASSERT_TRUE(prefix);
    app_ = std::string(prefix) + "/drive_c/Program Files/KVD Rovurodir";
    // Each test starts from an emptied folder, so no file of an earlier build or test is installed
    // along with this one.
    fs::remove_all(app_);
    fs::create_directories(app_);
    for (const auto& entry : fs::directory_iterator(wine::Bin())) {
      const std::string name = entry.path().filename().string();
      // The last condition is a prefix test: it takes the thumbnail DLLs of whatever bitness the
      // build has. Other files in the build's folder stay out of the install.
      if (name == "KVD.exe" || name == "setup.exe" || name.rfind("KVDThumbnail", 0) == 0) {
        test::CopyFile(entry.path().string(), app_ + "/" + name);
      }
    }
    auto installed = wine::Run(kApp + "\\setup.exe", {});
    ASSERT_EQ(0, installed.exit_code) << installed.error;
  }
  void TearDown() override {
    // The uninstall needs the setup.exe inside app_, so it has to run before the folder is
    // removed. Otherwise the registrations would stay in the prefix for the next test.
    Uninstall();
    fs::remove_all(app_);
  }
  // What an install of either build leaves, removed by the uninstall with
  // a copy of setup that then deletes nothing else of the test's.
  void Uninstall() {
    // Makes a second call harmless: once setup.exe is gone there is nothing to run. This matters
    // because a test may uninstall by itself and TearDown then calls this again.
    if (!test::Exists(app_ + "/setup.exe")) return;
    wine::RunAnswering(kApp + "\\setup.exe", {"/u"}, {{"KVD Rovurodir", "yes"}});
    fs::create_directories(app_);
  }

  // The converter's picture of a KVD file: its /rb BMP, read back.
  Bgr Converted(const std::string& kvd) {
    // Drops the last four characters, so the name must end in ".kvd": "noise.kvd" becomes
    // "noise.bmp" in the same folder.
    const std::string bmp = kvd.substr(0, kvd.size() - 4) + ".bmp";
    // Removes an older BMP first, so that a conversion that fails cannot be mistaken for a good
    // one by reading the earlier result.
    fs::remove(bmp);
    auto result = test::Run(wine::LinuxConverter(), {kvd, "/rb"});
    EXPECT_EQ(0, result.exit_code) << result.error;
    return ReadBmp24(test::ReadFile(bmp));
  }

  // Holds the test's own pictures. The fixture uses its Linux paths, and the client gets them
  // through WindowsPath.
  test::TempDir dir_;
  std::string app_;
};

// Every value a decoder needs, in the view of each DLL of the build; the
// property handler; the file type's lists of properties and its kind; the
// verbs for up to a hundred files.
TEST_F(WindowsImaging, SetupRegistersTheDecoderAndThePropertyHandlerInEachView) {
  // Only this build is checked in both views. For the others the Wow6432Node branch is left out of
  // the loops below.
  const bool both = wine::UnderTest().name == "mingw-i686";
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    // The client answers with two lines, the path of the decoder's DLL and the class of the
    // property handler. Run once per bitness, it shows that each process finds the DLL it can
    // load.
    auto where = RunClient(client, {"where"});
    ASSERT_EQ(0, where.exit_code) << where.error;
    EXPECT_EQ((std::vector<std::string>{"decoder " + kApp + "\\" + client.dll,
                                        std::string("property-handler ") + kKvdPropertyHandlerClass}),
              Lines(where.output));
  }
  for (const std::string& view : both ? std::vector<std::string>{"", "Wow6432Node\\"} : std::vector<std::string>{""}) {
    SCOPED_TRACE("view " + view);
    const std::vector<std::string> decoder = Dump(view + kDecoderKey);
    // The pattern values work together: the last 12 bytes of a file are compared with Pattern
    // under Mask. The masked-out middle field may hold anything, while the first must be 0 and the
    // third 0xFFFFFFFF, that is -1. This is the terminator the tests write as {0, height, -1},
    // which is why a file's end, and not its start, marks it as KVD.
    for (const std::string& line :
         {std::string("FriendlyName=REG_SZ:KVD Decoder"), std::string("Vendor=REG_SZ:") + kKvdVendor,
          std::string("ContainerFormat=REG_SZ:") + kKvdContainerFormat, std::string("MimeTypes=REG_SZ:image/x-kvd"),
          std::string("FileExtensions=REG_SZ:.kvd"), "key " + view + kDecoderKey + "\\Formats\\" + kWic24bppBgr,
          "key " + view + kDecoderKey + "\\InprocServer32", std::string("ThreadingModel=REG_SZ:Both"),
          "key " + view + kDecoderKey + "\\Patterns\\0", std::string("Position=REG_DWORD:12"),
          std::string("Length=REG_DWORD:12"), std::string("Pattern=REG_BINARY:0000000000000000ffffffff"),
          std::string("Mask=REG_BINARY:ffffffff00000000ffffffff"), std::string("EndOfStream=REG_DWORD:1")}) {
      EXPECT_TRUE(Holds(decoder, line)) << line;
    }
    EXPECT_TRUE(Holds(Dump(view + kInstanceKey), std::string("CLSID=REG_SZ:") + kKvdDecoderClass));
    EXPECT_FALSE(Dump(view + kPropertyKey).empty());
  }
  // These lists lie outside Software\Classes, so each view is reached by its own root instead of
  // by a prefix on the key.
  for (const std::string& root : both ? std::vector<std::string>{kWindows, kWow} : std::vector<std::string>{kWindows}) {
    SCOPED_TRACE(root);
    EXPECT_TRUE(Holds(Dump(kHandlersKey, root), std::string("@=REG_SZ:") + kKvdPropertyHandlerClass));
    EXPECT_TRUE(Holds(Dump("Explorer\\KindMap", root), ".kvd=REG_SZ:picture"));
    const std::vector<std::string> approved = Dump("Shell Extensions\\Approved", root);
    EXPECT_TRUE(Holds(approved, std::string(kKvdDecoderClass) + "=REG_SZ:KVD Decoder"));
    EXPECT_TRUE(Holds(approved, std::string(kKvdPropertyHandlerClass) + "=REG_SZ:KVD Property Handler"));
  }
  const std::vector<std::string> type = Dump("T.kvd.file");
  for (const char* name : {"FullDetails=REG_SZ:prop:System.PropGroup.Image;System.Image.Dimensions;",
                           "PreviewDetails=REG_SZ:prop:System.Image.Dimensions;", "InfoTip=REG_SZ:prop:"}) {
    // Only the start of each value is compared, because the list of properties may go on after the
    // part that matters here.
    EXPECT_TRUE(std::any_of(type.begin(), type.end(), [&](const std::string& l) { return l.rfind(name, 0) == 0; }))
        << name;
  }
  EXPECT_TRUE(Holds(Dump(".kvd"), "Content Type=REG_SZ:image/x-kvd"));
  for (const char* verb :
       {"T.kvd.file\\Shell\\Open", "T.kvd.file\\Shell\\Conv", "SystemFileAssociations\\.bmp\\shell\\KVD"}) {
    EXPECT_TRUE(Holds(Dump(verb), "MultiSelectModel=REG_SZ:Player")) << verb;
  }
}

TEST_F(WindowsImaging, DecodesTheConvertersPicturesExactlyWholeAndInRectangles) {
  // Three of the four widths give rows that need padding in a BMP: 111, 3 and 18 bytes, against
  // 900 for the gradient. The stripes change with the row alone, so a row out of place shows.
  // TColor holds blue in its third byte and red in its lowest, so the single pixel 0x336699
  // appears in the output as 336699.
  const struct {
    const char* name;
    int width, height;
    test::ColorAt color;
  } pictures[] = {
      {"gradient", 300, 200, test::Gradient},
      {"noise", 37, 53, test::Noise},
      {"one pixel", 1, 1, [](int, int) { return TColor{0x336699}; }},
      {"tall stripes", 6, 700, [](int, int y) { return y % 3 ? TColor{0xFF0000} : TColor{0x00FF00}; }},
  };
  for (const auto& p : pictures) {
    const std::string file = dir_ / (std::string(p.name) + ".kvd");
    test::MakeKvd(file, p.width, p.height, p.color);
    const Bgr expected = Converted(file);
    ASSERT_EQ(p.width, expected.width);
    // Rectangles: a corner, the bottom row, one inside, one above it (the
    // decoder starts again), and an empty one.
    const std::vector<std::vector<int>> rects = {{0, 0, 1, 1},
                                                 {0, p.height - 1, p.width, 1},
                                                 {p.width / 3, p.height / 2, p.width - p.width / 3, p.height / 4 + 1},
                                                 {p.width / 2, 0, p.width - p.width / 2, 1},
                                                 {0, 0, 0, 0}};
    // All rectangles go to one run of the client, four numbers each, so they are asked for one
    // after another in the order of the list.
    std::vector<std::string> args = {"decode", WindowsPath(file)};
    for (const auto& r : rects) {
      for (int v : r) args.push_back(std::to_string(v));
    }
    for (const Client& client : Clients()) {
      SCOPED_TRACE(std::string(p.name) + ", " + client.name);
      auto run = RunClient(client, args);
      ASSERT_EQ(0, run.exit_code) << run.error;
      const std::vector<std::string> lines = Lines(run.output);
      // Three lines come first, for the decoder, the frame and the whole picture, then one for
      // each rectangle: 8 in all. This stops the test if lines are absent, since the indexes below
      // depend on them.
      ASSERT_EQ(3 + rects.size(), lines.size()) << run.output.substr(0, 400);
      EXPECT_EQ("decoder 0x00000000 kvd", lines[0]);
      EXPECT_EQ("frame " + std::to_string(p.width) + " " + std::to_string(p.height) + " bgr24", lines[1]);
      // A plain comparison inside EXPECT_TRUE keeps a failure short. EXPECT_EQ would print both
      // strings, and the gradient alone is 300 * 200 * 3 * 2 = 360000 digits.
      EXPECT_TRUE(lines[2] == "pixels 0x00000000 " + Hex(expected.pixels)) << "the whole picture differs";
      for (size_t i = 0; i < rects.size(); ++i) {
        const auto& r = rects[i];
        EXPECT_TRUE(lines[3 + i] == "pixels 0x00000000 " + Hex(expected.Rect(r[0], r[1], r[2], r[3])))
            << "rectangle " << i << ": " << lines[3 + i].substr(0, 80);
      }
    }
  }
}

// What libkvd's scaled decoder makes, in the frame's layout.
std::string ScaledExpected(const std::string& bytes, int width, int height) {
  TScaledKvdDecoder decoder;
  decoder.Feed(bytes.data(), bytes.size());
  std::string out(size_t(width) * height * 3, '\0');
  // The whole file is fed before the size is set. The output string already has its full size and
  // each row is written at its own index, so the result does not depend on the order in which rows
  // arrive.
  decoder.Start(width, height, [&](int row, const TColor* colors) {
    for (int x = 0; x < width; ++x) {
      const size_t at = (size_t(row) * width + x) * 3;
      out[at] = char(colors[x] >> 16 & 0xFF);
      out[at + 1] = char(colors[x] >> 8 & 0xFF);
      out[at + 2] = char(colors[x] & 0xFF);
    }
  });
  decoder.Finish();
  return out;
}

TEST_F(WindowsImaging, AScaledCopyThroughTheTransformIsTheScaledDecodersPicture) {
  const std::string file = dir_ / "gradient.kvd";
  test::MakeKvd(file, 300, 200, test::Noise);
  const std::string bytes = test::ReadFile(file);
  // 75 by 50 is a quarter of each side. The expected bytes are made once, in this process, and
  // serve both the whole picture and the rectangle cut from it.
  const std::string expected = ScaledExpected(bytes, 75, 50);
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    auto run = RunClient(client, {"scaled", WindowsPath(file), "75", "50"});
    ASSERT_EQ(0, run.exit_code) << run.error;
    std::vector<std::string> lines = Lines(run.output);
    ASSERT_EQ(2u, lines.size()) << run.output.substr(0, 300);
    EXPECT_EQ("closest 75 50", lines[0]);
    EXPECT_TRUE(lines[1] == "scaled 0x00000000 " + Hex(expected)) << lines[1].substr(0, 80);
    // A rectangle of the scaled picture; a size beyond the picture's own
    // comes down to it.
    run = RunClient(client, {"scaled", WindowsPath(file), "75", "50", "10", "20", "30", "5"});
    lines = Lines(run.output);
    ASSERT_EQ(2u, lines.size()) << run.output.substr(0, 300);
    std::string rect;
    // Rows 20 to 24 of a picture 75 wide, 30 pixels from column 10: the first piece starts at byte
    // (20 * 75 + 10) * 3 = 4530 and is 90 bytes long.
    for (int row = 20; row < 25; ++row) rect += expected.substr((size_t(row) * 75 + 10) * 3, 30 * 3);
    EXPECT_TRUE(lines[1] == "scaled 0x00000000 " + Hex(rect)) << lines[1].substr(0, 80);
    // Each side is limited by itself: 600 comes down to the picture's 300, while the height of 1
    // stays, so the proportions are not kept.
    run = RunClient(client, {"scaled", WindowsPath(file), "600", "1", "0", "0", "1", "1"});
    EXPECT_EQ("closest 300 1", Lines(run.output).at(0));
  }
}

TEST_F(WindowsImaging, TheSystemsOwnFormatsStillDecodeThroughTheirOwnDecoders) {
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    // A folder for each client, so the second one cannot read pictures the first one left.
    const std::string folder = dir_ / client.name;
    fs::create_directories(folder);
    auto run = RunClient(client, {"others", WindowsPath(folder)});
    ASSERT_EQ(0, run.exit_code) << run.error;
    // The last entry is a PNG under a .kvd name. It must still be decoded as PNG, which shows that
    // the content decides and that our registration for the extension takes nothing from the
    // system's decoder.
    EXPECT_EQ(
        (std::vector<std::string>{"other picture.bmp 0x00000000 bmp 16 8", "other picture.png 0x00000000 png 16 8",
                                  "other picture.gif 0x00000000 gif 16 8", "other picture.jpg 0x00000000 jpeg 16 8",
                                  "other picture.tif 0x00000000 tiff 16 8", "other png-named.kvd 0x00000000 png 16 8"}),
        Lines(run.output));
  }
}

// Each case fails with an HRESULT (of the imaging component, which finds
// no decoder, or of ours), within the client, which goes on to the next.
TEST_F(WindowsImaging, FilesThatAreNoKvdImageCutOrHostileFailInBoundedTime) {
  // The bytes are read before the lambda's temporary folder goes away. The two cut cases below are
  // taken from this valid file.
  const std::string good = [] {
    test::TempDir d;
    test::MakeKvd(d / "g.kvd", 64, 64, test::Noise);
    return test::ReadFile(d / "g.kvd");
  }();
  // Most cases break one rule and keep the rest plausible. The file of 1 + 24 = 25 bytes still
  // ends in a proper terminator, and the cut at 12 * 40 + 5 = 485 leaves 40 whole records and 5
  // bytes. The picture of 2^14 + 1 by 2^14 has sides far below 2^20, but 2^28 + 2^14 pixels, so
  // only the limit on the pixel count can refuse it.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "This is no picture at all.\r\n"},
      {"a terminator alone", Records({{0, 5, -1}})},
      {"no width", Records({{0, 5, 0}, {0, 5, -1}})},
      {"a negative height", Records({{5, -5, 0}, {0, -5, -1}})},
      {"a terminator of another height", Records({{5, 5, 0}, {0, 6, -1}})},
      {"a colour with its top byte set in the header", Records({{5, 5, int32_t(0x01000000)}, {0, 5, -1}})},
      {"a size that is no multiple of 12", std::string(1, '\0') + Records({{5, 5, 0}, {0, 5, -1}})},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"cut inside a record", good.substr(0, 12 * 40 + 5)},
      {"a side beyond 2^20", Records({{(1 << 20) + 1, 1, 0}, {0, 1, -1}})},
      {"2^31-1 by 2^31-1 pixels", Records({{INT32_MAX, INT32_MAX, 0}, {0, INT32_MAX, -1}})},
      {"beyond 2^28 pixels", Records({{(1 << 14) + 1, 1 << 14, 0}, {0, 1 << 14, -1}})},
      {"all bytes 0xFF", std::string(4096, '\xFF')},
  };
  // One run gets every file, so a crash or a hang on one case also shows as absent lines for those
  // after it. The order of the arguments is what ties output line i to cases[i].
  std::vector<std::string> args = {"fail"};
  int index = 0;
  for (const auto& c : cases) {
    const std::string file = dir_ / ("case" + std::to_string(index++) + ".kvd");
    test::WriteFile(file, c.bytes);
    args.push_back(WindowsPath(file));
  }
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    auto run = RunClient(client, args);
    ASSERT_EQ(0, run.exit_code) << "the client did not go on: " << run.error;
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_EQ(std::size(cases), lines.size()) << run.output;
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      std::istringstream in(lines[i]);
      std::string word, result;
      size_t at = 0;
      unsigned long milliseconds = 0;
      ASSERT_TRUE(in >> word >> at >> result >> milliseconds) << lines[i];
      // The top bit marks an HRESULT as a failure, so any failing code is accepted, such as
      // 0x88982F51. A success code other than zero is not. The value is parsed as unsigned because
      // such codes do not fit a signed 32-bit integer.
      EXPECT_NE(0u, uint32_t(std::stoul(result, nullptr, 16)) & 0x80000000u) << lines[i];
      // A guard against decoding what should be refused, not a measurement.
      EXPECT_LT(milliseconds, 20000u);
    }
  }
}

// KVD pictures whose width reads as another format's signature: the
// system's decoders come first under Wine and keep them (failing), and our
// decoder asked by its class decodes them exactly; the TIFF-like width is
// beyond the decoder's limits anyway.
TEST_F(WindowsImaging, WidthsThatReadAsOtherFormatsSignaturesGoToThoseFormats) {
  // The width is the first field of the file, stored with its low byte first. 19778 is 0x4D42,
  // stored as 42 4D, the letters "BM"; 55551 is 0xD8FF, stored as FF D8, the start of a JPEG;
  // 65536 is stored as 00 00 01 00, the start of an icon file.
  const struct {
    const char* name;
    int width;
  } widths[] = {{"BM", 19778}, {"JPEG-like", 55551}, {"icon-like", 65536}};
  for (const auto& w : widths) {
    const std::string file = dir_ / (std::string(w.name) + ".kvd");
    // The mask keeps the colour in its two low bytes, so blue is 0. At x = 10000, y = 1 the sum
    // 70013 becomes 4477, or 0x117D: green 0x11, red 0x7D.
    test::MakeKvd(file, w.width, 2, [](int x, int y) { return TColor((x * 7 + y * 13) & 0xFFFF); });
    const Bgr expected = Converted(file);
    for (const Client& client : Clients()) {
      SCOPED_TRACE(std::string(w.name) + ", " + client.name);
      auto run = RunClient(client, {"decode", WindowsPath(file)});
      // The client ends with 0 even when the picture does not decode, so the decoder's name in the
      // first line has to show who took the file.
      ASSERT_EQ(0, run.exit_code) << run.error;
      EXPECT_EQ(std::string::npos, Lines(run.output).at(0).find(" kvd")) << "taken by ours through the pattern";
      // Here the decoder is created by its class, without the search by pattern. The four lines
      // are the capability, the result of initializing, one line that is not compared, and the
      // pixels.
      run = RunClient(client, {"own", WindowsPath(file)});
      const std::vector<std::string> lines = Lines(run.output);
      ASSERT_EQ(4u, lines.size()) << run.output.substr(0, 300);
      EXPECT_EQ("capability 0x00000000 6", lines[0]);  // all images, some images
      EXPECT_EQ("initialize 0x00000000", lines[1]);
      EXPECT_TRUE(lines[3] == "pixels 0x00000000 " + Hex(expected.pixels)) << "the pixels differ";
    }
  }
  const std::string tiff = dir_ / "tiff-like.kvd";
  // The width is stored as 49 49 2A 00, the start of a TIFF file. It is 2771273, above the limit
  // of 2^20 = 1048576, so a header and a terminator are enough: the size is refused without any
  // picture data.
  test::WriteFile(tiff, Records({{0x002A4949, 1, 0}, {0, 1, -1}}));
  for (const Client& client : Clients()) {
    auto run = RunClient(client, {"own", WindowsPath(tiff)});
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_EQ(2u, lines.size()) << run.output;
    // Asked about the same file, the decoder reports no capability at all, and initializing it
    // gives the specific code for the size, not a general failure.
    EXPECT_EQ("capability 0x00000000 0", lines[0]);
    char text[32];
    std::snprintf(text, sizeof text, "initialize 0x%08X", kSizeOutOfRange);
    EXPECT_EQ(text, lines[1]);
  }
}

TEST_F(WindowsImaging, ThePropertyHandlerGivesThePicturesSizeAndRefusesWrites) {
  const std::string file = dir_ / "p.kvd";
  test::MakeKvd(file, 300, 200, test::Gradient);
  const std::string text = dir_ / "text.kvd";
  test::WriteFile(text, "no picture\r\n");
  // The format identifier of the system's image properties. With it, 3 is the width, 4 the height
  // and 13 the text with both.
  const std::string image = "{6444048F-4C8B-11D1-8B70-080036B11A03}";
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    auto run = RunClient(client, {"props", WindowsPath(file)});
    ASSERT_EQ(0, run.exit_code) << run.error;
    // The whole output is compared, so a further property or another order fails too. 0x80030005
    // is the storage error for denied access, given for both setting and committing. The 1 for
    // "writable" is S_FALSE, which means no without being an error.
    EXPECT_EQ((std::vector<std::string>{"initialize 0x00000000", "count 3", "prop " + image + ",3 ui4:300",
                                        "prop " + image + ",4 ui4:200", "prop " + image + ",13 str:300 x 200",
                                        "set 0x80030005", "commit 0x80030005", "writable 0x00000001"}),
              Lines(run.output));
    run = RunClient(client, {"props", WindowsPath(text)});
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_GE(lines.size(), 2u) << run.output;
    // Which error a text file gives is left open. What counts is that initializing does not
    // succeed and that the handler then offers no properties.
    EXPECT_NE("initialize 0x00000000", lines[0]);
    EXPECT_EQ("count 0", lines[1]);
  }
}

TEST_F(WindowsImaging, FromAFolderOthersCanChangeNeitherIsRegistered) {
  // SetUp has already installed from Program Files. Without this uninstall its registrations would
  // still be found below, and the checks for absence could not tell the two installs apart.
  Uninstall();
  const std::string folder = dir_ / "Shared Tools";
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(wine::Bin())) {
    const std::string name = entry.path().filename().string();
    if (name == "KVD.exe" || name == "setup.exe" || name.rfind("KVDThumbnail", 0) == 0) {
      test::CopyFile(entry.path().string(), folder + "/" + name);
    }
  }
  // The folder must be open to everyone before setup runs, since setup is what decides whether to
  // register from it.
  fs::permissions(folder, fs::perms::all);
  auto installed = wine::Run(folder + "/setup.exe", {});
  // Leaving out the two registrations is not an error: setup still ends with 0.
  ASSERT_EQ(0, installed.exit_code) << installed.error;
  for (const Client& client : Clients()) {
    EXPECT_EQ((std::vector<std::string>{"decoder none", "property-handler none"}),
              Lines(RunClient(client, {"where"}).output));
  }
  for (const std::string& key : {kDecoderKey, kPropertyKey, kInstanceKey, "Wow6432Node\\" + kDecoderKey}) {
    EXPECT_EQ(std::vector<std::string>{}, Dump(key)) << key;
  }
  // The property handler is also entered outside Software\Classes, so that list is checked
  // separately, and so is the kind of the file type.
  EXPECT_EQ(std::vector<std::string>{}, Dump(kHandlersKey, kWindows));
  EXPECT_FALSE(Holds(Dump("Explorer\\KindMap", kWindows), ".kvd=REG_SZ:picture"));
  // TearDown looks for setup.exe in app_ alone, so what this install did has to be undone here,
  // with the setup in the shared folder.
  wine::RunAnswering(WindowsPath(folder) + "\\setup.exe", {"/u"}, {{"KVD Rovurodir", "yes"}});
}

TEST_F(WindowsImaging, UninstallRemovesBothFromEveryView) {
  // What an install of the other build left in the 32-bit view: removed too.
  Driver64({"reg-set", "HKLM", "Software\\Classes\\Wow6432Node\\" + kDecoderKey + "\\InprocServer32", "@", "sz",
            kApp + "\\KVDThumbnail32.dll"});
  // Called directly and not through Uninstall(), which drops the result: here the exit code is
  // part of the test.
  auto session = wine::RunAnswering(kApp + "\\setup.exe", {"/u"}, {{"KVD Rovurodir", "yes"}});
  ASSERT_EQ(0, session.program.exit_code) << session.program.error;
  for (const Client& client : Clients()) {
    EXPECT_EQ((std::vector<std::string>{"decoder none", "property-handler none"}),
              Lines(RunClient(client, {"where"}).output));
  }
  // Both views are checked whatever build is under test, unlike in the test of the registration,
  // because the entry planted above lies in the 32-bit view even when the build has no 32-bit
  // client.
  for (const std::string& view : {std::string(""), std::string("Wow6432Node\\")}) {
    for (const std::string& key : {kDecoderKey, kPropertyKey, kInstanceKey}) {
      EXPECT_EQ(std::vector<std::string>{}, Dump(view + key)) << view + key;
    }
  }
  for (const std::string& root : {kWindows, kWow}) {
    EXPECT_EQ(std::vector<std::string>{}, Dump(kHandlersKey, root)) << root;
    EXPECT_FALSE(Holds(Dump("Explorer\\KindMap", root), ".kvd=REG_SZ:picture")) << root;
    // This list is shared with other extensions, so the test looks for our line in it and does not
    // expect the key to be empty.
    const std::vector<std::string> approved = Dump("Shell Extensions\\Approved", root);
    EXPECT_FALSE(Holds(approved, std::string(kKvdDecoderClass) + "=REG_SZ:KVD Decoder")) << root;
  }
  fs::create_directories(app_);
}

}  // namespace
