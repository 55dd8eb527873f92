// What the converter is run on and what it must leave, the same on Linux and
// on Windows: command lines, the files before, and the outcome. The Linux
// suite (converter_e2e_test.cpp) runs each case on a terminal, the Windows
// suite (windows/converter_wine_test.cpp) under Wine, answering the
// converter's windows; each has its own way of naming a file and of
// answering, and adds the cases of its own system. The damaged sources that
// the converter refuses are in converter_failure_cases.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/graphics.h"
#include "test_support.h"

namespace test {

// ------------------------------------------------------------ the pictures

// Pictures that each go to KVD and back, and must come back the same.
struct RoundTripPicture {
  const char* name;
  int width, height;
  ColorAt color;
};

inline const RoundTripPicture kRoundTripPictures[] = {
    {"one colour", 10, 10, [](int, int) { return 0x336699u; }},
    {"one colour, odd sides", 9, 7, [](int, int) { return 0x336699u; }},
    {"1x1", 1, 1, [](int, int) { return 0xFEDCBAu; }},
    {"every pixel differs", 5, 4, [](int x, int y) { return static_cast<TColor>(y * 5 + x + 1) * 0x030507u; }},
    {"odd width", 7, 3, Gradient},
    {"runs across row ends", 3, 5, [](int x, int y) { return (y * 3 + x + 1) / 4 % 2 ? 0xFFu : 0xFF0000u; }},
};

// ------------------------------------------------------- the command lines

// A command line, run in a folder that holds the picture a.bmp and a
// folder named folder.bmp: `file` is the first argument, a name in that
// folder that each suite gives in its system's full form (nullptr: no
// arguments at all; "": an empty argument), and `rest` the arguments after
// it, as they are. `after` is what the folder holds when the program has
// ended, with exit code 0 and nothing said. (On Windows an empty quoted
// argument vanishes from the program's arguments: there "" /br names the
// missing source "/br", which does nothing either.)
struct CommandLineCase {
  const char* name;
  const char* file;
  std::vector<std::string> rest;
  std::vector<std::string> after;
};

inline const std::vector<std::string> kNothingWritten = {"a.bmp", "folder.bmp"};

inline const CommandLineCase kCommandLineCases[] = {
    {"no arguments", nullptr, {}, kNothingWritten},
    {"a missing source", "missing.bmp", {"/br"}, kNothingWritten},
    {"a folder as the source", "folder.bmp", {"/br"}, kNothingWritten},
    {"an unknown switch", "a.bmp", {"/x"}, kNothingWritten},
    {"a switch in capitals", "a.bmp", {"/BR"}, kNothingWritten},
    {"a switch with a dash", "a.bmp", {"-br"}, kNothingWritten},
    {"a switch with a blank after it", "a.bmp", {"/br "}, kNothingWritten},
    {"an empty source", "", {"/br"}, kNothingWritten},
    {"arguments after the second are ignored", "a.bmp", {"/br", "/rb", "extra"}, {"a.bmp", "a.kvd", "folder.bmp"}},
};

// The folder the cases of kCommandLineCases run in.
inline void SetUpCommandLineFolder(const TempDir& dir) {
  MakeBmp(dir / "a.bmp", 3, 3, Gradient);
  std::filesystem::create_directory(dir / "folder.bmp");
}

// The arguments of a case, its file named by `path_of`.
inline std::vector<std::string> Arguments(const CommandLineCase& c,
                                          const std::function<std::string(const std::string&)>& path_of) {
  if (!c.file) return {};
  std::vector<std::string> args = {*c.file ? path_of(c.file) : ""};
  args.insert(args.end(), c.rest.begin(), c.rest.end());
  return args;
}

// ----------------------------------------------------- the target's name

// A source named relative to the folder the converter starts in, and the
// target it writes, named from it. The folder holds a.b/face (a BMP
// picture without an extension) and a.b/pic (a KVD one): a dot in a folder
// name is never taken for the extension's.
struct TargetNameCase {
  const char* name;
  const char* source;
  const char* mode;
  const char* target;
};

inline const TargetNameCase kTargetNameCases[] = {
    {"a name without an extension", "a.b/face", "/br", "a.b/face.kvd"},
    {"KVD to BMP, a name without an extension", "a.b/pic", "/rb", "a.b/pic.bmp"},
};

inline void SetUpTargetNameFolder(const TempDir& dir) {
  std::filesystem::create_directory(dir / "a.b");
  MakeBmp(dir / "a.b/face", 3, 3, Gradient);
  MakeKvd(dir / "a.b/pic", 4, 2, Gradient);
}

// The question names the target as formed from the argument: a source
// named relative to the folder the converter starts in, whose target is
// there already. The folder is that of kTargetNameCases with the picture
// a.bmp beside a.b, and the target of each case, whose text is "earlier".
inline const TargetNameCase kQuestionNameCases[] = {
    {"a name in the folder", "a.bmp", "/br", "a.kvd"},
    {"a name in a folder below", "a.b/face", "/br", "a.b/face.kvd"},
};

inline void SetUpQuestionNameFolder(const TempDir& dir) {
  SetUpTargetNameFolder(dir);
  MakeBmp(dir / "a.bmp", 3, 3, Gradient);
  for (const auto& c : kQuestionNameCases) WriteFile(dir / c.target, "earlier");
}

// ------------------------------------------------------------- the question

// A conversion whose target exists: the converter asks before replacing it.
// The folder holds the picture (picture.bmp, 4 x 3), the source made from
// it and the earlier target, whose text is "earlier".
struct ReplaceCase {
  const char* mode;
  const char* source;
  const char* target;
};

inline const ReplaceCase kReplaceCases[] = {
    {"/br", "a.bmp", "a.kvd"},
    {"/rb", "a.kvd", "a.bmp"},
};

inline void SetUpReplace(const TempDir& dir, const ReplaceCase& c) {
  MakeBmp(dir / "picture.bmp", 4, 3, Gradient);
  if (std::string(c.mode) == "/br") {
    CopyFile(dir / "picture.bmp", dir / c.source);
  } else {
    MakeKvd(dir / c.source, 4, 3, Gradient);
  }
  WriteFile(dir / c.target, "earlier");
}

// The target replaced (a BMP target then holds the picture), or kept; no
// other file made.
inline void ExpectReplaced(const TempDir& dir, const ReplaceCase& c, bool replaced) {
  const std::string target = dir / c.target;
  if (replaced) {
    EXPECT_NE("earlier", ReadFile(target));
    if (std::string(c.mode) == "/rb") ExpectSamePicture(dir / "picture.bmp", target);
  } else {
    EXPECT_EQ("earlier", ReadFile(target));
  }
  EXPECT_EQ(3u, ListDir(dir.path()).size()) << "no stray files";
}

// ----------------------------------------------------- targets it refuses

// A target that may not be replaced (read-only, or no regular file): the
// user is asked, answers Yes, and the converter fails with the report and
// keeps the target as it was. The folder holds the pictures a.bmp and b.kvd
// (3 x 2). `message` is the report's text; nullptr stands for the
// system's "Cannot create file" of the target, which each system words
// its own way.
struct RefusedTargetCase {
  const char* name;
  const char* source;
  const char* mode;
  const char* target;
  const char* kind;
  const char* message;
};

inline const RefusedTargetCase kRefusedTargetCases[] = {
    {"BMP to KVD", "a.bmp", "/br", "a.kvd", "EInOutError", "File access denied."},
    {"KVD to BMP", "b.kvd", "/rb", "b.bmp", "EFCreateError", nullptr},
};

inline void SetUpRefusedTargetFolder(const TempDir& dir) {
  MakeBmp(dir / "a.bmp", 3, 2, Gradient);
  MakeKvd(dir / "b.kvd", 3, 2, Gradient);
}

// A source that is its own target, by its own name or through another name
// of the same file (a hard link made before the run): refused before the
// question, naming both, and the file stays as it was. `kvd` says what the
// file holds (a KVD image, else a BMP).
struct OwnTargetCase {
  const char* name;
  const char* source;
  const char* mode;
  const char* target;
  bool linked;  // the target is a hard link to the source
  bool kvd;
};

inline constexpr OwnTargetCase kOwnTargetCases[] = {
    {"a .kvd to KVD", "a.kvd", "/br", "a.kvd", false, true},
    {"a BMP named .kvd to KVD", "a.kvd", "/br", "a.kvd", false, false},
    {"a .bmp to BMP", "a.bmp", "/rb", "a.bmp", false, false},
    {"a KVD named .bmp to BMP", "a.bmp", "/rb", "a.bmp", false, true},
    {"a BMP whose .kvd is a link to it", "a.bmp", "/br", "a.kvd", true, false},
    {"a KVD whose .bmp is a link to it", "a.kvd", "/rb", "a.bmp", true, true},
};

inline constexpr const char* kOwnTargetKind = "EFCreateError";

// The report's text, from the two full paths as the system spells them.
inline std::string OwnTargetMessage(const std::string& target, const std::string& source) {
  return "Cannot create file \"" + target + "\". It is the source \"" + source + "\" itself.";
}

// ------------------------------------------------------------- open mode

// Earlier opens in the user's picture folder when the converter opens a
// picture: each a folder of its own, made `age` seconds ago; those older
// than a day go, unless a viewer still holds their picture open (which only
// Windows keeps from being deleted).
struct EarlierOpen {
  const char* folder;
  int64_t age;
  bool held;
  bool kept;
};

inline const EarlierOpen kEarlierOpens[] = {
    {"two days", 2 * 86400, false, false},
    {"a day and a minute", 86400 + 60, false, false},
    {"an hour", 3600, false, true},
    {"two days, held by a viewer", 2 * 86400, true, true},
};

// A KVD file that ends before its last record: reported, and nothing is
// opened.
inline std::string CutShort(const std::string& kvd) { return kvd.substr(0, kvd.size() - 12); }
inline constexpr const char* kCutShortKind = "EInOutError";
inline constexpr const char* kCutShortMessage = "Read beyond end of file.";

// ------------------------------------------------ pictures the open mode shows

// The largest side of a picture the open mode writes, and the size of the
// BMP file of such a square.
constexpr int kShownSide = 8192;
constexpr uint64_t kShownLimitBytes = 54 + uint64_t{kShownSide} * kShownSide * 3;

// The pixels of a 24-bit BMP file of the converter's as they lie in it:
// its width and height, and whether every pixel is `color` (read a block
// at a time, so that a large picture is never held whole).
struct BmpPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  bool all_of_one_color = true;
};
inline BmpPixels ReadBmpPixels(const std::string& path, TColor color) {
  BmpPixels found;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw std::runtime_error("cannot open " + path);
  unsigned char header[54];
  if (std::fread(header, 1, sizeof header, file) != sizeof header) throw std::runtime_error("short " + path);
  auto u32 = [&](size_t at) {
    return uint32_t(header[at]) | uint32_t(header[at + 1]) << 8 | uint32_t(header[at + 2]) << 16 |
           uint32_t(header[at + 3]) << 24;
  };
  found.width = u32(18);
  found.height = u32(22);
  const size_t row_bytes = (size_t{found.width} * 3 + 3) / 4 * 4;
  // The row every row must be: the colour's blue, green and red bytes, and
  // zeros to a multiple of 4.
  std::vector<unsigned char> expected(row_bytes, 0);
  for (size_t x = 0; x < found.width; ++x) {
    expected[3 * x] = static_cast<unsigned char>(color >> 16);
    expected[3 * x + 1] = static_cast<unsigned char>(color >> 8);
    expected[3 * x + 2] = static_cast<unsigned char>(color);
  }
  std::vector<unsigned char> row(row_bytes);
  for (uint32_t y = 0; y < found.height && found.all_of_one_color; ++y) {
    if (std::fread(row.data(), 1, row_bytes, file) != row_bytes) throw std::runtime_error("short " + path);
    found.all_of_one_color = row == expected;
  }
  std::fclose(file);
  return found;
}

