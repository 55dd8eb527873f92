// The I/O floor of a conversion: reads the source and writes as many bytes
// as the target holds, and nothing else, in the fastest way this machine
// has of doing that, so that no conversion can cost less.
//
// A way is a number of threads, what each does (see Way::Mode) and the
// sizes of the pieces it reads and writes (the bytes of one system call).
// Its buffers start a page, as every piece's file position does, so that
// no copy between them and the system's cache is one of the slow ones (the
// destination 1 to 31 bytes past the source within a page, see
// platform/memory.h). Each run makes its buffers, as a conversion does.
// A way may also take the target's room on the disk before it writes
// (fallocate, keeping the size), as the converter does: on ext4 writing
// into room taken is a quarter faster than into room the writes take.
//
//   io_floor [--threads N] [--piece BYTES] [--write-piece BYTES]
//            [--mode shares|mixed|apart] [--room] SOURCE TARGET_BYTES TARGET
//       one run, that way (by default: 1 thread, 1 MiB pieces, shares, no
//       room taken; --piece sets both sizes, --write-piece the written one
//       after it)
//   io_floor --choose SOURCE TARGET_BYTES TARGET
//       tries every way (1 and 2 threads, and as many as the converter
//       runs, in each mode; pieces of 256 KiB or 1 MiB each way; with the
//       room taken first or not), in seven rounds of each way once, each
//       run after a sync, then the eight fastest again in 15 rounds;
//       prints each way's median seconds and last the fastest of the
//       eight, as the options that run it: "--threads N --piece BYTES
//       --write-piece BYTES --mode MODE" and "--room" where it takes room
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/run_self.h"
#include "platform/block_work.h"
#include "platform/memory.h"

