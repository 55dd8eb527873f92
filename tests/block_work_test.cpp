// Block work: every block once, the steps in order, and failures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/block_work.h"
#include "platform/sysutils.h"

namespace {

TEST(BlockWork, EveryBlockOnceWithItsStepsInOrder) {
  for (uint64_t count : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{1000}}) {
    SCOPED_TRACE(count);
    TBlockWork work;
    std::vector<int> runs(count);
    std::vector<uint64_t> steps;
    std::mutex mutex;
    work.Run(count, [&](int worker, uint64_t block) {
      EXPECT_TRUE(worker >= 0 && worker < TBlockWork::Workers());
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++runs[block];
      }
      // Odd blocks take longer, so that later blocks wait for their turn.
      if (block % 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
      work.InOrder(block, [&] { steps.push_back(block); });
    });
    EXPECT_EQ(std::vector<int>(count, 1), runs);
    std::vector<uint64_t> in_order(count);
    for (uint64_t i = 0; i < count; ++i) in_order[i] = i;
    EXPECT_EQ(in_order, steps);
  }
}

// The failure of the lowest block that fails is raised; no block after it
// takes its step, and the work stops.

TEST(BlockWork, AFailureStopsTheBlocksAfterIt) {
  TBlockWork work;
  std::vector<uint64_t> steps;
  std::atomic<uint64_t> started{0};
  try {
    work.Run(100000, [&](int, uint64_t block) {
      ++started;
      if (block == 3 || block == 7) throw EReadError(Format("block %d", static_cast<int>(block)));
      work.InOrder(block, [&] { steps.push_back(block); });
    });
    ADD_FAILURE() << "no failure raised";
  } catch (const EReadError& e) {
    EXPECT_EQ("block 3", e.Message());
  }
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2}), steps);
  EXPECT_LT(started.load(), 1000u);
}

}  // namespace
