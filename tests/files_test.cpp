// The platform's helpers: names, arguments, error texts, the failure report
// and files that replace their target only when complete.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/forms.h"
#include "platform/sysutils.h"
#include "platform/winapi/winapi.h"
#include "test_support.h"

namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A name without a dot gains the extension, one ending in a dot does not get a second dot, and an
// empty path yields the bare extension.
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

// A path ending in a slash has an empty name: "/opt/" gives "" rather than "opt".
TEST(FileNames, ExtractFileDirAndName) {
  EXPECT_EQ("/opt/kvd", ExtractFileDir("/opt/kvd/KVD"));
  EXPECT_EQ("/", ExtractFileDir("/KVD"));
  EXPECT_EQ("", ExtractFileDir("KVD"));
  EXPECT_EQ("a", ExtractFileDir("a/b"));
  EXPECT_EQ("KVD", ExtractFileName("/opt/kvd/KVD"));
  EXPECT_EQ("KVD", ExtractFileName("KVD"));
  EXPECT_EQ("", ExtractFileName("/opt/"));
}

// The empty path must give false as well, not be taken for the current folder.
TEST(FileNames, FileExistsOnlyForFiles) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  EXPECT_TRUE(FileExists(dir / "f"));
  EXPECT_FALSE(FileExists(dir.path()));
  EXPECT_FALSE(FileExists(dir / "none"));
  EXPECT_FALSE(FileExists(""));
}

