// Faults around the built converter: a disk that fills up, the program
// killed half-way through its work, and pictures at and beyond the size
// limits. Each case shows that nothing the user had is lost and that the
// program ends in a clear way, within bounds of time and memory that the
// child runs under (so that a runaway ends in a failed test, not a hung
// machine).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/kvd_unit.h"
#include "fault_support.h"
#include "platform/graphics.h"
#include "test_support.h"

namespace {

using test::ExpectFailure;
using test::MakeBmp;
using test::MakeKvd;
using test::Noise;
using test::ReadFile;
using test::Records;
using test::TempDir;
using test::WriteFile;

const std::string kConverter = std::string(KVD_BIN_DIR) + "/KVD";

// The programs are built with the same flags as this test. Under
// AddressSanitizer a limit on address space cannot be used (the sanitizer
// reserves terabytes of it up front); its own limit on resident memory
// stands in.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// ----------------------------------------------------------------- limits

struct Limits {
  int cpu_seconds = 60;
  int memory_mib = 0;     // 0: no limit
  long file_blocks = -1;  // largest file in 512-byte blocks; -1: no limit
};

// A script that runs its arguments under the limits, and the environment
// to start it with.
struct LimitedRun {
  std::string wrapper;
  test::RunOptions options;
};

LimitedRun UnderLimits(const TempDir& dir, const Limits& limits) {
  std::string body = "ulimit -t " + std::to_string(limits.cpu_seconds) + "\n";
  if (limits.file_blocks >= 0) body += "ulimit -f " + std::to_string(limits.file_blocks) + "\n";
  LimitedRun run;
  if (limits.memory_mib > 0) {
    if (kAddressSanitizer) {
      const char* asan = std::getenv("ASAN_OPTIONS");
      std::string options = asan && *asan ? std::string(asan) + ":" : "";
      run.options.env.push_back("ASAN_OPTIONS=" + options + "hard_rss_limit_mb=" + std::to_string(limits.memory_mib));
    } else {
      body += "ulimit -v " + std::to_string(limits.memory_mib * 1024) + "\n";
    }
  }
  body += "exec \"$@\"\n";
  // In a folder of its own, apart from the files the test looks at.
  ::mkdir((dir / "limits").c_str(), 0755);
  run.wrapper = dir / "limits/limited.sh";
  test::WriteScript(run.wrapper, body);
  return run;
}

// ------------------------------------------------------------- pictures

void PutU16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void PutU32(std::string& s, size_t at, uint32_t v) {
  PutU16(s, at, v);
  PutU16(s, at + 2, v >> 16);
}

// A BMP with a 40-byte header, a two-colour palette for 8-bit pictures, and
// the given pixel data.
std::string BmpFile(int32_t width, int32_t height, int bits, uint32_t compression, const std::string& data) {
  const bool palette = bits <= 8;
  std::string file(14 + 40 + (palette ? 8 : 0), '\0');
  file[0] = 'B';
  file[1] = 'M';
  PutU32(file, 10, static_cast<uint32_t>(file.size()));
  PutU32(file, 14, 40);
  PutU32(file, 18, static_cast<uint32_t>(width));
  PutU32(file, 22, static_cast<uint32_t>(height));
  PutU16(file, 26, 1);
  PutU16(file, 28, static_cast<uint32_t>(bits));
  PutU32(file, 30, compression);
  if (palette) {
    PutU32(file, 46, 2);
    PutU32(file, 54, 0x00336699);  // stored blue, green, red: COLORREF 0x00996633
    PutU32(file, 58, 0x00FFFFFF);
  }
  PutU32(file, 2, static_cast<uint32_t>(file.size() + data.size()));
  return file + data;
}

// ------------------------------------------------------------- reports

// Files in a folder other than the ones expected, and temporary files
// (".<target>.XXXXXX") counted apart.
struct Leftovers {
  std::vector<std::string> unexpected;
  std::vector<std::string> temporary;
};

Leftovers LeftoversIn(const std::string& folder, const std::vector<std::string>& expected,
                      const std::string& target_name) {
  Leftovers left;
  const std::string temp_prefix = "." + target_name + ".";
  for (const std::string& name : test::ListDir(folder)) {
    if (std::find(expected.begin(), expected.end(), name) != expected.end()) continue;
    if (name.size() == temp_prefix.size() + 6 && name.compare(0, temp_prefix.size(), temp_prefix) == 0) {
      left.temporary.push_back(name);
    } else {
      left.unexpected.push_back(name);
    }
  }
  return left;
}

// The three ways the converter writes a file, each set up in a folder of
// its own: the source, the target, and how the program is started.
enum class Mode { kToKvd, kToBmp, kOpen };

struct Job {
  std::string source;
  std::string target;
  std::string program;
  std::vector<std::string> args;
  test::RunOptions options;
  std::string shell_log;           // what the stand-in for xdg-open records (open mode)
  std::vector<std::string> files;  // the names the target's folder may hold
  // The open mode: the user's picture folder, in a new folder of which the
  // target is written (job.target is then a placeholder named as it).
  std::string pictures;
};

// The target as written: in the open mode, the one picture in the picture
// folder, if there is one.
std::string TargetOf(const Job& job) {
  if (job.pictures.empty() || !test::Exists(job.pictures)) return job.target;
  for (const std::string& folder : test::ListDir(job.pictures)) {
    for (const std::string& name : test::ListDir(job.pictures + "/" + folder)) {
      return job.pictures + "/" + folder + "/" + name;
    }
  }
  return job.target;
}

// Removes the target (in the open mode, with its folder).
void RemoveTarget(const Job& job) {
  if (job.pictures.empty()) {
    ::unlink(job.target.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(job.pictures, ec);
  }
}

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kToKvd:
      return "/br";
    case Mode::kToBmp:
      return "/rb";
    default:
      return "open";
  }
}

