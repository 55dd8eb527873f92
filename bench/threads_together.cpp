// How much a second thread helps a short run on this machine: the same
// busy work (a loop of arithmetic that touches no memory) on one thread,
// then on each of N threads at once, each run a program of its own as a
// conversion is, in rounds. Prints, for each length of work, the median
// wall time of one thread and of N, and N threads' time over one's: 1.00
// where the threads run side by side, N where they take turns.
//
//   threads_together [N]       (default 2; run it under taskset to give it
//                               the processors a benchmark runs on)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/run_self.h"

namespace {

volatile unsigned long sink;

void Work(long steps) {
  unsigned long x = 0;
  for (long i = 0; i < steps; ++i) x += static_cast<unsigned long>(i) * static_cast<unsigned long>(i);
  sink = x;
}

// One run: `threads` threads, each with `steps` of work.
int RunOnce(int threads, long steps) {
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back(Work, steps);
  Work(steps);
  for (auto& helper : helpers) helper.join();
  return 0;
}

// The wall seconds of one run in a program of its own.
double Timed(int threads, long steps) {
  const auto start = std::chrono::steady_clock::now();
  if (!RunSelf({"threads_together", "--run", std::to_string(threads), std::to_string(steps)})) std::exit(1);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--run") == 0) return RunOnce(std::atoi(argv[2]), std::atol(argv[3]));
  const int n = argc > 1 ? std::atoi(argv[1]) : 2;
  if (n < 2 || n > 64) {
    std::fprintf(stderr, "usage: threads_together [N]\n");
    return 2;
  }
  std::printf("%d threads beside one, busy work, 21 rounds each (wall time of the program)\n", n);
  for (long steps : {2000000L, 20000000L, 200000000L}) {
    std::vector<double> one, together;
    for (int round = 0; round < 21; ++round) {
      one.push_back(Timed(1, steps));
      together.push_back(Timed(n, steps));
    }
    const double a = Median(one), b = Median(together);
    std::printf("%10ld steps: one thread %8.2f ms, %d threads %8.2f ms: %.2fx\n", steps, a * 1e3, n, b * 1e3, b / a);
  }
  return 0;
}