// Quotes switch a mode in which blanks do not separate, and are themselves dropped: x"y z"w
// becomes the one argument "xy zw". Control bytes separate like blanks, as the \x01 row shows; its
// literal is split in two because the compiler would otherwise read the following c as a third hex
// digit.
TEST(CommandLine, SplitsLikeWindows) {
  using V = std::vector<std::string>;
  const struct {
    const char* line;
    V expected;
  } cases[] = {
      {"KVD.exe", V{"KVD.exe"}},
      {"\"C:\\Program Files\\KVD\\KVD.exe\" \"C:\\pics\\my face.bmp\" /br",
       V{"C:\\Program Files\\KVD\\KVD.exe", "C:\\pics\\my face.bmp", "/br"}},
      {"a  \t b\x01" "c", V{"a", "b", "c"}},
      {"a \"\" b", V{"a", "b"}},            // an empty quoted argument vanishes
      {"a \"\"\"\"b c", V{"a", "b", "c"}},  // pairs of quotes at the start are skipped
      {"a b\"\"c", V{"a", "bc"}},           // inside an argument they are dropped
      {"a x\"y z\"w", V{"a", "xy zw"}},
      {"a \"unterminated b", V{"a", "unterminated b"}},
      {"a \\\"b\\\"", V{"a", "\\b\\"}},     // no escape character
      {"", V{}},
      {"   ", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, SplitCommandLine(c.line)) << c.line;
}

// The first entry is the program itself and is not counted, so three entries give a count of 2 and
// valid indexes run from 0 to 2.
TEST(CommandLine, ParamStrBeyondTheLastIsEmpty) {
  SetParams({"KVD", "a.bmp", "/br"});
  EXPECT_EQ(2, ParamCount());
  EXPECT_EQ("a.bmp", ParamStr(1));
  EXPECT_EQ("/br", ParamStr(2));
  EXPECT_EQ("", ParamStr(3));
  EXPECT_EQ("", ParamStr(-1));
  // The parameters outlive the test that sets them, so they are emptied again here.
  SetParams({});
}

// Codes without a text of their own fall back to "I/O error" and the number, as 32 for a sharing
// violation does; success is no exception and reads "I/O error 0".
TEST(Failures, InOutErrorMessages) {
  const std::pair<int, const char*> cases[] = {
      {ERROR_FILE_NOT_FOUND, "File not found"},
      {ERROR_PATH_NOT_FOUND, "Invalid filename"},
      {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
      {ERROR_ACCESS_DENIED, "File access denied"},
      {kErrorReadBeyondEnd, "Read beyond end of file"},
      {kErrorDiskFull, "Disk full"},
      {kErrorInvalidNumericInput, "Invalid numeric input"},
      {ERROR_SHARING_VIOLATION, "I/O error 32"},
      {ERROR_SUCCESS, "I/O error 0"}};
  // The free function and the exception must agree on the text, so both are asked for every code.
  for (auto [code, message] : cases) {
    EXPECT_EQ(message, InOutErrorMessage(code));
    EXPECT_EQ(message, EInOutError(code).Message());
  }
}

// The address varies between runs, so the report is checked in three pieces: the fixed opening,
// the form of the address, and the rest.
TEST(Failures, ReportText) {
  std::string text = FailureReportText(EInOutError(ERROR_ACCESS_DENIED), "KVD");
  ASSERT_EQ(0u, text.find("Exception EInOutError in module KVD at "));
  // The opening text is 39 characters long and the address takes 8 hexadecimal digits, so what
  // follows it starts at 47.
  std::string address = text.substr(39, 8);
  EXPECT_EQ(std::string::npos, address.find_first_not_of("0123456789ABCDEF")) << address;
  EXPECT_EQ(".\r\nFile access denied.\r\n", text.substr(47));
  // A message that ends in a full stop gets no second one.
  std::string ends = FailureReportText(ERegistryException("Done."), "setup");
  // Skipping past the first line break drops the line with the address and leaves just the
  // message.
  EXPECT_EQ("Done.\r\n", ends.substr(ends.find("\r\n") + 2));
}

// Expected texts spell an escaped byte with a doubled backslash, while a single backslash is the
// raw byte that must pass unchanged. The NUL row gives its length explicitly, since a string built
// from a plain literal would end at the NUL.
TEST(FileNames, ControlBytesAreEscapedForTheTerminal) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "face.bmp", "face.bmp"},
      {"escape sequence", "a\x1b]0;owned\x07.bmp", "a\\x1B]0;owned\\x07.bmp"},
      {"line breaks, tab, DEL", "a\r\n\tb\x7f", "a\\x0D\\x0A\\x09b\\x7F"},
      {"a NUL byte", std::string("a\0b", 3), "a\\x00b"},
      {"valid UTF-8 stays", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80",
       "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C1 control in UTF-8 (U+009B)", "a\xc2\x9b" "2J", "a\\xC2\\x9B" "2J"},
      {"raw C1 byte", "a\x9b" "2J", "a\\x9B" "2J"},
      {"other invalid bytes stay", "a\xff\xe9" "b", "a\xff\xe9" "b"},
      {"a truncated sequence", "a\xe2\x82", "a\xe2\\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, EscapeControlBytes(c.text)) << c.name;
  }
}

TEST(OutputFile, IsInvisibleUntilCommitted) {
  // The temporary file has no name at all, or (where the file system cannot
  // do that, forced here) a hidden one beside the target.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
    // The variable must be set before Create is called, since the temporary file is already there,
    // named or not, when Create returns.
    if (named) ::setenv("KVD_TEST_NAMED_TEMPORARY", "1", 1);
    TempDir dir;
    std::string target = dir / "t.bin";
    {
      // This block ends without Commit, so the destructor has to discard the data and, in the
      // named case, remove the hidden file.
      TOutputFile out;
      ASSERT_EQ(0, out.Create(target));
      ASSERT_TRUE(out.Write("abc", 3));
      EXPECT_FALSE(test::Exists(target));
      EXPECT_EQ(named ? 1u : 0u, test::ListDir(dir.path()).size());
    }
    EXPECT_TRUE(test::ListDir(dir.path()).empty()) << "an abandoned file leaves nothing";

    // The commit runs once over an existing target and once with none, because putting a file in
    // place of another and creating a new name can fail in different ways.
    for (bool earlier : {true, false}) {
      if (earlier) WriteFile(target, "old");
      TOutputFile out;
      ASSERT_EQ(0, out.Create(target));
      std::string big(3 << 20, 'x');  // more than the buffer holds
      ASSERT_TRUE(out.Write(big.data(), big.size()));
      // Even after more data than the buffer holds has been written out, a reader still finds the
      // old content, or no file at all.
      EXPECT_EQ(earlier ? "old" : "", test::Exists(target) ? ReadFile(target) : "");
      ASSERT_EQ(0, out.Commit());
      EXPECT_EQ(big, ReadFile(target));
      // The listing is taken while the object is still alive, so Commit itself must have used up
      // the temporary name rather than leaving that to the destructor.
      EXPECT_EQ(std::vector<std::string>{"t.bin"}, test::ListDir(dir.path()));
      ::unlink(target.c_str());
    }
    ::unsetenv("KVD_TEST_NAMED_TEMPORARY");
  }
}

