// The thumbnail handler under Wine, as Explorer's thumbnail cache uses it:
// setup.exe registers it beside KVD.exe in the prefix's Program Files, by
// the DLL's path as the system resolves it (and not from a folder others
// may change, nor through a link or a drive mapped to a folder); a client of each bitness
// (test-tools/thumbnail_client.exe) finds the class for .kvd in its own view
// of the registry, creates it, hands it the file as a stream and asks for
// thumbnails, which must hold exactly what the codec's scaled decoder makes
// on Linux. Damaged, cut and hostile files and a failing stream end in a
// failure within the client, which goes on. The uninstall leaves none of
// the handler's entries. And the DLLs as built: each build's machine,
// static, with plain exports.
//
// Under test with the 64-bit build: its 64-bit handler. With the 32-bit
// build (the shipped zip, on 64-bit Windows): its 32-bit handler for 32-bit
// programs and the 64-bit one it carries for 64-bit Explorer, each in its
// view.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/kvd_unit.h"
#include "libkvd/kvd_thumbnail.h"
#include "pe_file.h"
#include "platform/thumbnail_handler.h"
#include "test_support.h"
#include "wine_support.h"

namespace {

namespace fs = std::filesystem;
using wine::WindowsPath;

const std::string kClass = kThumbnailHandlerClass;
const std::string kClassKey = "CLSID\\" + kClass;
const std::string kApprovedKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
const std::string kApproved32Key =
    "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
const std::string kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// Where the tests install: a folder of the prefix's Program Files.
const std::string kApp = "C:\\Program Files\\KVD Rovurodir";
const std::string kProviderKey = ".kvd\\ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}";

// HRESULTs the handler answers with.
constexpr uint32_t kOk = 0;
constexpr uint32_t kDamaged = 0x8007000D;     // HRESULT_FROM_WIN32(ERROR_INVALID_DATA)
constexpr uint32_t kTooLarge = 0x80070032;    // HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)
constexpr uint32_t kReadFault = 0x8003001E;   // STG_E_READFAULT, the stream's own
constexpr uint32_t kInvalidArg = 0x80070057;  // E_INVALIDARG

const wine::Build& Build64() {
  static const wine::Build build = wine::Builds()[1];
  return build;
}

// A client as a process of one bitness runs it, with the handler DLL that
// bitness loads.
struct Client {
  std::string name;
  std::string exe;
  std::string loader;
  std::string dll;
};

std::vector<Client> Clients() {
  const auto builds = wine::Builds();
  const Client x64{"64-bit", builds[1].folder + "/test-tools/thumbnail_client.exe", builds[1].loader,
                   "KVDThumbnail64.dll"};
  if (wine::UnderTest().name == "mingw-x64") return {x64};
  const Client i686{"32-bit", builds[0].folder + "/test-tools/thumbnail_client.exe", builds[0].loader,
                    "KVDThumbnail32.dll"};
  return {i686, x64};
}

wine::Result RunClient(const Client& client, const std::vector<std::string>& args) {
  wine::Options options;
  options.loader = client.loader;
  return wine::Run(client.exe, args, options);
}

// The 64-bit driver sees both views: CLSID and Wow6432Node\CLSID.
wine::Result Driver64(const std::vector<std::string>& args) {
  wine::Options options;
  options.loader = Build64().loader;
  return wine::Run(Build64().folder + "/test-tools/dialog_driver.exe", args, options);
}

// A key as HKEY_LOCAL_MACHINE holds it, each key line without the root
// given: "Software\Classes\" for the machine's classes, where setup writes.
std::vector<std::string> Dump64(const std::string& key, const std::string& root = "Software\\Classes\\") {
  std::vector<std::string> lines;
  for (const auto& [field, value] : wine::Fields(Driver64({"reg-dump", "HKLM", root + key}).output)) {
    lines.push_back(field == "key" ? "key " + value.substr(root.size()) : value);
  }
  return lines;
}

// The handler's entry among the approved shell extensions of a view.
bool Approved(const std::string& key) {
  const std::vector<std::string> lines = Dump64(key, "");
  return std::find(lines.begin(), lines.end(), kClass + "=REG_SZ:KVD Thumbnail Handler") != lines.end();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows console's line end
    lines.push_back(line);
  }
  return lines;
}

