// Block work: every block once, the steps in order (waited for or left
// for later), and failures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/block_work.h"
#include "platform/sysutils.h"

namespace {

// The steps of blocks that wait for their turn (InOrder), of blocks that
// leave theirs to be run later (InOrderOrLater), and of both mixed.
TEST(BlockWork, EveryBlockOnceWithItsStepsInOrder) {
  const struct {
    const char* name;
    bool (*waits)(uint64_t block);
  } ways[] = {{"waiting", [](uint64_t) { return true; }},
              {"left for later", [](uint64_t) { return false; }},
              {"mixed", [](uint64_t block) { return block % 3 == 0; }}};
  for (const auto& way : ways) {
    for (uint64_t count : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{1000}}) {
      SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(count) + " blocks");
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
        if (way.waits(block)) {
          work.InOrder(block, [&steps, block] { steps.push_back(block); });
        } else {
          work.InOrderOrLater(block, [&steps, block] { steps.push_back(block); });
        }
      });
      EXPECT_EQ(std::vector<int>(count, 1), runs);
      std::vector<uint64_t> in_order(count);
      for (uint64_t i = 0; i < count; ++i) in_order[i] = i;
      EXPECT_EQ(in_order, steps);
    }
  }
}

// A step left for later fails as its own block: its failure is raised,
// whichever thread ran it, and no step after it runs.
TEST(BlockWork, AStepLeftForLaterFailsAsItsBlock) {
  TBlockWork work;
  std::vector<uint64_t> steps;
  try {
    work.Run(100, [&](int, uint64_t block) {
      // The block before the failing one is late, so that the failing
      // step is mostly left to the thread of that block.
      if (block == 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      work.InOrderOrLater(block, [&steps, block] {
        if (block == 5) throw EReadError("block 5");
        steps.push_back(block);
      });
    });
    ADD_FAILURE() << "no failure raised";
  } catch (const EReadError& e) {
    EXPECT_EQ("block 5", e.Message());
  }
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3, 4}), steps);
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
