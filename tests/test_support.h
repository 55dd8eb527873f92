// The test-support library, shared by every suite: temporary folders,
// running the built programs as a user would (with or without a terminal),
// file contents, pictures to feed them, and their failure report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "converter/kvd_unit.h"
#include "platform/graphics.h"

namespace test {

// A fresh folder under the system's temporary folder, removed (with all it
// holds, whatever its permissions) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int exit_code = -1;  // the exit code, or -1 when the program was killed
  std::string output;  // standard output (and, with a terminal, all it showed)
  std::string error;   // standard error
};

struct RunOptions {
  std::string cwd;                        // empty: the test's own
  std::vector<std::string> env;           // "NAME=value" added or replaced
  std::vector<std::string> prepend_path;  // folders put before $PATH
  // Run waits for the processes the program left running too (a viewer it
  // started), up to a minute: the test process becomes their subreaper.
  // Only where no other thread of the test starts programs meanwhile.
  bool wait_for_descendants = false;
};

// A program to start, with the environment, folder and PATH of `options`,
// made ready before the fork: in the child, Exec makes only async-signal-safe
// calls, as a child of a process with several threads must. The child keeps
// its standard streams alone; everything the test support opens is
// close-on-exec as well.
class Command {
 public:
  Command(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  // In the child: starts the program in place of the child (exit code 126
  // when the folder cannot be entered, 127 when the program cannot start).
  [[noreturn]] void Exec() const;

 private:
  std::string program_;
  std::string cwd_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Command(...).Exec() in one: only in the child of a process with a single
// thread (it allocates).
[[noreturn]] void ExecProgram(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& options);

// Runs a program without a terminal (in a session of its own, standard input
// empty) and waits for it.
RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// Runs a program on a pseudo-terminal. Each time the program shows
// `prompt`, the next of `answers` is typed (a string; "\x04" is end of
// input). Everything the terminal showed ends up in output; standard error
// is kept apart.
RunResult RunWithTerminal(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& answers, const std::string& prompt = "[YES/no] ",
                          const RunOptions& options = {});

// How many times `needle` occurs in `haystack`.
int CountOf(const std::string& haystack, const std::string& needle);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& path);
// Copies a file, keeping its permission bits.
void CopyFile(const std::string& from, const std::string& to);
// Writes an executable shell script.
void WriteScript(const std::string& path, const std::string& body);
// What lies under a folder, by path below it: "folder", "link:<target>",
// "file:<bytes>" or, for a file its owner may run, "file+x:<bytes>". Empty
// when there is no folder.
std::map<std::string, std::string> Snapshot(const std::string& folder);

// ------------------------------------------------------------------ pictures

using ColorAt = std::function<TColor(int x, int y)>;

// A picture of the given size whose pixel (x, y) is color(x, y), saved as a
// BMP file or written as a KVD file.
void MakeBmp(const std::string& path, int width, int height, const ColorAt& color);
void MakeKvd(const std::string& path, int width, int height, const ColorAt& color);

// The bytes of a KVD file written record by record, as they are, whether
// they make a valid file or not.
std::string Records(std::initializer_list<TKvdRecord> records);

// Colours that change along both sides, a few neighbours alike.
TColor Gradient(int x, int y);

// Colours from a fixed generator: no two neighbours alike (almost), so the
// KVD file holds a record for nearly every pixel (12 bytes a pixel).
TColor Noise(int x, int y);

// A colour as the failures show it: "0x00BBGGRR".
std::string ColorText(TColor color);

// The bitmap is width x height and holds `expected` (top row first), or
// the first pixel that differs.
::testing::AssertionResult SamePixels(const TBitmap& bitmap, int width, int height,
                                      const std::vector<TColor>& expected);
// The two bitmaps are of one size and hold the same pixels.
::testing::AssertionResult SamePixels(const TBitmap& expected, const TBitmap& actual);

// The two BMP files hold the same pixels.
void ExpectSamePicture(const std::string& bmp_a, const std::string& bmp_b);

// ------------------------------------------------------------ failure report

// Checks that a program ended with exit code 1 after the failure report on
// standard error ("Exception <kind> in module <module> at <address>.");
// returns the failure's message, with its full stop.
std::string ExpectFailure(const RunResult& result, const std::string& kind, const std::string& module = "KVD");

// ------------------------------------------------------------ registry store

// The hives of the registry store, each a file "<name>.reg".
inline constexpr const char* kHives[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

// A registry value to write and read back: its name, type and data.
struct RegistryValue {
  const char* name;
  uint32_t type;
  std::string data;
};

// The 256 byte values in order: binary data that holds every byte.
std::string EveryByte();

}  // namespace test
