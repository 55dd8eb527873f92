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

// Pixels handed on at a time by a scan of a bitmap in order: 256 KiB of
// pixels, a quarter of a file block, which stay in the cache beside the
// records or bytes made of them.
constexpr size_t kScanPixels = size_t{1} << 16;

// Bytes a reader at any position (TPixelReader: a BMP file's rows, a KVD
// file's records) reads at a time into a buffer of its own: a quarter of a
// file block, since up to four readers work at once and each one's buffer
// should stay in its processor's second-level cache beside the pixels it
// makes.
constexpr size_t kReaderPieceBytes = size_t{256} << 10;

// The pixels of a block of the encoder's block work (whole rows where rows
// fit): as many as a reader's piece holds of a 24-bit BMP file's bytes, so
// that the block is read in one read of a whole piece. A piece read whole
// goes faster than a smaller one (a picture of 900 MB read on four threads
// in pieces of 180 KiB took 8 % longer than in pieces of 256 KiB), which
// outweighs the larger room the block's records take (1 MiB, for noise).
constexpr size_t kEncodeBlockPixels = kReaderPieceBytes / 3;

// The grains in which a KVD file made in blocks is written (BMP to KVD,
// each block's records written on their own): each write runs from one
// multiple of this to another (but at the file's ends), and a block leaves
// what it has of the grain it ends in to the block after it. The system
// caches a write's bytes in pieces no larger than the write's start is
// aligned to, so such writes are held in fewer, larger pieces than writes
// that start on any page: the busy pictures' 288 MB of records took 0.93
// of the time in grains of 128 KiB that they took in pages (32 and 64 KiB
// in between, 256 KiB no faster). It costs each thread a grain of room.
constexpr size_t kWriteGrainBytes = size_t{128} << 10;

// The first piece of a KVD file: read when the file is opened, for its
// header and the record after it; and the first piece a KVD reader reads
// at a new place, doubled with each piece after it up to kReaderPieceBytes,
// so that a short stretch reads little more than it needs. A page.
constexpr size_t kFirstPieceBytes = size_t{4} << 10;

// Pixels the encoder turns into records at a time when it writes them
// straight into a record file's buffer (a picture read in order): their
// records, 192 KiB at most, fit the room that buffer gives at once.
constexpr size_t kEncodePixels = size_t{1} << 14;

// Pixels the encoder makes where a reader, finding the changes of colour
// by comparing the file's bytes (TPixelReader::Changes), stops at one that
// comes fewer than kRunPaidPixels after the one before: a few pixels of a
// shape's edge, and a little after it, before it asks the reader again. A
// stretch of kRunPaidPixels or more, which paid for the asking, starts the
// parts at that size again; while the reader finds none, or shorter ones,
// the parts double, up to a block, so that a busy picture asks seldom.
constexpr size_t kRunCheckPixels = 16;
constexpr size_t kRunPaidPixels = 64;

// A block's KVD records that go into the file's buffer, gathered with
// those of the blocks before and after it into one write, instead of a
// write of their own: up to 64 KiB (a picture of shapes makes a few
// hundred bytes a block), where a write costs more than the copy. Such a
// block does not wait for the blocks before it: its records are kept until
// their turn, up to 1 MiB of them at once (with what keeping each block
// costs besides, so that blocks of no records are bounded too).
constexpr size_t kGatheredRecordBytes = size_t{64} << 10;
constexpr size_t kKeptRecordBytes = size_t{1} << 20;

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