// Checks a picture shown scaled: each pixel the rounded average of the
// pixels of width x height that it covers, source column x falling into
// column x * shown_width / width, rows alike.
inline void ExpectScaledAverages(const std::string& picture, int width, int height, const ColorAt& color,
                                 int shown_width, int shown_height) {
  // The reference: sums of each channel over the pixels each shown pixel
  // covers.
  const size_t shown = size_t(shown_width) * size_t(shown_height);
  std::vector<uint64_t> sums(shown * 3), counts(shown);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t at =
          size_t(int64_t(y) * shown_height / height) * size_t(shown_width) + size_t(int64_t(x) * shown_width / width);
      const TColor pixel = color(x, y);
      for (int channel = 0; channel < 3; ++channel) sums[at * 3 + size_t(channel)] += (pixel >> (8 * channel)) & 0xFF;
      ++counts[at];
    }
  }
  TBitmap bitmap;
  bitmap.LoadFromFile(picture);
  ASSERT_EQ(shown_width, bitmap.Width());
  ASSERT_EQ(shown_height, bitmap.Height());
  int wrong = 0;
  for (size_t at = 0; at < shown; ++at) {
    TColor expected = 0;
    for (int channel = 0; channel < 3; ++channel) {
      expected |= static_cast<TColor>((sums[at * 3 + size_t(channel)] + counts[at] / 2) / counts[at]) << (8 * channel);
    }
    const int x = static_cast<int>(at % size_t(shown_width));
    const int y = static_cast<int>(at / size_t(shown_width));
    if (bitmap.Pixel(x, y) != expected && ++wrong <= 3) {
      ADD_FAILURE() << "(" << x << ", " << y << "): " << std::hex << bitmap.Pixel(x, y) << " instead of " << expected;
    }
  }
  EXPECT_EQ(0, wrong);
}

}  // namespace test
