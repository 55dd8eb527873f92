// What the fault tests of both programs share: a program started on a
// pseudo-terminal of its own, so that it can be asked its question, and
// killed at a moment the test chooses.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace test {

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const test::RunOptions& options) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      // Behind the test on a busy machine, so that the test sees the
      // program's progress and kills it at the moment it chose.
      if (::nice(19) < 0) {
      }
      test::ExecProgram(program, args, options);
    }
  }
  ~Child() {
    if (running()) Kill();
    ::close(master_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads what the terminal shows until `prompt` appears, then types
  // `answer`. False when the program ended first.
  bool Answer(const std::string& prompt, const std::string& answer) {
    for (int i = 0; i < 6000; ++i) {
      Drain();
      if (shown_.find(prompt) != std::string::npos) {
        return ::write(master_, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
      }
      if (!running()) return false;
      ::usleep(10000);
    }
    return false;
  }

  // True while the program has not ended; reaps it when it has.
  bool running() {
    if (exited_) return false;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    Drain();
    return true;
  }

  // Sends the signal and waits for the end; the signal that ended the
  // program, or 0 when it ended otherwise.
  int Kill(int sig = SIGKILL) {
    ::kill(pid_, sig);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  pid_t pid() const { return pid_; }
  // What the terminal has shown so far (the question, a failure report).
  const std::string& shown() {
    Drain();
    return shown_;
  }

  // Waits for the end; the exit code, or -1 when killed.
  int Wait() {
    while (running()) ::usleep(2000);
    return exit_code_;
  }

 private:
  // Keeps what the terminal shows, so that the program never waits to
  // write to it.
  void Drain() {
    char buf[4096];
    while (true) {
      pollfd fd = {master_, POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) return;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      shown_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string shown_;
  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
};

}  // namespace test
