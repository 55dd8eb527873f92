// The I/O floor of a conversion: reads the source and writes as many bytes
// as the target holds, and nothing else, on as many threads as the
// converter runs its blocks on (each reads its share of the source, then
// writes its share of the target), in the converter's pieces: a reader's
// (tuning::kReaderPieceBytes) for reading, an output block
// (tuning::kFileBlockBytes) for writing, from buffers written only as far
// as the pieces need. A conversion cannot cost less than this.
//   io_floor SOURCE TARGET_BYTES TARGET
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/block_work.h"
#include "platform/tuning.h"

namespace {

constexpr size_t kReadPiece = tuning::kReaderPieceBytes;
constexpr size_t kWritePiece = tuning::kFileBlockBytes;

// Thread `part` of `parts`: its share of the source, read, then its share
// of the target, written.
bool Share(int in, int out, unsigned long long source_bytes, unsigned long long target_bytes, int part, int parts) {
  const auto range = [&](unsigned long long bytes, size_t piece, unsigned long long& from, unsigned long long& to) {
    // Whole pieces to each thread.
    const unsigned long long pieces = (bytes + piece - 1) / piece;
    from = std::min(bytes, pieces * part / parts * piece);
    to = std::min(bytes, pieces * (part + 1) / parts * piece);
  };
  unsigned long long from, to;
  range(source_bytes, kReadPiece, from, to);
  std::vector<char> read(static_cast<size_t>(std::min<unsigned long long>(kReadPiece, to - from)));
  for (unsigned long long at = from; at < to;) {
    const ssize_t got = ::pread(in, read.data(), static_cast<size_t>(std::min<unsigned long long>(kReadPiece, to - at)),
                                static_cast<off_t>(at));
    if (got <= 0) return false;
    at += static_cast<unsigned long long>(got);
  }
  range(target_bytes, kWritePiece, from, to);
  std::vector<char> write(static_cast<size_t>(std::min<unsigned long long>(kWritePiece, to - from)), 1);
  for (unsigned long long at = from; at < to;) {
    const size_t n = static_cast<size_t>(std::min<unsigned long long>(kWritePiece, to - at));
    if (::pwrite(out, write.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return false;
    at += n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: io_floor SOURCE TARGET_BYTES TARGET\n");
    return 2;
  }
  const unsigned long long target_bytes = std::strtoull(argv[2], nullptr, 10);
  int in = ::open(argv[1], O_RDONLY);
  struct stat source;
  if (in < 0 || ::fstat(in, &source) != 0) return 1;
  int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  const int parts = TBlockWork::Workers();
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int part = 1; part < parts; ++part) {
    threads.emplace_back([&, part] {
      if (!Share(in, out, static_cast<unsigned long long>(source.st_size), target_bytes, part, parts)) ok = false;
    });
  }
  if (!Share(in, out, static_cast<unsigned long long>(source.st_size), target_bytes, 0, parts)) ok = false;
  for (auto& thread : threads) thread.join();
  ::close(in);
  return ::close(out) == 0 && ok ? 0 : 1;
}
