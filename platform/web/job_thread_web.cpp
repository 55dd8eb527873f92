// The platform's job thread in a browser, where the module has no threads
// of its own: a job runs at once, in the caller's thread, and is done when
// Start returns (see job_thread.h). The read-ahead and the write-behind
// then read and write in turn with the work.
#include "platform/job_thread.h"

#include <utility>

TJobThread::TJobThread() = default;

TJobThread::~TJobThread() { stop_ = true; }

void TJobThread::Start(std::function<void()> job) {
  job_ = std::move(job);
  Run();
}

void TJobThread::Wait() {}

void TJobThread::Run() {
  if (!job_ || stop_) return;
  // Forgotten before a failure goes on to the caller, as after a job done.
  const std::function<void()> job = std::move(job_);
  job_ = nullptr;
  job();
}