namespace {

struct Way {
  int threads = 1;
  size_t piece = size_t{1} << 20;        // read
  size_t write_piece = size_t{1} << 20;  // written
  // Every thread reads pieces of the source until none is left, then
  // writes pieces of the target (shares); or takes a piece of the one that
  // is less far on at a time (mixed); or half the threads (at least one)
  // write the target while the others read the source (apart). The last
  // two overlap reading with writing.
  enum Mode { kShares, kMixed, kApart } mode = kShares;
  bool room = false;  // the target's room taken before the first write
};

constexpr const char* kModeNames[] = {"shares", "mixed", "apart"};

struct Files {
  int in = -1;
  int out = -1;
  unsigned long long source_bytes = 0;
  unsigned long long target_bytes = 0;
};

// Each thread's buffers: the one written from holds bytes of its own.
struct Buffers {
  TBuffer read;
  TBuffer write;
};

Buffers MakeBuffers(const Way& way) {
  Buffers buffers{NewBuffer(way.piece), NewBuffer(way.write_piece)};
  std::memset(buffers.write.get(), 1, way.write_piece);
  return buffers;
}

// The pieces not yet taken, of the source and of the target: threads
// take the next one when they are free, so that a thread that the system
// holds up leaves its pieces to the others.
struct Cursors {
  std::atomic<unsigned long long> read{0};
  std::atomic<unsigned long long> write{0};
};

// Takes the next piece of the source or the target and reads or writes it;
// false when none is left or on a failure (then `ok` goes false).
bool Piece(const Files& files, const Way& way, Buffers& buffers, Cursors& cursors, bool write, bool& ok) {
  const size_t piece = write ? way.write_piece : way.piece;
  const unsigned long long bytes = write ? files.target_bytes : files.source_bytes;
  const unsigned long long at = (write ? cursors.write : cursors.read).fetch_add(piece);
  if (at >= bytes) return false;
  const size_t n = static_cast<size_t>(std::min<unsigned long long>(piece, bytes - at));
  for (size_t done = 0; done < n;) {
    const ssize_t moved = write
                              ? ::pwrite(files.out, buffers.write.get() + done, n - done, static_cast<off_t>(at + done))
                              : ::pread(files.in, buffers.read.get() + done, n - done, static_cast<off_t>(at + done));
    if (moved <= 0) return ok = false;
    done += static_cast<size_t>(moved);
  }
  return true;
}

// Thread `part` of the way's.
bool RunPart(const Files& files, const Way& way, Buffers& buffers, Cursors& cursors, int part) {
  bool ok = true;
  bool reads = way.mode != Way::kApart || part >= way.threads / 2;
  bool writes = way.mode != Way::kApart || part < way.threads / 2;
  while (ok && (reads || writes)) {
    // Shares: all reading first. Mixed: the one less far on, as a part of
    // the whole (cross-multiplied).
    bool write = !reads;
    if (way.mode == Way::kMixed && reads && writes) {
      write = static_cast<double>(cursors.write.load()) * static_cast<double>(files.source_bytes) <
              static_cast<double>(cursors.read.load()) * static_cast<double>(files.target_bytes);
    }
    if (!Piece(files, way, buffers, cursors, write, ok)) (write ? writes : reads) = false;
  }
  return ok;
}

bool Run(const Files& files, const Way& way, std::vector<Buffers>& buffers) {
  std::atomic<bool> ok{true};
  Cursors cursors;
  std::vector<std::thread> threads;
  for (int part = 1; part < way.threads; ++part) {
    threads.emplace_back([&, part] {
      if (!RunPart(files, way, buffers[static_cast<size_t>(part)], cursors, part)) ok = false;
    });
  }
  if (!RunPart(files, way, buffers[0], cursors, 0)) ok = false;
  for (auto& thread : threads) thread.join();
  return ok;
}

std::vector<Buffers> BuffersFor(const Way& way) {
  std::vector<Buffers> buffers;
  for (int i = 0; i < way.threads; ++i) buffers.push_back(MakeBuffers(way));
  return buffers;
}

int Usage() {
  std::fprintf(stderr,
               "usage: io_floor [--threads N] [--piece BYTES] [--write-piece BYTES] [--mode shares|mixed|apart]\n"
               "                [--room] SOURCE TARGET_BYTES TARGET\n"
               "       io_floor --choose SOURCE TARGET_BYTES TARGET\n");
  return 2;
}

// Opens the source, and the target afresh (empty), with its room taken
// where the way takes it.
bool Open(const char* source, const char* target, const Way& way, Files& files) {
  if (files.in < 0) {
    files.in = ::open(source, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (files.in < 0 || ::fstat(files.in, &st) != 0) return false;
    files.source_bytes = static_cast<unsigned long long>(st.st_size);
  }
  if (files.out >= 0) ::close(files.out);
  ::unlink(target);
  files.out = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (files.out < 0) return false;
  // As the converter does, a file system that cannot leaves it to the writes.
  if (way.room) ::fallocate(files.out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(files.target_bytes));
  return true;
}

std::string Options(const Way& way) {
  return "--threads " + std::to_string(way.threads) + " --piece " + std::to_string(way.piece) + " --write-piece " +
         std::to_string(way.write_piece) + " --mode " + kModeNames[way.mode] + (way.room ? " --room" : "");
}

// One run of the way in a program of its own, as a conversion runs (its
// start, its end and the pages it is given are part of the cost); false
// when it fails.
bool RunApart(const Way& way, const char* source, const char* bytes, const char* target) {
  std::vector<std::string> args{"io_floor",
                                "--threads",
                                std::to_string(way.threads),
                                "--piece",
                                std::to_string(way.piece),
                                "--write-piece",
                                std::to_string(way.write_piece),
                                "--mode",
                                kModeNames[way.mode]};
  if (way.room) args.emplace_back("--room");
  for (const char* arg : {source, bytes, target}) args.emplace_back(arg);
  return RunSelf(args);
}

// Every way, round after round; the fastest last.
int Choose(const char* source, const char* bytes, const char* target) {
  std::vector<int> thread_counts{1, 2, TBlockWork::Workers()};
  std::sort(thread_counts.begin(), thread_counts.end());
  thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()), thread_counts.end());
  std::vector<Way> ways;
  for (int threads : thread_counts) {
    for (Way::Mode mode : {Way::kShares, Way::kMixed, Way::kApart}) {
      if (mode == Way::kApart && threads == 1) continue;
      for (size_t piece : {size_t{256} << 10, size_t{1} << 20}) {
        for (size_t write_piece : {size_t{256} << 10, size_t{1} << 20}) {
          for (bool room : {false, true}) ways.push_back({threads, piece, write_piece, mode, room});
        }
      }
    }
  }
  // Round after round, every way once in each, so that a machine whose
  // speed drifts moves all alike; each way's median. Then the fastest few
  // again, over more rounds: on a busy machine seven rounds of 64 ways
  // have put a way 7 % slower than the best one first.
  const auto medians_of = [&](const std::vector<size_t>& chosen, int rounds, std::vector<double>& medians) {
    std::vector<std::vector<double>> seconds(chosen.size());
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < chosen.size(); ++k) {
        ::unlink(target);
        ::sync();
        const auto start = std::chrono::steady_clock::now();
        if (!RunApart(ways[chosen[k]], source, bytes, target)) return false;
        seconds[k].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    }
    medians.clear();
    for (std::vector<double>& s : seconds) {
      std::sort(s.begin(), s.end());
      medians.push_back(s[s.size() / 2]);
    }
    return true;
  };
  const auto print = [&](size_t w, double median) {
    std::printf("%d thread(s), %-6s, pieces of %4zu KiB read, %4zu KiB written, %-12s: %.4f s\n", ways[w].threads,
                kModeNames[ways[w].mode], ways[w].piece >> 10, ways[w].write_piece >> 10,
                ways[w].room ? "room taken" : "no room taken", median);
  };
  constexpr int kRounds = 7;
  constexpr size_t kFinalists = 8;
  constexpr int kFinalRounds = 15;
  std::vector<size_t> all(ways.size());
  for (size_t w = 0; w < ways.size(); ++w) all[w] = w;
  std::vector<double> medians;
  if (!medians_of(all, kRounds, medians)) return 1;
  for (size_t w = 0; w < ways.size(); ++w) print(w, medians[w]);
  std::vector<size_t> finalists = all;
  std::sort(finalists.begin(), finalists.end(), [&](size_t a, size_t b) { return medians[a] < medians[b]; });
  finalists.resize(std::min(kFinalists, finalists.size()));
  if (!medians_of(finalists, kFinalRounds, medians)) return 1;
  std::printf("the fastest %zu again, %d rounds:\n", finalists.size(), kFinalRounds);
  size_t best = finalists[0];
  double fastest = medians[0];
  for (size_t k = 0; k < finalists.size(); ++k) {
    print(finalists[k], medians[k]);
    if (medians[k] < fastest) {
      fastest = medians[k];
      best = finalists[k];
    }
  }
  ::unlink(target);
  std::printf("%s\n", Options(ways[best]).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Way way;
  bool choose = false;
  int arg = 1;
  for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
    const std::string option = argv[arg];
    if (option == "--choose") {
      choose = true;
    } else if (option == "--mode" && arg + 1 < argc) {
      const std::string name = argv[++arg];
      const auto* found = std::find(std::begin(kModeNames), std::end(kModeNames), name);
      if (found == std::end(kModeNames)) return Usage();
      way.mode = static_cast<Way::Mode>(found - std::begin(kModeNames));
    } else if (option == "--room") {
      way.room = true;
    } else if (option == "--threads" && arg + 1 < argc) {
      way.threads = std::atoi(argv[++arg]);
    } else if (option == "--piece" && arg + 1 < argc) {
      way.piece = way.write_piece = static_cast<size_t>(std::strtoull(argv[++arg], nullptr, 10));
    } else if (option == "--write-piece" && arg + 1 < argc) {
      way.write_piece = static_cast<size_t>(std::strtoull(argv[++arg], nullptr, 10));
    } else {
      return Usage();
    }
  }
  if (argc - arg != 3 || way.threads < (way.mode == Way::kApart ? 2 : 1) || way.threads > 64 ||
      way.piece < kPageBytes || way.piece % kPageBytes != 0 || way.write_piece < kPageBytes ||
      way.write_piece % kPageBytes != 0) {
    return Usage();
  }
  Files files;
  files.target_bytes = std::strtoull(argv[arg + 1], nullptr, 10);
  if (choose) return Choose(argv[arg], argv[arg + 1], argv[arg + 2]);
  std::vector<Buffers> buffers = BuffersFor(way);
  if (!Open(argv[arg], argv[arg + 2], way, files)) return 1;
  const bool ok = Run(files, way, buffers);
  ::close(files.in);
  return ::close(files.out) == 0 && ok ? 0 : 1;
}
