// Work cut into numbered blocks, done on every processor (see
// block_work.h).
#include "platform/block_work.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/end_signals.h"
#include "platform/processors.h"
#include "platform/tuning.h"

int TBlockWork::Workers() {
  static const int workers = std::clamp(ProcessorsToRunOn(), 1, tuning::kMaxWorkers);
  return workers;
}

namespace {
// Thrown to a worker that waits for the turn of a block after a failure.
struct WorkStopped {};

// Pauses of a waiting worker between two looks at the clock (about 1.5 us
// in all on current processors), after which it offers the processor to
// other threads.
constexpr unsigned kLooksBetweenYields = 64;

// Tells the processor that this thread is waiting for another one.
void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace

void TBlockWork::Run(uint64_t count, const std::function<void(int, uint64_t)>& work) {
  next_ = 0;
  turn_ = 0;
  failed_ = false;
  count_ = count;
  failure_ = nullptr;
  later_.clear();
  const auto run = [&](int worker) {
    while (!failed_) {
      const uint64_t block = next_++;
      if (block >= count_) return;
      try {
        work(worker, block);
      } catch (const WorkStopped&) {
        return;
      } catch (...) {
        Failed(block);
        return;
      }
    }
  };
  const int helpers = static_cast<int>(std::min<uint64_t>(Workers(), count)) - 1;
  std::vector<std::thread> threads;
  WithEndSignalsBlocked([&] {
    for (int i = 1; i <= helpers; ++i) {
      try {
        threads.emplace_back(run, i);
      } catch (const std::system_error&) {
        break;  // the system gives no more threads: fewer workers do it
      }
    }
  });
  run(0);
  for (auto& thread : threads) thread.join();
  later_.clear();  // after a failure, steps whose turn never came
  if (failure_) std::rethrow_exception(failure_);
}

// Called with the exception being handled.
void TBlockWork::Failed(uint64_t block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failed_ || block < failed_block_) {
    failure_ = std::current_exception();
    failed_block_ = block;
  }
  failed_ = true;
  changed_.notify_all();
}

void TBlockWork::InOrder(uint64_t block, const std::function<void()>& step) {
  // The block before is mostly about to finish on another processor, and a
  // thread put to sleep takes long to wake: look again for a while first.
  // The clock is read now and then, not at each look, and the processor is
  // offered to other threads between looks, so that a block that waits for
  // one whose thread is not running (more workers than free processors)
  // lets that thread run.
  if (turn_ != block) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    for (unsigned looks = 1; turn_ != block && !failed_; ++looks) {
      Pause();
      if (looks % kLooksBetweenYields == 0) {
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::yield();
      }
    }
  }
  if (turn_ != block) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == block || failed_; });
    if (turn_ != block) throw WorkStopped();
  }
  step();  // a failure stops the blocks after this one (see Run)
  PassTurn();
}

void TBlockWork::InOrderOrLater(uint64_t block, std::function<void()> step) {
  {
    // The thread whose step comes before looks for this one under the
    // same lock: one of the two runs it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (turn_ != block) {
      later_.emplace(block, std::move(step));
      return;
    }
  }
  step();
  PassTurn();
}

void TBlockWork::PassTurn() {
  while (true) {
    std::function<void()> step;
    uint64_t block;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block = ++turn_;
      if (!failed_) {
        const auto kept = later_.find(block);
        if (kept != later_.end()) {
          step = std::move(kept->second);
          later_.erase(kept);
        }
      }
    }
    changed_.notify_all();
    if (!step) return;
    try {
      step();
    } catch (...) {
      Failed(block);
      return;
    }
  }
}
