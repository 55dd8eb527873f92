// The signals that end a program on Linux, and the removal of named
// temporary files when one arrives (see end_signals_linux.h).
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <iterator>

#include "platform/end_signals.h"
#include "platform/linux/end_signals_linux.h"

namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndSignals) sigaddset(&set, sig);
  return set;
}

// The names of temporary files that exist at this moment, prepared for the
// signal handler, which does nothing but unlink them. A slot is filled and
// emptied only while the end signals are held off.
struct NamedTemporary {
  std::atomic<bool> used{false};
  char path[PATH_MAX];
};
NamedTemporary named_temporaries[8];

extern "C" void RemoveTemporariesAndEnd(int sig) {
  int saved_errno = errno;
  for (NamedTemporary& slot : named_temporaries) {
    if (slot.used.load()) ::unlink(slot.path);
  }
  // End as a program killed by this signal: the default action, on return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

}  // namespace

TEndSignalsHeld::TEndSignalsHeld() {
  sigset_t set = EndSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

TEndSignalsHeld::~TEndSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void WithEndSignalsBlocked(const std::function<void()>& run) {
  TEndSignalsHeld held;
  run();
}

void InstallEndSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : kEndSignals) {
    struct sigaction old;
    // A signal the program was told to ignore (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveTemporariesAndEnd;
    action.sa_mask = EndSignals();
    ::sigaction(sig, &action, nullptr);
  }
}

// Call with the end signals held off. -1 when no slot is free or the name
// is too long to keep.
int RememberTemporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < static_cast<int>(std::size(named_temporaries)); ++i) {
    NamedTemporary& slot = named_temporaries[i];
    if (slot.used.load()) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.used.store(true);
    return i;
  }
  return -1;
}

void ForgetTemporary(int& slot) {
  if (slot >= 0) named_temporaries[slot].used.store(false);
  slot = -1;
}
