// The fuzz targets' own helpers, picture comparison too: they link no GoogleTest, hence not the test support.
// Files of this process's own for the readers that take a path, and pictures compared, a difference ending the
// run as a finding.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/graphics.h"

namespace fuzz {

// A path for this process's scratch file `name`: in /dev/shm when there is
// one (no disk traffic), else in the temporary folder; the pid keeps
// parallel fuzzing jobs apart.
inline std::string ScratchPath(const char* name) {
  static const std::string folder = [] {
    if (::access("/dev/shm", W_OK) == 0) return std::string("/dev/shm");
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp");
  }();
  return folder + "/kvd-fuzz-" + std::to_string(::getpid()) + "-" + name;
}

// Replaces the file's content with the given bytes.
inline void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// Ends the run as a finding when the two pictures differ in size or in any
// pixel.
inline void ExpectSamePicture(const TBitmap& expected, const TBitmap& actual, const char* what) {
  if (expected.Width() != actual.Width() || expected.Height() != actual.Height()) {
    std::fprintf(stderr, "%s: size %d x %d became %d x %d\n", what, expected.Width(), expected.Height(), actual.Width(),
                 actual.Height());
    std::abort();
  }
  const size_t count = expected.PixelCount();
  // memcmp first: a loop here would be instrumented for the fuzzer pixel by
  // pixel and cost more than the code under test.
  if (count == 0 || std::memcmp(expected.Pixels(), actual.Pixels(), count * sizeof(TColor)) == 0) return;
  for (size_t i = 0; i < count; ++i) {
    if (expected.Pixels()[i] != actual.Pixels()[i]) {
      std::fprintf(stderr, "%s: pixel %zu (x %zu, y %zu) 0x%08X became 0x%08X\n", what, i,
                   i % static_cast<size_t>(expected.Width()), i / static_cast<size_t>(expected.Width()),
                   expected.Pixels()[i], actual.Pixels()[i]);
      std::abort();
    }
  }
}

// Pictures up to this many pixels are round-tripped after decoding. Larger
// ones come only from tiny run-length or one-record files that claim a big
// size; writing them out again would cost far more than the decoding they
// test, and the fault tests cover pictures at the size limits.
constexpr size_t kRoundTripPixels = size_t{1} << 16;

// True when a KVD file begins with a header of a picture larger than
// kRoundTripPixels that the code under test takes (`taken`): decoding it
// visits every pixel, which takes long and tells nothing that a smaller
// picture does not. Sizes that it refuses are not skipped, since refusing
// them is what is tested there.
inline bool SkipLargeKvdPicture(const uint8_t* data, size_t size, bool (*taken)(int64_t width, int64_t height)) {
  if (size < 8) return false;
  int32_t width, height;
  std::memcpy(&width, data, 4);
  std::memcpy(&height, data + 4, 4);
  return width > 0 && height > 0 && taken(width, height) && int64_t{width} * height > int64_t{kRoundTripPixels};
}

}  // namespace fuzz