// Sets up `mode` in `dir`: the picture as source (BMP for /br, KVD else).
Job SetUpJob(const TempDir& dir, Mode mode, int width, int height) {
  Job job;
  if (mode == Mode::kToKvd) {
    job.source = dir / "noise.bmp";
    job.target = dir / "noise.kvd";
    MakeBmp(job.source, width, height, Noise);
    job.program = kConverter;
    job.args = {job.source, "/br"};
    job.files = {"limits", "noise.bmp", "noise.kvd"};
  } else if (mode == Mode::kToBmp) {
    job.source = dir / "noise.kvd";
    job.target = dir / "noise.bmp";
    MakeKvd(job.source, width, height, Noise);
    job.program = kConverter;
    job.args = {job.source, "/rb"};
    job.files = {"limits", "noise.bmp", "noise.kvd"};
  } else {
    // The converter in a folder of its own, beside a stand-in for xdg-open.
    ::mkdir((dir / "app").c_str(), 0755);
    ::mkdir((dir / "stub").c_str(), 0755);
    test::CopyFile(kConverter, dir / "app/KVD");
    job.shell_log = dir / "opened.log";
    test::WriteScript(dir / "stub/xdg-open", "echo \"$*\" >> \"" + job.shell_log + "\"\n");
    job.options.prepend_path = {dir / "stub"};
    job.options.env = {"XDG_CACHE_HOME=" + dir / "cache"};
    job.source = dir / "noise.kvd";
    MakeKvd(job.source, width, height, Noise);
    job.pictures = dir / "cache/kvd";
    job.target = job.pictures + "/new/noise.bmp";
    job.program = dir / "app/KVD";
    job.args = {job.source};
    job.files = {"noise.bmp"};
  }
  return job;
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Runs the job under the limits; with an earlier target, on a terminal
// where the question is answered Yes (the open mode asks nothing).
test::RunResult RunJob(const TempDir& dir, const Job& job, const Limits& limits, bool target_exists) {
  LimitedRun limited = UnderLimits(dir, limits);
  test::RunOptions options = job.options;
  options.env.insert(options.env.end(), limited.options.env.begin(), limited.options.env.end());
  std::vector<std::string> args = {job.program};
  args.insert(args.end(), job.args.begin(), job.args.end());
  if (target_exists && FolderOf(job.target) == FolderOf(job.source)) {
    return test::RunWithTerminal(limited.wrapper, args, {"y\n"}, "[YES/no] ", options);
  }
  return test::Run(limited.wrapper, args, options);
}

// ============================================================ a full disk

// A file-size limit stands in for a disk that fills up: the write that
// crosses it fails, as it does on a full disk. The limits let the failure
// come at the first write, part way, and at the last bytes of the file.
TEST(FullDisk, FailsClearlyAndKeepsTheEarlierTarget) {
  for (Mode mode : {Mode::kToKvd, Mode::kToBmp, Mode::kOpen}) {
    // The complete target's size, from a run without limits.
    uint64_t full_size = 0;
    {
      TempDir dir;
      Job job = SetUpJob(dir, mode, 300, 200);
      test::RunResult result = RunJob(dir, job, Limits{}, false);
      ASSERT_EQ(0, result.exit_code) << result.error;
      full_size = ReadFile(TargetOf(job)).size();
    }
    const long last_block = static_cast<long>((full_size - 1) / 512);
    for (long blocks : {0L, 64L, last_block}) {
      for (bool target_exists : {false, true}) {
        // The open mode writes a new picture each time: no earlier one.
        if (mode == Mode::kOpen && target_exists) continue;
        SCOPED_TRACE(std::string(ModeName(mode)) + ", file size limit " + std::to_string(blocks * 512) +
                     (target_exists ? ", earlier target" : ", no target"));
        TempDir dir;
        Job job = SetUpJob(dir, mode, 300, 200);
        if (target_exists) WriteFile(job.target, "earlier");
        const std::string source_before = ReadFile(job.source);

        Limits limits;
        limits.file_blocks = blocks;
        test::RunResult result = RunJob(dir, job, limits, target_exists);
        if (mode == Mode::kToKvd) {
          EXPECT_EQ("Disk full.", ExpectFailure(result, "EInOutError"));
        } else {
          EXPECT_EQ("Stream write error.", ExpectFailure(result, "EWriteError"));
        }
        if (target_exists) {
          EXPECT_EQ("earlier", ReadFile(job.target));
        } else {
          EXPECT_FALSE(test::Exists(job.target));
        }
        EXPECT_EQ(source_before, ReadFile(job.source));
        if (mode == Mode::kOpen) {
          EXPECT_EQ(std::vector<std::string>{}, test::ListDir(job.pictures)) << "a picture or its folder was left";
          EXPECT_FALSE(test::Exists(job.shell_log)) << "the shell was asked to open";
        } else {
          Leftovers left = LeftoversIn(FolderOf(job.target), job.files, NameOf(job.target));
          EXPECT_EQ(std::vector<std::string>{}, left.unexpected);
          EXPECT_EQ(std::vector<std::string>{}, left.temporary) << "a partial file was left";
        }
      }
    }
  }
}

// ============================================================ killed

// The size of the temporary file that the program `pid` writes for
// `target`: a named one beside it (".<target>.XXXXXX"), or an unnamed one
// in its folder, which only the program's open files show ("<folder>/#<n>
// (deleted)").
std::optional<uint64_t> TemporarySize(pid_t pid, const Job& job) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  // In the open mode the target's folder is made by the run: any folder in
  // the picture folder.
  const std::string folder = job.pictures.empty() ? FolderOf(job.target) : job.pictures;
  for (const std::string& fd : test::ListDir(fds)) {
    char link[PATH_MAX];
    ssize_t n = ::readlink((fds + "/" + fd).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    std::string opened(link, static_cast<size_t>(n));
    const std::string name = NameOf(opened);
    const std::string in = FolderOf(opened);
    const bool in_folder = job.pictures.empty() ? in == folder : FolderOf(in) == folder;
    if (!in_folder ||
        !(name[0] == '#' || name.compare(0, NameOf(job.target).size() + 2, "." + NameOf(job.target) + ".") == 0)) {
      continue;
    }
    struct stat st;
    if (::stat((fds + "/" + fd).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  }
  return std::nullopt;
}

// Runs `job` and ends it with `sig` once its temporary file holds `fraction`
// of the complete target (1.0: when all is written, while it is put in
// place). The target is then the earlier file or the complete new one.
// Returns whether the signal came while the program was still writing;
// `ended_by` is the signal that ended the program, 0 when it ended first.
bool SignalWhileWriting(const Job& job, const std::string& complete, double fraction, bool target_exists, int sig,
                        int& ended_by) {
  if (target_exists) WriteFile(job.target, "earlier");
  const auto threshold = static_cast<uint64_t>(fraction * static_cast<double>(complete.size()));
  test::Child child(job.program, job.args, job.options);
  if (target_exists && FolderOf(job.target) == FolderOf(job.source)) {
    EXPECT_TRUE(child.Answer("[YES/no] ", "y\n"));
  }
  bool signalled = false;
  ended_by = 0;
  while (child.running()) {
    std::optional<uint64_t> size = TemporarySize(child.pid(), job);
    if (size && *size >= threshold) {
      if (fraction >= 1.0) ::usleep(2000);  // into the flush and rename
      ended_by = child.Kill(sig);
      signalled = true;
      break;
    }
    ::usleep(500);
  }
  if (!signalled) {
    EXPECT_EQ(0, child.Wait());
  }

  const std::string target = TargetOf(job);
  if (test::Exists(target)) {
    const std::string now = ReadFile(target);
    if (!(target_exists && now == "earlier")) {
      EXPECT_TRUE(now == complete) << "the target is neither the earlier file nor the complete new one (" << now.size()
                                   << " bytes of " << complete.size() << ")";
    }
  } else {
    EXPECT_FALSE(target_exists) << "the earlier target is gone";
  }
  return signalled && ended_by == sig;
}

// The complete target of `job`, from a run without limits; the target is
// then removed again.
std::string CompleteTarget(const TempDir& dir, const Job& job) {
  test::RunResult result = RunJob(dir, job, Limits{}, false);
  EXPECT_EQ(0, result.exit_code) << result.error;
  std::string complete = ReadFile(TargetOf(job));
  RemoveTarget(job);
  if (!job.shell_log.empty()) ::unlink(job.shell_log.c_str());
  return complete;
}

// The converter is killed while it writes a large target: once its
// temporary file appears, at a quarter, half and three quarters of the
// target's size, and when all of it is written (while it is being put in
// place). The temporary file has no name while it is written, so nothing of
// it is left; only a kill between naming it and the rename over an earlier
// target can leave that name.
TEST(Killed, TheTargetIsTheEarlierFileOrTheCompleteNewOne) {
  constexpr int kSide = 3000;
  for (Mode mode : {Mode::kToKvd, Mode::kToBmp, Mode::kOpen}) {
    TempDir dir;
    Job job = SetUpJob(dir, mode, kSide, kSide);
    const std::string complete = CompleteTarget(dir, job);
    ASSERT_GT(complete.size(), 20u << 20);

    // On a busy machine the program may now and then finish before the test
    // sees it at a given point; most kills must land while it writes.
    int killed_while_writing = 0;
    for (double fraction : {0.0, 0.25, 0.5, 0.75, 1.0}) {
      for (bool target_exists : {true, false}) {
        if (mode == Mode::kOpen && target_exists) continue;  // always a new picture
        SCOPED_TRACE(std::string(ModeName(mode)) + ", killed at " + std::to_string(fraction) +
                     (target_exists ? " with an earlier target" : " without one"));
        int ended_by = 0;
        if (SignalWhileWriting(job, complete, fraction, target_exists, SIGKILL, ended_by) && fraction < 1.0) {
          ++killed_while_writing;
        }
        if (mode == Mode::kOpen) {
          // The run's folder, with the complete picture or nothing in it.
          const std::vector<std::string> folders = test::ListDir(job.pictures);
          EXPECT_LE(folders.size(), 1u);
          for (const std::string& folder : folders) {
            const std::vector<std::string> names = test::ListDir(job.pictures + "/" + folder);
            EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"noise.bmp"}) << names.size();
          }
          RemoveTarget(job);
          continue;
        }
        Leftovers left = LeftoversIn(FolderOf(TargetOf(job)), job.files, NameOf(job.target));
        EXPECT_EQ(std::vector<std::string>{}, left.unexpected);
        if (fraction < 1.0) {
          EXPECT_EQ(std::vector<std::string>{}, left.temporary) << "a killed run left its temporary file";
        } else {
          EXPECT_LE(left.temporary.size(), 1u);
        }
        for (const std::string& name : left.temporary) ::unlink((FolderOf(TargetOf(job)) + "/" + name).c_str());
        RemoveTarget(job);
      }
    }
    EXPECT_GE(killed_while_writing, mode == Mode::kOpen ? 2 : 4) << ModeName(mode);
  }
}

// A target that appears while a run writes its own (another run of the
// converter, another program) was never agreed to be replaced: the run is
// held once its temporary file exists, the other file is put in place, and
// the run then fails with the message for an existing file, leaving the
// other file as it is, whether its temporary file has a name or not.
TEST(Raced, ATargetThatAppearsDuringTheRunIsNeverReplaced) {
  const struct {
    Mode mode;
    const char* message;  // what the held run reports, from the target's path
    const char* kind;
  } modes[] = {
      {Mode::kToKvd, "", "EInOutError"},
      {Mode::kToBmp, "Cannot create file \"%\". File exists.", "EFCreateError"},
  };
  for (const auto& m : modes) {
    for (bool named : {false, true}) {
      for (bool other_run : {true, false}) {
        SCOPED_TRACE(std::string(ModeName(m.mode)) + (named ? ", named temporary file" : ", unnamed") +
                     (other_run ? ", raced by another run" : ", raced by another program"));
        TempDir dir;
        Job job = SetUpJob(dir, m.mode, 1500, 1500);
        if (named) job.options.env.push_back("KVD_TEST_NAMED_TEMPORARY=1");
        const std::string complete = CompleteTarget(dir, job);

        test::Child held(job.program, job.args, job.options);
        while (held.running() && !TemporarySize(held.pid(), job)) ::usleep(200);
        ASSERT_EQ(0, ::kill(held.pid(), SIGSTOP)) << "the run ended before it could be held";
        std::string other;
        if (other_run) {
          test::RunResult second = RunJob(dir, job, Limits{}, false);
          EXPECT_EQ(0, second.exit_code) << second.error;
          other = complete;
        } else {
          other = "another program's file";
          WriteFile(dir / "other", other);
          ASSERT_EQ(0, ::rename((dir / "other").c_str(), job.target.c_str()));
        }
        ::kill(held.pid(), SIGCONT);
        EXPECT_EQ(1, held.Wait());
        std::string message = m.message;
        if (message.empty()) {
          message = "I/O error 80.";
        } else {
          message.replace(message.find('%'), 1, job.target);
        }
        EXPECT_NE(std::string::npos, held.shown().find(std::string("Exception ") + m.kind)) << held.shown();
        EXPECT_NE(std::string::npos, held.shown().find(message)) << held.shown();
        EXPECT_EQ(other, ReadFile(job.target));
        Leftovers left = LeftoversIn(FolderOf(job.target), job.files, NameOf(job.target));
        EXPECT_EQ(std::vector<std::string>{}, left.unexpected);
        EXPECT_EQ(std::vector<std::string>{}, left.temporary);
      }
    }
  }
}

// Where the file system has no unnamed files, the temporary file has a name
// from the start; SIGINT, SIGTERM and SIGHUP then remove it, and the program
// ends as one killed by the signal. The fallback is forced here.
TEST(Killed, TheSignalsThatEndAProgramRemoveANamedTemporaryFile) {
  TempDir dir;
  Job job = SetUpJob(dir, Mode::kToKvd, 2000, 2000);
  job.options.env.push_back("KVD_TEST_NAMED_TEMPORARY=1");
  const std::string complete = CompleteTarget(dir, job);
  const struct {
    int sig;
    const char* name;
  } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& signal : signals) {
    int ended_while_writing = 0;
    for (double fraction : {0.0, 0.5, 1.0}) {
      for (bool target_exists : {true, false}) {
        SCOPED_TRACE(std::string(signal.name) + " at " + std::to_string(fraction) +
                     (target_exists ? " with an earlier target" : " without one"));
        int ended_by = 0;
        if (SignalWhileWriting(job, complete, fraction, target_exists, signal.sig, ended_by) && fraction < 1.0) {
          ++ended_while_writing;
        }
        if (ended_by != 0) {
          EXPECT_EQ(signal.sig, ended_by) << "not ended as by the signal";
        }
        Leftovers left = LeftoversIn(FolderOf(job.target), job.files, NameOf(job.target));
        EXPECT_EQ(std::vector<std::string>{}, left.unexpected);
        EXPECT_EQ(std::vector<std::string>{}, left.temporary) << "the named temporary file was left";
        for (const std::string& name : left.temporary) ::unlink((FolderOf(job.target) + "/" + name).c_str());
        ::unlink(job.target.c_str());
      }
    }
    EXPECT_GE(ended_while_writing, 2) << signal.name;
  }
}

