// Work cut into numbered blocks, done on every processor: the conversions
// that can read their source at any position run this way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>

// This thread and helper threads of its own, as many in all as the machine
// runs at once (at most tuning::kMaxWorkers), each take the next block that
// nobody has taken. Helper threads never take the signals that end the
// program.
//
//   TBlockWork work;
//   work.Run(blocks, [&](int worker, uint64_t block) {
//     ... make the block's output in the worker's own buffers ...
//     work.InOrder(block, [&] { ... what must go block after block ... });
//     ... write it out ...
//   });
class TBlockWork {
 public:
  // Threads that Run uses, this one included: one for each processor this
  // process may run on, up to tuning::kMaxWorkers.
  static int Workers();
  // Runs work(worker, block) for every block from 0 to count - 1, worker
  // being 0 to Workers() - 1. The first exception stops the rest: blocks
  // not yet started are not started, and it is raised here once every
  // worker has stopped (that of the lowest block, when several fail).
  // When the system gives fewer threads, fewer workers do it.
  void Run(uint64_t count, const std::function<void(int worker, uint64_t block)>& work);
  // Within a block's work: runs `step` once the steps of all earlier blocks
  // have run, waiting for them. Every block calls it or InOrderOrLater
  // once, or none does.
  void InOrder(uint64_t block, const std::function<void()>& step);
  // The same without waiting: runs `step` now when the steps of all earlier
  // blocks have run; else keeps it and returns at once, and the thread that
  // runs the step before it runs it next, so the step holds what it needs
  // (a failure of it is the block's).
  void InOrderOrLater(uint64_t block, std::function<void()> step);

 private:
  // After the step of the block whose turn it is: the turn passes on, and
  // the steps kept for the blocks after it run, while there are any.
  void PassTurn();
  void Failed(uint64_t block);

  std::atomic<uint64_t> next_{0};  // the next block to take
  std::atomic<uint64_t> turn_{0};  // the block whose step runs next
  std::atomic<bool> failed_{false};
  uint64_t count_ = 0;
  std::mutex mutex_;  // guards what follows, and waits for a turn
  std::condition_variable changed_;
  uint64_t failed_block_ = 0;
  std::exception_ptr failure_;
  std::map<uint64_t, std::function<void()>> later_;  // steps kept, by block
};
