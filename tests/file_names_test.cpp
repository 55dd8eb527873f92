// File names: composing and taking apart paths, whether a file is there,
// and names escaped for the terminal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_names.h"
#include "platform/posix/utf8.h"
#include "test_support.h"

namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Only a dot after the last slash starts an extension, so "pics/a.b/face" gains ".kvd" and keeps
// its folder's dot. With several dots the last one counts; a leading dot counts too, which turns
// ".hidden" into ".kvd".
TEST(FileNames, ChangeFileExt) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"face.bmp", "face.kvd"},
      {"face.tar.bmp", "face.tar.kvd"},
      {"face", "face.kvd"},
      {"pics/a.b/face", "pics/a.b/face.kvd"},
      {"/pics/a.b/face.bmp", "/pics/a.b/face.kvd"},
      {".hidden", ".kvd"},
      {"dir.d/", "dir.d/.kvd"},
      {"face.", "face.kvd"},
      {"c:face", "c:face.kvd"},  // ":" is an ordinary character on Linux
      {"", ".kvd"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, ChangeFileExt(c.path, ".kvd")) << c.path;
}

// The folder comes back without its trailing slash, except for the root, where dropping it would
// leave "", the result for a path with no folder.
TEST(FileNames, ExtractFileDirAndName) {
  EXPECT_EQ("/opt/kvd", ExtractFileDir("/opt/kvd/KVD"));
  EXPECT_EQ("/", ExtractFileDir("/KVD"));
  EXPECT_EQ("", ExtractFileDir("KVD"));
  EXPECT_EQ("a", ExtractFileDir("a/b"));
  EXPECT_EQ("KVD", ExtractFileName("/opt/kvd/KVD"));
  EXPECT_EQ("KVD", ExtractFileName("KVD"));
  EXPECT_EQ("", ExtractFileName("/opt/"));
}

TEST(FileNames, FileExistsOnlyForFiles) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  EXPECT_TRUE(FileExists(dir / "f"));
  // The folder does exist, so the kind of entry is checked, not mere presence.
  EXPECT_FALSE(FileExists(dir.path()));
  EXPECT_FALSE(FileExists(dir / "none"));
  EXPECT_FALSE(FileExists(""));
}

// A byte is judged by its place in a sequence: 0x82 stays inside the complete E2 82 AC but is
// escaped in the cut-off E2 82. U+009B is valid UTF-8, yet both its bytes are escaped because it
// is a control character.
TEST(FileNames, ControlBytesAreEscapedForTheTerminal) {
  const struct {
    const char* name;
    // A std::string, since a const char* would end at the NUL in the "a\0b" case.
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "face.bmp", "face.bmp"},
      {"escape sequence", "a\x1b]0;owned\x07.bmp", "a\\x1B]0;owned\\x07.bmp"},
      {"line breaks, tab, DEL", "a\r\n\tb\x7f", "a\\x0D\\x0A\\x09b\\x7F"},
      {"a NUL byte", std::string("a\0b", 3), "a\\x00b"},
      {"valid UTF-8 stays",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x98\x80",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C1 control in UTF-8 (U+009B)",
       "a\xc2\x9b"
       "2J",
       "a\\xC2\\x9B"
       "2J"},
      {"raw C1 byte",
       "a\x9b"
       "2J",
       "a\\x9B"
       "2J"},
      {"other invalid bytes stay",
       "a\xff\xe9"
       "b",
       "a\xff\xe9"
       "b"},
      {"a truncated sequence", "a\xe2\x82", "a\xe2\\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, EscapeControlBytes(c.text)) << c.name;
  }
}

}  // namespace