// A thumbnail as the DIB section holds it: 0xAARRGGBB a pixel, top row
// first.
struct Thumb {
  uint32_t result = 0;
  int width = 0;
  int height = 0;
  int bits = 0;
  bool top_down = false;
  int alpha = 0;
  std::vector<uint32_t> pixels;
};

// What the shared scaled decoder makes of the file on Linux, in the DIB's
// layout, opaque.
Thumb Expected(const std::string& bytes, int size) {
  TScaledKvdDecoder decoder;
  decoder.Feed(bytes.data(), bytes.size());
  Thumb t;
  FitThumbnail(decoder.Width(), decoder.Height(), size, t.width, t.height);
  t.bits = 32;
  t.top_down = true;
  t.alpha = 1;  // WTSAT_RGB
  t.pixels.resize(size_t(t.width) * size_t(t.height));
  decoder.Start(t.width, t.height, [&](int row, const TColor* colors) {
    for (int x = 0; x < t.width; ++x) {
      const TColor c = colors[x];
      t.pixels[size_t(row) * size_t(t.width) + size_t(x)] =
          0xFF000000u | (c & 0xFFu) << 16 | (c & 0xFF00u) | (c >> 16 & 0xFFu);
    }
  });
  decoder.Finish();
  return t;
}

// "thumb <size> <hresult> [<width> <height> <bits> <top-down> <alpha> <pixels>]"
std::vector<Thumb> ParseThumbs(const std::string& output) {
  std::vector<Thumb> thumbs;
  for (const std::string& line : Lines(output)) {
    std::istringstream in(line);
    std::string word, result, top_down, hex;
    int size = 0;
    Thumb t;
    if (!(in >> word >> size >> result) || word != "thumb") continue;
    t.result = uint32_t(std::stoul(result, nullptr, 16));
    if (in >> t.width >> t.height >> t.bits >> top_down >> t.alpha) {
      t.top_down = top_down == "yes";
      in >> hex;
      for (size_t i = 0; i + 8 <= hex.size(); i += 8)
        t.pixels.push_back(uint32_t(std::stoul(hex.substr(i, 8), nullptr, 16)));
    }
    thumbs.push_back(std::move(t));
  }
  return thumbs;
}

std::string KvdBytes(int width, int height, const test::ColorAt& color) {
  test::TempDir dir;
  test::MakeKvd(dir / "p.kvd", width, height, color);
  return test::ReadFile(dir / "p.kvd");
}

std::string Records(std::initializer_list<TKvdRecord> records) {
  std::string bytes;
  for (const TKvdRecord& r : records) bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
  return bytes;
}

// The programs and the handler DLLs of the build under test in a folder of
// the prefix's Program Files, with blanks in its path, installed; the
// registry cleared of the handler before and after. (Wine's security
// descriptors show the Unix owner, the prefix's one user, and the modes;
// the prefix's folders give everyone else reading alone, as Windows'
// Program Files does.)
class WindowsThumbnails : public testing::Test {
 protected:
  void SetUp() override {
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_TRUE(prefix);
    app_ = std::string(prefix) + "/drive_c/Program Files/KVD Rovurodir";
    fs::remove_all(app_);
    fs::create_directories(app_);
    for (const auto& entry : fs::directory_iterator(wine::Bin())) {
      const std::string name = entry.path().filename().string();
      if (name == "KVD.exe" || name == "setup.exe" || name.rfind("KVDThumbnail", 0) == 0) {
        test::CopyFile(entry.path().string(), app_ + "/" + name);
      }
    }
    CleanRegistry();
    auto installed = wine::Run(kApp + "\\setup.exe", {});
    ASSERT_EQ(0, installed.exit_code) << installed.error;
  }

  void TearDown() override {
    CleanRegistry();
    fs::remove_all(app_);
  }

