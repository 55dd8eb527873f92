// The KVD format in its plainest form, as its description in kvd.h reads:
// a picture in, a whole file out, and back, one pixel and one record at a
// time. Slow on purpose: the fast encoder and decoder (kvd_format.h) are
// tested against it on every path they can take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libkvd/kvd_format.h"

namespace kvd_reference {

// The file of a picture of width x height (each at least 1), its pixels
// 0x00BBGGRR in scan order: the header, a record at every pixel whose
// colour differs from the one before, the terminator.
std::vector<unsigned char> Encode(const std::vector<TColor>& pixels, int width, int height);

// A decoded file: its status (KVD_OK, KVD_ERROR_TRUNCATED, KVD_ERROR_SIZE),
// its size, and its pixels when it decoded.
struct TPicture {
  kvd_status status = KVD_OK;
  int width = 0;
  int height = 0;
  std::vector<TColor> pixels;
};

// The picture of a file's bytes, with the system colours given.
TPicture Decode(const unsigned char* bytes, size_t size,
                const kvd_format::TSystemColors& colors = kvd_format::TSystemColors());

}  // namespace kvd_reference