// On Linux, replacing a file needs write permission on its folder, not on the file. Without a
// check of its own, Create would accept a read-only target and Commit would overwrite it.
TEST(OutputFile, RefusesReadOnlyTargetsAndFolders) {
  TempDir dir;
  WriteFile(dir / "ro", "keep");
  ::chmod((dir / "ro").c_str(), 0444);
  TOutputFile out;
  EXPECT_EQ(ERROR_ACCESS_DENIED, out.Create(dir / "ro"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, out.Create(dir.path()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, out.Create(dir / "missing/x"));
  EXPECT_EQ("keep", ReadFile(dir / "ro"));
  EXPECT_EQ(std::vector<std::string>{"ro"}, test::ListDir(dir.path()));
}

// The number stored at byte offset 4k is k itself, so a value read after a seek tells which
// position was really reached.
TEST(InputFile, ReadsAcrossBufferRefillsAndSeeks) {
  TempDir dir;
  std::string data;
  // This makes 786439 numbers, or 3145756 bytes: 28 more than 3 MiB, so the end does not fall on a
  // round boundary.
  for (int i = 0; i < (3 << 20) / 4 + 7; ++i) data.append(reinterpret_cast<const char*>(&i), 4);
  WriteFile(dir / "in", data);
  TInputFile in;
  ASSERT_EQ(0, in.Open(dir / "in"));
  EXPECT_EQ(data.size(), in.Size());
  std::string got(data.size(), '\0');
  size_t done = 0;
  // The step grows as 5, 16, 49, 148 and wraps near a million, so reads of many sizes straddle the
  // refills. A short read is accepted, since the position advances by what was returned.
  for (size_t step = 5; done < data.size(); step = step * 3 % 1000003 + 1) {
    done += in.Read(got.data() + done, std::min(step, data.size() - done));
  }
  EXPECT_EQ(data, got);
  char c;
  EXPECT_EQ(0u, in.Read(&c, 1));
  // Seeking back from the end must discard what is buffered; offset 4 holds the second number, 1.
  in.Seek(4);
  int value = 0;
  ASSERT_EQ(4u, in.Read(&value, 4));
  EXPECT_EQ(1, value);
  in.Seek(data.size() - 4);
  ASSERT_EQ(4u, in.Read(&value, 4));
  EXPECT_EQ((3 << 20) / 4 + 6, value);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, in.Open(dir / "none"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, in.Open(dir.path()));
}

// The rows share one reader and depend on their order: the last two arguments of a read name the
// block wanted next, and the following row either asks for that block or for a different one.
TEST(ReadAhead, GivesTheBlocksAskedForWhateverWasReadAhead) {
  TempDir dir;
  std::string data;
  // The low byte of i * 7 alone repeats every 256 bytes; the i / 251 term shifts the pattern, so
  // that data from a wrong block does not look right.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7 + i / 251));
  WriteFile(dir / "in", data);
  TInputFile in;
  ASSERT_EQ(0, in.Open(dir / "in"));
  TReadAhead ahead(in, 4096);
  // Row two asks for 90904, which row one named; row four asks for 50000 although row three named
  // 20000. A size of 0 names nothing. Of 100000 bytes, 1000 remain at 99000, and a request for
  // 10000 is cut to the block size of 4096.
  const struct {
    const char* name;
    uint64_t offset;
    size_t n;
    uint64_t next_offset;
    size_t next_n;
    size_t expected;
  } reads[] = {
      {"from the end, naming the block before", 95000, 4096, 90904, 4096, 4096},
      {"the block read ahead", 90904, 4096, 0, 0, 4096},
      {"nothing named: read now", 10, 100, 20000, 4096, 100},
      {"another than the one named", 50000, 4096, 99000, 4096, 4096},
      {"the end of the file", 99000, 4096, 103096, 4096, 1000},
      {"past the end", 103096, 4096, 0, 0, 0},
      {"more than a block", 0, 10000, 0, 0, 4096},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    const unsigned char* got = nullptr;
    // Starting from -1 proves that a successful read sets the error to 0 itself.
    int error = -1;
    ASSERT_EQ(r.expected, ahead.Read(r.offset, r.n, got, error, r.next_offset, r.next_n));
    EXPECT_EQ(0, error);
    // The offset is clamped because substr throws beyond the end; for 103096 it becomes 100000,
    // and an empty string is compared.
    EXPECT_EQ(data.substr(std::min(static_cast<size_t>(r.offset), data.size()), r.expected),
              std::string(reinterpret_cast<const char*>(got), r.expected));
  }
}

// Blocks run on several workers at once, but their InOrder steps must come out as 0, 1, 2 and so
// on. A count of 0 must return without calling the function.
TEST(BlockWork, EveryBlockOnceWithItsStepsInOrder) {
  for (uint64_t count : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{1000}}) {
    SCOPED_TRACE(count);
    TBlockWork work;
    std::vector<int> runs(count);
    std::vector<uint64_t> steps;
    std::mutex mutex;
    work.Run(count, [&](int worker, uint64_t block) {
      EXPECT_TRUE(worker >= 0 && worker < TBlockWork::Workers());
      {
        // The counters are shared between the workers; a block handed out twice has to show up as
        // a count of 2, not get lost in a race.
        std::lock_guard<std::mutex> lock(mutex);
        ++runs[block];
      }
      // Odd blocks take longer, so that later blocks wait for their turn.
      if (block % 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
      // No lock is taken for steps: InOrder must run one step at a time, and this test relies on
      // that.
      work.InOrder(block, [&] { steps.push_back(block); });
    });
    EXPECT_EQ(std::vector<int>(count, 1), runs);
    std::vector<uint64_t> in_order(count);
    for (uint64_t i = 0; i < count; ++i) in_order[i] = i;
    EXPECT_EQ(in_order, steps);
  }
}

// The failure of the lowest block that fails is raised; no block after it
// takes its step, and the work stops.
TEST(BlockWork, AFailureStopsTheBlocksAfterIt) {
  // Blocks 3 and 7 both fail, and 7 may well throw first on another worker; the failure of 3 must
  // still be the one raised.
  TBlockWork work;
  std::vector<uint64_t> steps;
  std::atomic<uint64_t> started{0};
  try {
    work.Run(100000, [&](int, uint64_t block) {
      ++started;
      if (block == 3 || block == 7) throw EReadError(Format("block %d", static_cast<int>(block)));
      work.InOrder(block, [&] { steps.push_back(block); });
    });
    ADD_FAILURE() << "no failure raised";
  } catch (const EReadError& e) {
    EXPECT_EQ("block 3", e.Message());
  }
  // Blocks 0 to 2 still take their steps, even when block 3 throws before their turn has come.
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2}), steps);
  // Blocks already under way cannot be called back, so the bound is loose: far below 100000, but
  // not an exact number.
  EXPECT_LT(started.load(), 1000u);
}

}  // namespace