  static void CleanRegistry() {
    for (const std::string& key :
         {std::string(".kvd"), std::string("T.kvd.file"), kClassKey, "Wow6432Node\\" + kClassKey,
          std::string("SystemFileAssociations\\.bmp\\shell\\KVD")}) {
      Driver64({"reg-delete", "HKLM", "Software\\Classes\\" + key});
    }
    for (const std::string& line : Dump64(".bmp")) {
      if (line.rfind("@=REG_SZ:", 0) == 0) {
        Driver64({"reg-delete", "HKLM", "Software\\Classes\\" + line.substr(9) + "\\Shell\\KVD"});
      }
    }
    for (const std::string& key : {kApprovedKey, kApproved32Key}) Driver64({"reg-unset", "HKLM", key, kClass});
    // What an install for the user alone writes.
    for (const std::string& key :
         {std::string(".kvd"), std::string("T.kvd.file"), std::string("SystemFileAssociations\\.bmp\\shell\\KVD")}) {
      Driver64({"reg-delete", "HKCU", "Software\\Classes\\" + key});
    }
    Driver64({"reg-delete", "HKCU", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TKVD"});
    Driver64({"reg-unset", "HKLM", kSessionManager, "PendingFileRenameOperations"});
  }

  static std::string DllPath(const Client& client) { return kApp + "\\" + client.dll; }

  test::TempDir dir_;
  std::string app_;
};

TEST_F(WindowsThumbnails, SetupRegistersTheHandlerInTheViewOfEachBitness) {
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    auto where = RunClient(client, {"where"});
    ASSERT_EQ(0, where.exit_code) << where.error;
    EXPECT_EQ((std::vector<std::string>{"class " + kClass, "server " + DllPath(client), "threading Apartment"}),
              Lines(where.output));
  }
  // The class in the view of each DLL of the build, and only there, each
  // approved where it is.
  const bool both = wine::UnderTest().name == "mingw-i686";
  EXPECT_EQ(both, !Dump64("Wow6432Node\\" + kClassKey).empty()) << "the class in the 32-bit view";
  EXPECT_EQ(both, Approved(kApproved32Key)) << "approved in the 32-bit view";
  EXPECT_FALSE(Dump64(kClassKey).empty()) << "the class in the 64-bit view";
  EXPECT_TRUE(Approved(kApprovedKey)) << "approved in the 64-bit view";
  // .kvd's handler is ours; no perceived type brings the verbs of pictures
  // that cannot read it; no overlay is drawn on its thumbnails.
  const std::vector<std::string> kvd = Dump64(".kvd");
  for (const std::string& line : {std::string("@=REG_SZ:T.kvd.file"), std::string("Content Type=REG_SZ:image/x-kvd"),
                                  "key " + kProviderKey, "@=REG_SZ:" + kClass}) {
    EXPECT_NE(kvd.end(), std::find(kvd.begin(), kvd.end(), line)) << line;
  }
  EXPECT_EQ(std::string::npos, testing::PrintToString(kvd).find("PerceivedType"));
  const std::vector<std::string> type = Dump64("T.kvd.file");
  EXPECT_NE(type.end(), std::find(type.begin(), type.end(), "TypeOverlay=REG_SZ:"));
}

// The handler as no client of this bitness finds it, nor its class or
// approval in either view.
void ExpectNoHandler() {
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    auto where = RunClient(client, {"where"});
    EXPECT_EQ((std::vector<std::string>{"class none", "server none", "threading none"}), Lines(where.output));
  }
  EXPECT_EQ(std::vector<std::string>{}, Dump64(kClassKey));
  EXPECT_EQ(std::vector<std::string>{}, Dump64("Wow6432Node\\" + kClassKey));
  EXPECT_FALSE(Approved(kApprovedKey));
  EXPECT_FALSE(Approved(kApproved32Key));
}

// The open command of .kvd files in the user's own classes.
std::vector<std::string> UsersOpenCommand() {
  std::vector<std::string> lines;
  for (const auto& [field, value] :
       wine::Fields(Driver64({"reg-dump", "HKCU", "Software\\Classes\\T.kvd.file\\Shell\\Open\\Command"}).output)) {
    if (field != "key") lines.push_back(value);
  }
  return lines;
}

// From a folder that others may change, nothing of what runs for every
// user: the file type and its verbs for the user alone, and no handler,
// which Explorer would load into every user's session.
TEST_F(WindowsThumbnails, FromAFolderOthersCanChangeNoHandlerIsRegistered) {
  CleanRegistry();
  const std::string folder = dir_ / "Shared Tools";
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(app_)) {
    test::CopyFile(entry.path().string(), folder + "/" + entry.path().filename().string());
  }
  // What Wine shows of the folder: everyone may write it (its Unix modes).
  fs::permissions(folder, fs::perms::all);
  auto sddl = wine::Fields(Driver64({"security", WindowsPath(folder)}).output);
  ASSERT_FALSE(sddl.empty());
  EXPECT_NE(std::string::npos, sddl[0].second.find(";;;WD)")) << sddl[0].second;
  auto installed = wine::Run(folder + "/setup.exe", {});
  ASSERT_EQ(0, installed.exit_code) << installed.error;
  ExpectNoHandler();
  EXPECT_EQ(std::vector<std::string>{}, Dump64("T.kvd.file")) << "verbs for every user";
  EXPECT_EQ(std::vector<std::string>{"@=REG_SZ:\"" + WindowsPath(folder) + "\\KVD.exe\" \"%1\""}, UsersOpenCommand());
}

