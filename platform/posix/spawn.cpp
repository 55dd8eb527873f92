// Starting a helper program with its three streams alone. With a C library
// whose posix_spawn closes the rest itself (glibc 2.34 and later), through
// posix_spawn; else through fork, where the child closes them before exec.
#include "platform/posix/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define KVD_SPAWN_CLOSES_THE_REST 1
#else
#define KVD_SPAWN_CLOSES_THE_REST 0
#endif

namespace {

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

#if KVD_SPAWN_CLOSES_THE_REST

pid_t Start(char* const* argv, char* const* envp, const THelperOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (options.own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

#else

// The files the child tries in turn: the command as it is when it names a
// path, else the name in each folder of PATH (made here: the child of a
// threaded program may only make async-signal-safe calls).
std::vector<std::string> Candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "/usr/bin:/bin";
  std::vector<std::string> candidates;
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    candidates.push_back((folder.empty() ? "." : folder) + "/" + name);
    start = end + 1;
  }
  return candidates;
}

// Closes every descriptor from 3 up but `keep`.
void CloseTheRest(int keep, int limit) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, keep - 1, 0) == 0 &&
      ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) {
    return;
  }
#endif
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

pid_t Start(char* const* argv, char* const* envp, const THelperOptions& options) {
  const std::vector<std::string> candidates = Candidates(argv[0]);
  rlimit files{};
  const int limit =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur) : 65536;
  // The child tells through this pipe why it could not start the helper;
  // the pipe closes without a word when it did.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    errno = err;
    return -1;
  }
  if (pid == 0) {
    int err = 0;
    if (options.own_session) ::setsid();
    if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0) err = errno;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (err == 0 && null_fd < 0) err = errno;
    if (err == 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      CloseTheRest(report[1], limit);
      err = ENOENT;
      for (const std::string& candidate : candidates) {
        ::execve(candidate.c_str(), argv, envp);
        if (errno != ENOENT && errno != ENOTDIR) err = errno;
      }
    }
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    WaitForHelper(pid);
    errno = err;
    return -1;
  }
  return pid;
}

#endif

}  // namespace

pid_t StartHelper(const std::vector<std::string>& command, const THelperOptions& options) {
  if (command.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> argv = Pointers(command);
  std::vector<char*> envp;
  if (options.environment) envp = Pointers(*options.environment);
  return Start(argv.data(), options.environment ? envp.data() : environ, options);
}

int WaitForHelper(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunHelper(const std::vector<std::string>& command, const THelperOptions& options) {
  const pid_t pid = StartHelper(command, options);
  return pid < 0 ? -1 : WaitForHelper(pid);
}
