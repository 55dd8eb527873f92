#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

void MakeRemovable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

}  // namespace

[[noreturn]] void ExecProgram(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& options) {
  // A program run without a terminal in a graphical session asks in
  // windows: only a test that gives it a display (options.env) gets them.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  for (const std::string& entry : options.env) {
    size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  if (!options.prepend_path.empty()) {
    std::string path;
    for (const std::string& dir : options.prepend_path) path += dir + ":";
    const char* old = ::getenv("PATH");
    path += old ? old : "/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

namespace {

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads what is available on fd into out; false at end of file.
bool Drain(int fd, std::string& out) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kvd-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  MakeRemovable(path_);
  fs::remove_all(path_, ec);
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no controlling terminal
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ExecProgram(program, args, options);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!Drain(fds[i].fd, i == 0 ? result.output : result.error)) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  result.exit_code = WaitFor(pid);
  return result;
}

RunResult RunWithTerminal(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& answers, const std::string& prompt,
                          const RunOptions& options) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[0]);
    ExecProgram(program, args, options);
  }
  ::close(err_pipe[1]);
  RunResult result;
  size_t answered = 0;
  size_t searched = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{master, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!Drain(fds[i].fd, i == 0 ? result.output : result.error)) {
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
      if (answered < answers.size()) {
        const std::string& answer = answers[answered++];
        ssize_t ignored = ::write(master, answer.data(), answer.size());
        (void)ignored;
      }
    }
  }
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  ::close(master);
  if (fds[1].fd >= 0) ::close(fds[1].fd);
  result.exit_code = WaitFor(pid);
  return result;
}

int CountOf(const std::string& haystack, const std::string& needle) {
  int count = 0;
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

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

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
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

namespace {

void Paint(TBitmap& bitmap, int width, int height, const ColorAt& color) {
  bitmap.SetSize(width, height);
  for (int y = 0; y < height; ++y) {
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
  WriteKvdFile(path, bitmap);
}

std::string Records(std::initializer_list<TKvdRecord> records) {
  std::string bytes;
  for (const TKvdRecord& record : records) bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  return bytes;
}

std::string EveryByte() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TColor Gradient(int x, int y) {
  return static_cast<TColor>((x * 40) | (y * 40) << 8 | ((x + y) * 20) << 16) & 0xFFFFFF;
}

TColor Noise(int x, int y) {
  uint32_t v = static_cast<uint32_t>(y) * 2654435761u ^ static_cast<uint32_t>(x) * 40503u;
  v ^= v >> 15;
  v *= 2246822519u;
  v ^= v >> 13;
  return v & 0xFFFFFF;
}

void ExpectSamePicture(const std::string& bmp_a, const std::string& bmp_b) {
  TBitmap a, b;
  a.LoadFromFile(bmp_a);
  b.LoadFromFile(bmp_b);
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  for (int y = 0; y < a.Height(); ++y) {
    for (int x = 0; x < a.Width(); ++x) ASSERT_EQ(a.Pixel(x, y), b.Pixel(x, y)) << x << "," << y;
  }
}

std::string ExpectFailure(const RunResult& result, const std::string& kind, const std::string& module) {
  EXPECT_EQ(1, result.exit_code) << result.error;
  const std::regex report("Exception (\\w+) in module " + module + " at [0-9A-F]{8}\\.\r\n(.*)\r\n");
  std::smatch match;
  if (!std::regex_match(result.error, match, report)) {
    ADD_FAILURE() << "not a failure report: " << result.error.substr(0, 2000);
    return "";
  }
  EXPECT_EQ(kind, match[1].str());
  return match[2].str();
}

}  // namespace test