// The same programs in Program Files, reached through a link: no handler.
// A drive mapped to the folder, or a link to it, is for the user alone; a
// DLL that is a link to the real one is refused while the rest, plain
// files of a folder only administrators can change, is for every user.
TEST_F(WindowsThumbnails, ThroughALinkNoHandlerIsRegistered) {
  const std::string prefix = std::getenv("WINEPREFIX");
  const std::string linked = prefix + "/drive_c/Program Files/KVD Linked";
  const struct {
    const char* name;
    std::string link;   // made to point at the programs' folder; "": the DLLs are links instead
    std::string setup;  // as started
    bool for_every_user;
  } cases[] = {
      {"a drive mapped to the folder", prefix + "/dosdevices/k:", "K:\\setup.exe", false},
      {"a symbolic link to the folder", linked, "C:\\Program Files\\KVD Linked\\setup.exe", false},
      {"the DLLs links to the real ones", "", "C:\\Program Files\\KVD Linked\\setup.exe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanRegistry();
    if (!c.link.empty()) {
      ASSERT_FALSE(fs::exists(fs::symlink_status(c.link))) << c.link << " is taken";
      fs::create_directory_symlink(app_, c.link);
    } else {
      fs::create_directories(linked);
      for (const auto& entry : fs::directory_iterator(app_)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("KVDThumbnail", 0) == 0) {
          fs::create_symlink(entry.path(), linked + "/" + name);
        } else {
          test::CopyFile(entry.path().string(), linked + "/" + name);
        }
      }
    }
    auto installed = wine::Run(c.setup, {});
    if (c.link.empty()) {
      fs::remove_all(linked);
    } else {
      fs::remove(c.link);
    }
    ASSERT_EQ(0, installed.exit_code) << installed.error;
    ExpectNoHandler();
    const std::string open = "@=REG_SZ:\"" + c.setup.substr(0, c.setup.rfind('\\')) + "\\KVD.exe\" \"%1\"";
    const std::vector<std::string> machine = Dump64("T.kvd.file\\Shell\\Open\\Command");
    EXPECT_EQ(c.for_every_user, machine.size() == 2 && machine[1] == open) << testing::PrintToString(machine);
    EXPECT_EQ(c.for_every_user ? std::vector<std::string>{} : std::vector<std::string>{open}, UsersOpenCommand());
  }
}

// Started by a path in other letters' case, setup registers the DLL by its
// path as the file system has it.
TEST_F(WindowsThumbnails, TheDllsPathAsTheSystemResolvesItIsRegistered) {
  CleanRegistry();
  auto installed = wine::Run("c:\\program files\\kvd rovurodir\\setup.exe", {});
  ASSERT_EQ(0, installed.exit_code) << installed.error;
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    auto where = RunClient(client, {"where"});
    EXPECT_EQ((std::vector<std::string>{"class " + kClass, "server " + DllPath(client), "threading Apartment"}),
              Lines(where.output));
  }
}

// What a handler that mishandles COM or its stream would slip past.
TEST_F(WindowsThumbnails, ReleasesTheStreamAndMayUnloadAfterARoundTrip) {
  const std::string file = dir_ / "p.kvd";
  test::WriteFile(file, KvdBytes(300, 200, test::Noise));
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    auto run = RunClient(client, {"checks", WindowsPath(file), client.dll});
    ASSERT_EQ(0, run.exit_code) << run.error;
    EXPECT_EQ((std::vector<std::string>{"release 0", "unload S_OK", "small-reads 0x00000000 yes",
                                        "second-initialize 0x800704DF", "identity yes"}),
              Lines(run.output));
  }
}