// ============================================================ size limits

std::string KvdSizeMessage(int64_t width, int64_t height) {
  return "KVD image size " + std::to_string(width) + " x " + std::to_string(height) + " is not supported.";
}

std::string TooLargeForBmp(int64_t width, int64_t height) {
  const uint64_t bytes = 54 + (uint64_t(width) * 3 + 3) / 4 * 4 * uint64_t(height);
  return "A picture of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels does not fit a BMP file (it would take " + std::to_string(bytes) +
         " bytes, and a BMP file holds less than 4 GiB).";
}

// Runs the converter on `file` with `mode` under a small memory limit.
test::RunResult RunSmall(const TempDir& dir, const std::string& file, const std::string& mode, int cpu_seconds = 20,
                         const std::vector<std::string>& env = {}) {
  Limits limits;
  limits.cpu_seconds = cpu_seconds;
  limits.memory_mib = 256;
  LimitedRun limited = UnderLimits(dir, limits);
  limited.options.env.insert(limited.options.env.end(), env.begin(), env.end());
  std::vector<std::string> args = {kConverter, dir / file};
  if (!mode.empty()) args.push_back(mode);
  return test::Run(limited.wrapper, args, limited.options);
}

// KVD headers: a width or height below 1 is refused, in every mode; any
// other size is a picture, and with /rb one whose BMP would reach 4 GiB is
// refused before anything is written, whatever its pixel count wraps to in
// 32 bits (the open mode shows such a picture scaled down: OpenMode's
// tests). A 24-byte file each, so the program's small memory shows that
// nothing of the picture's size is taken.
TEST(SizeLimits, KvdHeadersAreCheckedBeforeAnythingIsWritten) {
  const struct {
    const char* name;
    int32_t width, height;
    std::string message;
  } headers[] = {
      {"zero width", 0, 5, KvdSizeMessage(0, 5)},
      {"zero height", 5, 0, KvdSizeMessage(5, 0)},
      {"negative width", -1, 5, KvdSizeMessage(-1, 5)},
      {"negative height", 5, -1, KvdSizeMessage(5, -1)},
      {"most negative", INT32_MIN, INT32_MIN, KvdSizeMessage(INT32_MIN, INT32_MIN)},
      {"largest", INT32_MAX, INT32_MAX, TooLargeForBmp(INT32_MAX, INT32_MAX)},
      {"largest width", INT32_MAX, 1, TooLargeForBmp(INT32_MAX, 1)},
      {"largest height", 1, INT32_MAX, TooLargeForBmp(1, INT32_MAX)},
      {"2^32 pixels, 0 in 32 bits", 65536, 65536, TooLargeForBmp(65536, 65536)},
      {"2^32 + 2^17 + 1 pixels, 131073 in 32 bits", 65537, 65537, TooLargeForBmp(65537, 65537)},
      {"just past 4 GiB", 37838, 37838, TooLargeForBmp(37838, 37838)},
  };
  for (const auto& header : headers) {
    const bool refused_size = header.width < 1 || header.height < 1;
    for (const char* mode : {"/rb", ""}) {
      if (*mode == '\0' && !refused_size) continue;
      SCOPED_TRACE(std::string(header.name) + ", mode \"" + mode + "\"");
      TempDir dir;
      TempDir cache;
      WriteFile(dir / "big.kvd", Records({{header.width, header.height, 0x123456}, {0, header.height, -1}}));
      test::RunResult result = RunSmall(dir, "big.kvd", mode, 20, {"XDG_CACHE_HOME=" + cache.path()});
      EXPECT_EQ(header.message, ExpectFailure(result, "EInvalidGraphic"));
      EXPECT_EQ((std::vector<std::string>{"big.kvd", "limits"}), test::ListDir(dir.path()));
    }
  }
}

