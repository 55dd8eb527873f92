// Work cut into numbered blocks, done on every processor (see
// block_work.h).
#include "platform/block_work.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/end_signals.h"
#include "platform/tuning.h"

int TBlockWork::Workers() {
  static const int workers =
      static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(tuning::kMaxWorkers)));
  return workers;
}

namespace {
// Thrown to a worker that waits for the turn of a block after a failure.
struct WorkStopped {};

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
  const auto run = [&](int worker) {
    while (!failed_) {
      const uint64_t block = next_++;
      if (block >= count_) return;
      try {
        work(worker, block);
      } catch (const WorkStopped&) {
        return;
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_ || block < failed_block_) {
          failure_ = std::current_exception();
          failed_block_ = block;
        }
        failed_ = true;
        changed_.notify_all();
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
  if (failure_) std::rethrow_exception(failure_);
}

void TBlockWork::InOrder(uint64_t block, const std::function<void()>& step) {
  // The block before is mostly about to finish on another processor: look
  // again for a while before going to sleep.
  if (turn_ != block) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (turn_ != block && !failed_ && std::chrono::steady_clock::now() < until) Pause();
  }
  if (turn_ != block) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == block || failed_; });
    if (turn_ != block) throw WorkStopped();
  }
  step();  // a failure stops the blocks after this one (see Run)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++turn_;
  }
  changed_.notify_all();
}