// The largest pictures the handler takes cost what their records and the
// thumbnail cost: a header of 16384 x 16384 pixels of one colour, 24 bytes,
// at the largest thumbnail.
TEST_F(WindowsThumbnails, TheLargestPicturesTakenAreAnsweredInTime) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"16384 x 16384 of one colour", Records({{16384, 16384, 0x336699}, {0, 16384, -1}})},
      {"2^20 x 256 of one colour", Records({{1 << 20, 256, 0x336699}, {0, 256, -1}})},
      {"256 x 2^20 in stripes",
       Records({{256, 1 << 20, 0}, {0, 1 << 19, 0xFFFFFF}, {100, (1 << 20) - 1, 0x123456}, {0, 1 << 20, -1}})},
  };
  std::vector<std::string> args = {"fail", "4096"};
  int index = 0;
  for (const auto& c : cases) {
    const std::string file = dir_ / ("large" + std::to_string(index++) + ".kvd");
    test::WriteFile(file, c.bytes);
    args.push_back(WindowsPath(file));
    args.push_back("-");
  }
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    auto run = RunClient(client, args);
    ASSERT_EQ(0, run.exit_code) << run.error;
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_EQ(std::size(cases), lines.size()) << run.output;
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      std::istringstream in(lines[i]);
      std::string word, result;
      int at = -1;
      unsigned long long milliseconds = 0;
      ASSERT_TRUE(in >> word >> at >> result >> milliseconds) << lines[i];
      EXPECT_EQ(kOk, uint32_t(std::stoul(result, nullptr, 16))) << lines[i];
      // A guard against a handler whose time follows the picture's area
      // (seconds to minutes for these), not a measurement.
      EXPECT_LT(milliseconds, 20000u);
    }
  }
}

TEST_F(WindowsThumbnails, ThumbnailsHoldWhatTheCodecDecodesOnLinux) {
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
  const std::vector<int> sizes = {1, 16, 96, 256};
  for (const auto& p : pictures) {
    const std::string bytes = KvdBytes(p.width, p.height, p.color);
    const std::string file = dir_ / (std::string(p.name) + ".kvd");
    test::WriteFile(file, bytes);
    std::vector<std::string> args = {"thumbs", WindowsPath(file)};
    for (int size : sizes) args.push_back(std::to_string(size));
    for (const Client& client : Clients()) {
      SCOPED_TRACE(std::string(p.name) + ", " + client.name);
      auto run = RunClient(client, args);
      ASSERT_EQ(0, run.exit_code) << run.error;
      const std::vector<Thumb> thumbs = ParseThumbs(run.output);
      ASSERT_EQ(sizes.size(), thumbs.size()) << run.output.substr(0, 500);
      for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE("size " + std::to_string(sizes[i]));
        const Thumb expected = Expected(bytes, sizes[i]);
        const Thumb& got = thumbs[i];
        EXPECT_EQ(kOk, got.result);
        EXPECT_EQ(expected.width, got.width);
        EXPECT_EQ(expected.height, got.height);
        EXPECT_EQ(32, got.bits);
        EXPECT_TRUE(got.top_down);
        EXPECT_EQ(expected.alpha, got.alpha);
        EXPECT_TRUE(expected.pixels == got.pixels) << "the pixels differ";
      }
    }
  }
}

