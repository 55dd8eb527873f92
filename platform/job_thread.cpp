// A thread that runs one job at a time (see job_thread.h).
#include "platform/job_thread.h"

#include <utility>

#include "platform/end_signals.h"

// Passes one job at a time from the caller to a worker thread through job_, guarded by mutex_: set
// means pending or running, empty means idle.
TJobThread::TJobThread() {
  // A new thread inherits its creator's signal mask, so the block lasts in the worker.
  WithEndSignalsBlocked([this] { thread_ = std::thread([this] { Run(); }); });
}

TJobThread::~TJobThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TJobThread::Start(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !job_; });
  job_ = std::move(job);
  changed_.notify_all();
}

void TJobThread::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !job_; });
}

void TJobThread::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return job_ || stop_; });
    // A job still pending at stop runs first.
    if (!job_) return;
    // job_ stays set while unlocked, so Start cannot replace it.
    lock.unlock();
    job_();
    lock.lock();
    job_ = nullptr;
    changed_.notify_all();
  }
}
