// Codec throughput beside a memcpy of the same bytes. The KVD files live in
// the system's temporary folder (in the page cache), so the figures are the
// codec's own work plus the system's copy into the cache.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/pictures.h"
#include "converter/kvd_unit.h"

namespace {

constexpr int kWidth = 2000;
constexpr int kHeight = 1500;

std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("kvd-bench-") + std::to_string(::getpid()) + name))
      .string();
}

// The picture in memory, as the codec meets it when a caller paints.
void Paint(TBitmap& bitmap, bool noise) {
  MakePicture(bitmap, noise ? "noise" : "shapes", kWidth, kHeight);
  bitmap.Pixels();
}

void BM_Encode(benchmark::State& state) {
  TBitmap bitmap;
  Paint(bitmap, state.range(0) != 0);
  std::string path = TempPath(".kvd");
  for (auto _ : state) WriteKvdFile(path, bitmap);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bitmap.PixelCount()) * 4);
  state.counters["kvd_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::filesystem::remove(path);
}

void BM_Decode(benchmark::State& state) {
  TBitmap bitmap;
  Paint(bitmap, state.range(0) != 0);
  std::string path = TempPath(".kvd");
  WriteKvdFile(path, bitmap);
  TBitmap decoded;
  for (auto _ : state) ReadKvdFile(path, decoded);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bitmap.PixelCount()) * 4);
  std::filesystem::remove(path);
}

// The yardstick: copying the picture's pixels, and a KVD file's bytes.
void BM_Memcpy(benchmark::State& state) {
  size_t bytes = state.range(0) ? size_t{kWidth} * kHeight * 12 : size_t{kWidth} * kHeight * 4;
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size_t{kWidth} * kHeight * 4));
}

}  // namespace

// Argument: 1 = noise (every pixel a record), 0 = flat shapes.
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Argument: 1 = as many bytes as the noisy KVD file, 0 = as the pixels.
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