TEST_F(WindowsThumbnails, DamagedHostileAndFailingInputEndInAFailureAndTheClientGoesOn) {
  const std::string good = KvdBytes(300, 200, test::Noise);
  const std::string noise = KvdBytes(64, 64, test::Noise);
  const struct {
    const char* name;
    std::string bytes;
    std::string fail_after;  // "-": a stream that never fails
    uint32_t result;
  } cases[] = {
      {"a good file first, which loads the handler", good, "-", kOk},
      {"empty", "", "-", kDamaged},
      {"a part of a header", std::string(7, '\x01'), "-", kDamaged},
      {"a header alone", Records({{10, 10, 0x102030}}), "-", kDamaged},
      {"no width", Records({{0, 5, 0}, {0, 5, -1}}), "-", kDamaged},
      {"a negative height", Records({{5, -5, 0}, {0, -5, -1}}), "-", kDamaged},
      {"all bytes 0xFF", std::string(4096, '\xFF'), "-", kDamaged},
      {"2^31-1 by 2^31-1 pixels", Records({{INT32_MAX, INT32_MAX, 0}, {0, INT32_MAX, -1}}), "-", kTooLarge},
      {"a side beyond 2^20", Records({{(1 << 20) + 1, 1, 0}, {0, 1, -1}}), "-", kTooLarge},
      {"beyond 2^28 pixels", Records({{(1 << 14) + 1, 1 << 14, 0}, {0, 1 << 14, -1}}), "-", kTooLarge},
      {"cut in half", noise.substr(0, noise.size() / 2), "-", kDamaged},
      {"cut inside a record", noise.substr(0, 12 * 40 + 5), "-", kDamaged},
      {"a stream that fails at once", good, "0", kReadFault},
      {"a stream that fails inside the header", good, "5", kReadFault},
      {"a stream that fails midway", good, std::to_string(good.size() / 2), kReadFault},
      {"a good file last: the handler still works", good, "-", kOk},
  };
  std::vector<std::string> args = {"fail", "256"};
  int index = 0;
  for (const auto& c : cases) {
    const std::string file = dir_ / ("case" + std::to_string(index++) + ".kvd");
    test::WriteFile(file, c.bytes);
    args.push_back(WindowsPath(file));
    args.push_back(c.fail_after);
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
      int at = -1;
      unsigned long long milliseconds = 0, growth = 0;
      ASSERT_TRUE(in >> word >> at >> result >> milliseconds >> growth) << lines[i];
      EXPECT_EQ(cases[i].result, uint32_t(std::stoul(result, nullptr, 16))) << lines[i];
      // Guards against a handler that decodes what it should refuse (hours
      // and gigabytes for the largest header), not measurements.
      EXPECT_LT(milliseconds, 20000u);
      EXPECT_LT(growth, 64ull << 20) << "bytes of memory beyond the first thumbnail's";
    }
  }
}

// Only a size of nothing is refused; a size beyond the largest thumbnail
// gives the closest there is: 4096 a side, or the picture's own.
TEST_F(WindowsThumbnails, SizesBeyondTheLargestThumbnailGiveTheLargest) {
  const std::string small = dir_ / "small.kvd";
  test::WriteFile(small, KvdBytes(20, 10, test::Gradient));
  const std::string wide = dir_ / "wide.kvd";
  const std::string wide_bytes = Records({{5000, 10, 0x00FF00}, {2500, 5, 0xFF0000}, {0, 10, -1}});
  test::WriteFile(wide, wide_bytes);
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    auto run = RunClient(client, {"thumbs", WindowsPath(small), "0", "4097", "4096"});
    ASSERT_EQ(0, run.exit_code) << run.error;
    const std::vector<Thumb> thumbs = ParseThumbs(run.output);
    ASSERT_EQ(3u, thumbs.size());
    EXPECT_EQ(kInvalidArg, thumbs[0].result);
    for (size_t i : {1, 2}) {
      EXPECT_EQ(kOk, thumbs[i].result);
      EXPECT_EQ(20, thumbs[i].width) << "never larger than the picture";
    }
    run = RunClient(client, {"thumbs", WindowsPath(wide), "4097", "4294967295"});
    ASSERT_EQ(0, run.exit_code) << run.error;
    const Thumb expected = Expected(wide_bytes, 4096);
    for (const Thumb& got : ParseThumbs(run.output)) {
      EXPECT_EQ(kOk, got.result);
      EXPECT_EQ(4096, got.width);
      EXPECT_EQ(expected.height, got.height);
      EXPECT_TRUE(expected.pixels == got.pixels) << "the pixels differ";
    }
  }
}

TEST_F(WindowsThumbnails, CountsObjectsAndLocksBeforeItMayUnload) {
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    auto run = RunClient(client, {"counts", DllPath(client)});
    ASSERT_EQ(0, run.exit_code) << run.error;
    EXPECT_EQ((std::vector<std::string>{"start S_OK", "other-class 0x80040111", "factory S_FALSE", "locked S_FALSE",
                                        "aggregation 0x80040110", "object S_FALSE", "end S_OK"}),
              Lines(run.output));
  }
}