// BMP headers: any size is a picture as long as the file holds its rows. A
// header that makes no sense is not valid, one that claims rows the file
// does not hold fails as a short file, and a run-length picture larger than
// the converter expands is refused with its size; all before anything is
// written.
TEST(SizeLimits, BmpHeadersAreCheckedBeforeAnythingIsWritten) {
  const std::string kNotValid = "Bitmap image is not valid.";
  const std::string kEndOfBitmap("\0\1", 2);
  const struct {
    const char* name;
    std::string file;
    const char* kind;
    std::string message;
  } cases[] = {
      {"negative width", BmpFile(-1, 5, 24, 0, std::string(64, '\0')), "EInvalidGraphic", kNotValid},
      {"most negative height", BmpFile(5, INT32_MIN, 24, 0, std::string(64, '\0')), "EInvalidGraphic", kNotValid},
      {"zero by zero", BmpFile(0, 0, 24, 0, ""), "EInvalidGraphic", "Cannot store a picture of 0 x 0 pixels."},
      {"2^32 pixels without their rows", BmpFile(65536, 65536, 24, 0, ""), "EReadError", "Stream read error."},
      {"largest without its rows", BmpFile(INT32_MAX, INT32_MAX, 24, 0, ""), "EReadError", "Stream read error."},
      {"a wide row without its data", BmpFile((1 << 20) + 1, 1, 24, 0, std::string(3 * 1024, '\0')), "EReadError",
       "Stream read error."},
      {"run-length beyond what is expanded", BmpFile(65536, 65536, 8, 1, kEndOfBitmap), "EInvalidGraphic",
       "A run-length picture of 65536 x 65536 pixels is larger than this program expands (4 GiB of pixels)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "big.bmp", c.file);
    test::RunResult result = RunSmall(dir, "big.bmp", "/br");
    EXPECT_EQ(c.message, ExpectFailure(result, c.kind));
    EXPECT_EQ((std::vector<std::string>{"big.bmp", "limits"}), test::ListDir(dir.path()));
  }
}

// Pictures far larger than the program's memory convert, both ways: a row
// of a million pixels and more, and 16384 x 16384 (a gigabyte of pixels)
// from a few bytes of run-length BMP and of KVD.
TEST(SizeLimits, PicturesLargerThanMemoryConvert) {
  {
    TempDir dir;
    const int width = (1 << 20) + 3;
    WriteFile(dir / "wide.kvd", Records({{width, 1, 0x123456}, {5, 0, 0xABCDEF}, {0, 1, -1}}));
    test::RunResult result = RunSmall(dir, "wide.kvd", "/rb");
    ASSERT_EQ(0, result.exit_code) << result.error;
    std::string bmp = ReadFile(dir / "wide.bmp");
    ASSERT_EQ(54 + (uint64_t(width) * 3 + 3) / 4 * 4, bmp.size());
    EXPECT_EQ(std::string("\x12\x34\x56\xAB\xCD\xEF", 6), bmp.substr(54 + 4 * 3, 6));
    EXPECT_EQ(std::string("\xAB\xCD\xEF", 3), bmp.substr(54 + (width - 1) * 3, 3));
    result = RunSmall(dir, "wide.bmp", "/br");
    ASSERT_EQ(0, result.exit_code) << result.error;
    EXPECT_EQ(Records({{width, 1, 0x123456}, {5, 0, 0xABCDEF}, {0, 1, -1}}), ReadFile(dir / "wide.kvd"));
  }
  {
    TempDir dir;
    WriteFile(dir / "large.bmp", BmpFile(16384, 16384, 8, 1, std::string("\0\1", 2)));
    test::RunResult result = RunSmall(dir, "large.bmp", "/br", 300);
    ASSERT_EQ(0, result.exit_code) << result.error;
    EXPECT_EQ(Records({{16384, 16384, 0}, {0, 16384, -1}}), ReadFile(dir / "large.kvd"));
  }
  {
    TempDir dir;
    WriteFile(dir / "large.kvd", Records({{16384, 16384, 0x0000FF}, {0, 16384, -1}}));
    test::RunResult result = RunSmall(dir, "large.kvd", "/rb", 300);
    ASSERT_EQ(0, result.exit_code) << result.error;
    struct stat st;
    ASSERT_EQ(0, ::stat((dir / "large.bmp").c_str(), &st));
    EXPECT_EQ(54 + 16384LL * 16384 * 3, static_cast<long long>(st.st_size));
    // The first and the last pixel (bottom row first): blue, green, red.
    std::string bmp = ReadFile(dir / "large.bmp");
    EXPECT_EQ(std::string("\0\0\xFF", 3), bmp.substr(54, 3));
    EXPECT_EQ(std::string("\0\0\xFF", 3), bmp.substr(bmp.size() - 3));
  }
}

}  // namespace
