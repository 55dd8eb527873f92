/*
 * Starts programs in child processes, collects what they write, and makes, reads and compares the
 * files and pictures that tests give them. Command builds the argument and environment arrays
 * before the fork, so that the child has little left to do but connect its streams and call Exec.
 * The parent meanwhile polls its ends of the streams into a RunResult, and reaps the child after
 * that. Pictures are painted into a TBitmap and saved from it, and the pixel checks compare
 * bitmaps as rows laid end to end. Helpers that cannot set up what a test needs throw, while the
 * checks report through GoogleTest.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "converter/kvd_unit.h"

namespace fs = std::filesystem;

namespace test {

namespace {

// Gives the owner full access to the root and what lies below it, so that remove_all can list and
// empty the folders. Errors land in ec and are dropped, since this is a best effort before the
// removal.
void MakeRemovable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  // The iterator enters a folder on the increment, after the body has run, so a folder of mode 000
  // has been opened up by then.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // permissions() follows a link and would change the target, which may lie outside the root.
    if (it->is_symlink(ec)) continue;
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

}  // namespace

// The environment is built in a fixed order: the test's own variables, then options.env, then the
// folders for PATH, so prepend_path also goes before a PATH that options.env has set.
Command::Command(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
    : program_(program), cwd_(options.cwd) {
  args_.push_back(program);
  args_.insert(args_.end(), args.begin(), args.end());
  // A program run without a terminal in a graphical session asks in
  // windows: only a test that gives it a display (options.env) gets them.
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string variable = *entry;
    // An entry without '=' makes find return npos, and the whole entry is then taken as the name.
    const std::string name = variable.substr(0, variable.find('='));
    if (name != "DISPLAY" && name != "WAYLAND_DISPLAY") env.push_back(variable);
  }
  // Drops earlier entries of the name before adding the new one, so the program never sees two
  // values for a variable set here.
  auto set = [&env](const std::string& name, const std::string& value) {
    // The comparison takes in the '=': setting PATH leaves an entry such as "PATHS=x" alone.
    auto same = [&name](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; };
    env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
    env.push_back(name + "=" + value);
  };
  for (const std::string& entry : options.env) {
    // An entry must hold a '='. The first one splits it, so "A=b=c" sets A to "b=c".
    size_t eq = entry.find('=');
    set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  if (!options.prepend_path.empty()) {
    std::string path;
    for (const std::string& dir : options.prepend_path) path += dir + ":";
    // Stands in when the environment has no PATH. With the folders /a and /b and an old PATH of
    // /bin, the result is "/a:/b:/bin".
    std::string old = "/usr/bin:/bin";
    for (const std::string& v : env) {
      if (v.compare(0, 5, "PATH=") == 0) old = v.substr(5);
    }
    set("PATH", path + old);
  }
  // The strings must be in their final place before their addresses are taken: a short string
  // keeps its characters inside the object, so growing args_ or env_ later would leave argv_ and
  // envp_ dangling. Copying is deleted for the same reason.
  env_ = std::move(env);
  for (std::string& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (std::string& v : env_) envp_.push_back(v.data());
  envp_.push_back(nullptr);
}

[[noreturn]] void Command::Exec() const {
  // The child keeps its three streams alone: a descriptor of the test's
  // (another thread's pipe, say) held open by a program it starts would
  // keep that pipe from ever ending.
  if (::close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    // Where close_range fails, as on a kernel without it, descriptors 3 to 1023 are closed one by
    // one.
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) ::close(fd);
  }
  // The folder is entered before execve, so a relative program path counts from cwd_. Leaving by
  // _exit skips the exit handlers and stream buffers that the child inherited from the test.
  if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ::_exit(126);
  ::execve(program_.c_str(), argv_.data(), envp_.data());
  ::_exit(127);
}

[[noreturn]] void ExecProgram(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& options) {
  Command(program, args, options).Exec();
}

namespace {

// Reaps one child and returns its exit code. A program ended by a signal and a failed waitpid both
// give -1.
int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (up to a minute) until every process that the test's programs left
// behind, handed to the test as their subreaper, has ended.
void WaitForDescendants() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    // This reaps whichever child has ended, so the caller must have collected the exit codes it
    // wants beforehand.
    pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended < 0 && errno == ECHILD) return;
    // After reaping a child the loop looks for the next at once; it sleeps 10 ms when none has
    // ended yet.
    if (ended <= 0) ::usleep(10000);
  }
}

// Reads what is available on fd into out; false at end of file.
bool Drain(int fd, std::string& out) {
  // Takes at most 4096 bytes a call. Callers poll first, so that the read finds something, and
  // come back for the rest.
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  // An error counts as the end as well: on Linux the master of a pseudo-terminal reports EIO, not
  // a zero read, once its other side is closed.
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

// pipe2 sets close-on-exec in the same step, so a program started by another thread cannot inherit
// an end in between. The copies that dup2 makes in the child do not carry the flag.
void Pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kvd-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  MakeRemovable(path_);
  fs::remove_all(path_, ec);
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  const Command command(program, args, options);
  // Set before the fork, so that a process orphaned early already comes to the test. The setting
  // stays on after Run returns.
  if (options.wait_for_descendants) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int out_pipe[2], err_pipe[2];
  Pipe(out_pipe);
  Pipe(err_pipe);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here: other threads may hold locks.
    ::setsid();  // no controlling terminal
    // Reading /dev/null gives end of file at once, so a program that asks for input does not hang.
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    command.Exec();
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has closed its write ends by now; while it held them, the pipes would never reach
  // end of file.
  RunResult result;
  // Both pipes are watched together. Reading one to its end first could leave the program blocked
  // on the other once that is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A pipe that is closed and empty may report POLLHUP without POLLIN, so the hang-up must
      // lead to a read too.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!Drain(fds[i].fd, i == 0 ? result.output : result.error)) {
          ::close(fds[i].fd);
          // poll skips an entry with a negative descriptor, so the other stream can go on alone.
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  // Reached when both pipes have ended, so a process left behind that still holds one of them
  // delays this as well.
  result.exit_code = WaitFor(pid);
  // Comes after WaitFor, because waitpid(-1) could otherwise reap the program itself and lose its
  // exit code.
  if (options.wait_for_descendants) WaitForDescendants();
  return result;
}

RunResult RunWithTerminal(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& answers, const std::string& prompt,
                          const RunOptions& options) {
  const Command command(program, args, options);
  // The terminal, made here rather than by forkpty, so that both its ends
  // are close-on-exec from the start.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[64];
  // The other side can be opened once grantpt and unlockpt have succeeded, and ptsname_r gives its
  // name without a buffer shared between threads.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  // O_NOCTTY keeps the terminal from becoming the test's own. The child claims it with TIOCSCTTY,
  // which needs the new session that setsid makes.
  int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) throw std::runtime_error("no pseudo-terminal");
  int err_pipe[2];
  Pipe(err_pipe);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here: other threads may hold locks.
    ::setsid();
    ::ioctl(terminal, TIOCSCTTY, 0);
    ::dup2(terminal, STDIN_FILENO);
    ::dup2(terminal, STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    command.Exec();
  }
  ::close(terminal);
  ::close(err_pipe[1]);
  RunResult result;
  size_t answered = 0;
  // The offset in the output just after the last prompt found. It moves on a hit alone, so a
  // prompt split between two reads is still found, and none is answered twice: a 9-character
  // prompt at 20 moves it to 29.
  size_t searched = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{master, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    // The timeout of one second lets the loop look at the deadline while the program is silent.
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!Drain(fds[i].fd, i == 0 ? result.output : result.error)) {
          // The master is left open here, as answers are written to it, and is closed after the
          // loop.
          if (i == 1) ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    // Answer each new prompt with the next answer.
    size_t at;
    while ((at = result.output.find(prompt, searched)) != std::string::npos) {
      searched = at + prompt.size();
      // A prompt beyond the last answer gets none; a program that goes on waiting for one is
      // killed at the deadline and reported as -1.
      if (answered < answers.size()) {
        const std::string& answer = answers[answered++];
        // The text is typed as it stands, so an answer that needs Enter must bring its own
        // newline.
        ssize_t ignored = ::write(master, answer.data(), answer.size());
        (void)ignored;
      }
    }
  }
  // Without the kill, WaitFor could block for good on a hung program. The child is not reaped yet,
  // so the pid still belongs to it.
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  ::close(master);
  // Still open when the deadline or a poll error ended the loop.
  if (fds[1].fd >= 0) ::close(fds[1].fd);
  result.exit_code = WaitFor(pid);
  return result;
}

int CountOf(const std::string& haystack, const std::string& needle) {
  int count = 0;
  // The search resumes one character on, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << data;
}

// lstat looks at the link itself, so a link whose target is missing exists too.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder that is missing or cannot be read gives an empty list. The names are sorted because the
// system returns them in no set order.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void CopyFile(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void WriteScript(const std::string& path, const std::string& body) {
  // WriteFile creates a file without execute permission, hence the chmod after it.
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return entries;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), folder).string();
    // The link test comes first, since is_directory follows links and would record a link to a
    // folder as a folder.
    if (it->is_symlink()) {
      entries[name] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[name] = "folder";
    } else {
      struct stat st;
      // Of the permission bits, the owner's execute bit alone is recorded; a change to the others
      // or to the times does not show when two snapshots are compared.
      const bool executable = ::stat(it->path().c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
      entries[name] = std::string(executable ? "file+x:" : "file:") + ReadFile(it->path().string());
    }
  }
  return entries;
}

namespace {

void Paint(TBitmap& bitmap, int width, int height, const ColorAt& color) {
  bitmap.SetSize(width, height);
  for (int y = 0; y < height; ++y) {
    // Row y starts at index y * width, multiplied as size_t so that a large picture does not
    // overflow int.
    TColor* row = bitmap.Pixels() + static_cast<size_t>(y) * static_cast<size_t>(width);
    for (int x = 0; x < width; ++x) row[x] = color(x, y);
  }
}

}  // namespace

void MakeBmp(const std::string& path, int width, int height, const ColorAt& color) {
  TBitmap bitmap;
  Paint(bitmap, width, height, color);
  bitmap.SaveToFile(path);
}

void MakeKvd(const std::string& path, int width, int height, const ColorAt& color) {
  TBitmap bitmap;
  Paint(bitmap, width, height, color);
  // The bytes come from the converter's own writer; Records builds a file without it.
  WriteKvdFile(path, bitmap);
}

std::string Records(std::initializer_list<TKvdRecord> records) {
  std::string bytes;
  // The record's bytes in memory are taken as the file's, in the byte order of the machine that
  // runs the tests.
  for (const TKvdRecord& record : records) bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  return bytes;
}

std::string EveryByte() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TColor Gradient(int x, int y) {
  // The shifts bind tighter than the ors. At (1, 2) the parts are 40, 80 << 8 and 60 << 16, which
  // gives 0x3C5028. From x = 7 on, x * 40 passes 255 and runs into the next byte.
  return static_cast<TColor>((x * 40) | (y * 40) << 8 | ((x + y) * 20) << 16) & 0xFFFFFF;
}

TColor Noise(int x, int y) {
  // Unsigned arithmetic wraps, so the value is well defined and the same on each run. The shifts
  // below fold high bits into the low 24 that are kept; (0, 0) gives 0.
  uint32_t v = static_cast<uint32_t>(y) * 2654435761u ^ static_cast<uint32_t>(x) * 40503u;
  v ^= v >> 15;
  v *= 2246822519u;
  v ^= v >> 13;
  return v & 0xFFFFFF;
}

std::string ColorText(TColor color) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08X", color);
  return text;
}

::testing::AssertionResult SamePixels(const TBitmap& bitmap, int width, int height,
                                      const std::vector<TColor>& expected) {
  // Checked first, as the index into expected relies on the width: in a picture 5 wide, (2, 1) is
  // element 7. The vector must hold width * height colours.
  if (bitmap.Width() != width || bitmap.Height() != height) {
    return ::testing::AssertionFailure() << "size " << bitmap.Width() << "x" << bitmap.Height() << ", expected "
                                         << width << "x" << height;
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      TColor want = expected[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
      if (bitmap.Pixel(x, y) != want) {
        return ::testing::AssertionFailure() << "first difference at (" << x << ", " << y << "): got "
                                             << ColorText(bitmap.Pixel(x, y)) << ", expected " << ColorText(want);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SamePixels(const TBitmap& expected, const TBitmap& actual) {
  // The arguments change places here: the other overload takes the bitmap under test first and the
  // expected pixels last.
  return SamePixels(actual, expected.Width(), expected.Height(),
                    std::vector<TColor>(expected.Pixels(), expected.Pixels() + expected.PixelCount()));
}

void ExpectSamePicture(const std::string& bmp_a, const std::string& bmp_b) {
  TBitmap a, b;
  a.LoadFromFile(bmp_a);
  b.LoadFromFile(bmp_b);
  EXPECT_TRUE(SamePixels(a, b)) << bmp_b << " against " << bmp_a;
}

std::string ExpectFailure(const RunResult& result, const std::string& kind, const std::string& module) {
  EXPECT_EQ(1, result.exit_code) << result.error;
  // The module name goes into the pattern as it is, so characters special to a regex would act as
  // such. The dot matches no line break, which holds the message to one line.
  const std::regex report("Exception (\\w+) in module " + module + " at [0-9A-F]{8}\\.\r\n(.*)\r\n");
  std::smatch match;
  // The whole of standard error must be the report; a line before or after it fails the match.
  if (!std::regex_match(result.error, match, report)) {
    ADD_FAILURE() << "not a failure report: " << result.error.substr(0, 2000);
    return "";
  }
  // A wrong kind is recorded without ending the check, so the caller still gets the message to
  // compare.
  EXPECT_EQ(kind, match[1].str());
  return match[2].str();
}

}  // namespace test