TEST_F(WindowsThumbnails, UninstallLeavesNoneOfTheHandlersEntries) {
  // What an install of the other build left in its view: removed too.
  Driver64({"reg-set", "HKLM", "Software\\Classes\\Wow6432Node\\" + kClassKey + "\\InprocServer32", "@", "sz",
            kApp + "\\KVDThumbnail32.dll"});
  Driver64({"reg-set", "HKLM", kApproved32Key, kClass, "sz", "KVD Thumbnail Handler"});
  // Explorer holds a DLL: it is deleted at the next restart.
  const Client held = Clients().back();
  wine::Options hold_options;
  hold_options.input_pipe = true;
  wine::Program holder(wine::Driver(), {"hold", DllPath(held)}, hold_options);
  ASSERT_TRUE(holder.WaitForOutput("held "));
  auto session = wine::RunAnswering(kApp + "\\setup.exe", {"/u"}, {{"KVD Rovurodir", "yes"}});
  holder.CloseInput();
  holder.Wait();
  ASSERT_EQ(0, session.program.exit_code) << session.program.error;

  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    auto where = RunClient(client, {"where"});
    EXPECT_EQ((std::vector<std::string>{"class none", "server none", "threading none"}), Lines(where.output));
  }
  EXPECT_EQ(std::vector<std::string>{}, Dump64(".kvd"));
  EXPECT_EQ(std::vector<std::string>{}, Dump64(kClassKey));
  EXPECT_EQ(std::vector<std::string>{}, Dump64("Wow6432Node\\" + kClassKey));
  EXPECT_FALSE(Approved(kApprovedKey));
  EXPECT_FALSE(Approved(kApproved32Key));
  // The held DLL waits for the restart; the others are gone.
  std::string pending;
  for (const std::string& line : wine::RegDump("HKLM", kSessionManager)) {
    if (line.rfind("PendingFileRenameOperations=", 0) == 0) pending = line;
  }
  EXPECT_NE(std::string::npos, pending.find("\\??\\" + DllPath(held))) << pending;
  for (const Client& client : Clients()) {
    if (client.dll != held.dll) {
      EXPECT_FALSE(test::Exists(app_ + "/" + client.dll)) << client.dll;
    }
  }
}

// ------------------------------------------------------------------ files

TEST(WindowsThumbnailFiles, EachBuildCarriesStaticHandlersWithPlainExports) {
  const std::set<std::string> system_dlls = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll",
                                             "shell32.dll",  "ole32.dll",  "msvcrt.dll"};
  const auto builds = wine::Builds();
  const struct {
    const wine::Build& build;
    std::vector<std::pair<std::string, uint16_t>> dlls;
  } cases[] = {
      // The shipped 32-bit build carries the 64-bit handler for 64-bit Explorer.
      {builds[0], {{"KVDThumbnail32.dll", 0x14C}, {"KVDThumbnail64.dll", 0x8664}}},
      {builds[1], {{"KVDThumbnail64.dll", 0x8664}}},
  };
  for (const auto& c : cases) {
    for (const auto& [name, machine] : c.dlls) {
      SCOPED_TRACE(c.build.name + " " + name);
      const std::string path = c.build.Bin() + "/" + name;
      ASSERT_TRUE(test::Exists(path));
      PeFile file(path);
      EXPECT_EQ(machine, file.machine);
      EXPECT_EQ(0u, file.symbol_count) << "a symbol table";
      for (const std::string& section : file.sections) EXPECT_EQ(std::string::npos, section.find("debug")) << section;
      const std::string dump = wine::Capture(std::string(KVD_OBJDUMP) + " -p '" + path + "'");
      std::vector<std::string> imports;
      static const std::regex dll("DLL Name: (\\S+)");
      for (auto it = std::sregex_iterator(dump.begin(), dump.end(), dll); it != std::sregex_iterator(); ++it) {
        std::string lower = (*it)[1].str();
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        imports.push_back(lower);
      }
      EXPECT_FALSE(imports.empty());
      for (const std::string& import : imports) EXPECT_TRUE(system_dlls.count(import)) << "imports " << import;
      // The export names, as COM looks them up: no decoration.
      std::vector<std::string> exports;
      const size_t table = dump.find("[Ordinal/Name Pointer] Table");
      ASSERT_NE(std::string::npos, table) << dump;
      static const std::regex entry("\\n\\s+\\[\\s*\\d+\\] (\\S+)");
      const std::string rest = dump.substr(table);
      for (auto it = std::sregex_iterator(rest.begin(), rest.end(), entry); it != std::sregex_iterator(); ++it) {
        exports.push_back((*it)[1].str());
      }
      EXPECT_EQ((std::vector<std::string>{"DllCanUnloadNow", "DllGetClassObject"}), exports);
    }
  }
}

}  // namespace
