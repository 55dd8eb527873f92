// How much data the conversions move at a time, and on how many threads:
// the sizes that decide speed and memory, each with its reason, in one
// place.
#pragma once

#include <cstddef>

namespace tuning {

// Bytes a file is read or written in at a time (a block of a file, the
// buffer of an output file, a piece of a KVD file): large enough that a
// system call costs little beside the copying it does, small enough that a
// thread's two buffers stay in the processor's second-level cache.
constexpr size_t kFileBlockBytes = size_t{1} << 20;

// An input file's own buffer, for headers, tables and other small reads;
// bulk data is read in blocks or straight into the caller's memory.
constexpr size_t kInputBufferBytes = size_t{64} << 10;

// Pixels handed on at a time: by a scan of a bitmap in order, and in a
// block of the encoder's block work (whole rows where rows fit). 256 KiB of
// pixels, a quarter of a file block: a block's pixels and the records or
// bytes made of them stay in the cache together.
constexpr size_t kScanPixels = size_t{1} << 16;

// Pixels turned into BMP bytes at a time within a block being written:
// 64 KiB of pixels, which stay in the first-level cache while their bytes
// are made.
constexpr size_t kChunkPixels = size_t{1} << 14;

// The most threads block work runs, this one included. The conversions are
// bound by copying to and from the system: two to four threads reach the
// I/O floor, and each one more holds a few more MiB of buffers without
// making a run faster.
constexpr int kMaxWorkers = 4;

}  // namespace tuning
