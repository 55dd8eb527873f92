// Defines TBitmap::SaveToFile (graphics.h): writing Windows BMP files. An
// uncompressed 24-bit bottom-up file, written in blocks on every processor
// where the picture can be read at any position, else from the end of the
// file as the scan gives the rows. The format is described in bmp_format.h.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/block_work.h"
#include "platform/bmp/bmp_format.h"
#include "platform/bmp/bmp_kernels.h"
#include "platform/file_names.h"
#include "platform/graphics.h"
#include "platform/output_file.h"
#include "platform/sysutils.h"
#include "platform/tuning.h"
#include "platform/winapi/winapi.h"

using namespace bmp_format;

namespace {

// Puts `count` pixels at dst as blue, green and red bytes, and nothing
// after them.
void ColorsToBgr(const TColor* src, size_t count, unsigned char* dst) {
  bmp_kernels::ColorsToBgr24(bmp_kernels::ChosenPath(), src, count, dst);
}

// Fills n pixels' blue, green and red bytes at dst from the scan.
void PutBgr(TBitmapScan& scan, unsigned char* dst, size_t n) {
  while (n > 0) {
    size_t count;
    const TColor* src = scan.Next(n, count);
    if (count == 0) ReadFailed();
    ColorsToBgr(src, count, dst);
    dst += 3 * count;
    n -= count;
  }
}

// How the rows of a 24-bit bottom-up BMP are cut for writing: blocks of
// whole rows, each written at once, or pieces of a row wider than a block.
struct BmpRowsLayout {
  uint32_t pixel_offset;
  uint64_t row_bytes;
  size_t width;
  uint64_t height;
  size_t padding;

  uint64_t RowOffset(uint64_t y) const { return pixel_offset + (height - 1 - y) * row_bytes; }
  bool WholeRows() const { return row_bytes <= TOutputFile::kBlockSize; }
  uint64_t RowsPerBlock() const { return TOutputFile::kBlockSize / row_bytes; }
  static size_t PiecePixels() { return TOutputFile::kBlockSize / 3; }
  uint64_t PiecesPerRow() const { return (width + PiecePixels() - 1) / PiecePixels(); }

  uint64_t Blocks() const {
    return WholeRows() ? (height + RowsPerBlock() - 1) / RowsPerBlock() : height * PiecesPerRow();
  }
  // Where block `block` lies in the file, and how many bytes it holds.
  uint64_t BlockOffset(uint64_t block) const {
    if (WholeRows()) {
      const uint64_t y0 = block * RowsPerBlock();
      return RowOffset(y0 + BlockRows(y0) - 1);  // its last row comes first in the file
    }
    return RowOffset(block / PiecesPerRow()) + uint64_t(PieceX(block)) * 3;
  }
  size_t BlockBytes(uint64_t block) const {
    if (WholeRows()) return static_cast<size_t>(BlockRows(block * RowsPerBlock()) * row_bytes);
    const size_t n = PieceCount(block);
    return 3 * n + (PieceX(block) + n == width ? padding : 0);
  }
  // Fills the block's bytes at dst as they stand in the file, taking the
  // pixels in scan order from put(first pixel, count, where they go).
  template <typename Put>
  void FillBlock(uint64_t block, unsigned char* dst, Put put) const {
    if (WholeRows()) {
      const uint64_t y0 = block * RowsPerBlock();
      const uint64_t rows = BlockRows(y0);
      for (uint64_t j = 0; j < rows; ++j) {
        unsigned char* row = dst + (rows - 1 - j) * row_bytes;
        put((y0 + j) * width, width, row);
        std::memset(row + 3 * width, 0, padding);
      }
    } else {
      const size_t n = PieceCount(block);
      put(block / PiecesPerRow() * width + PieceX(block), n, dst);
      std::memset(dst + 3 * n, 0, BlockBytes(block) - 3 * n);
    }
  }

 private:
  uint64_t BlockRows(uint64_t y0) const { return std::min(RowsPerBlock(), height - y0); }
  size_t PieceX(uint64_t block) const { return static_cast<size_t>(block % PiecesPerRow()) * PiecePixels(); }
  size_t PieceCount(uint64_t block) const { return std::min(PiecePixels(), width - PieceX(block)); }
};

// Writes the rows in blocks on every processor, each block read, converted
// and written by one thread with the pass's reader and memory.
void SaveInBlocks(TReadPass& pass, const TOutputFile& file, const BmpRowsLayout& rows) {
  // Each thread's memory: its block, placed at its file position's offset
  // within a page (memory.h), then its chunk of pixels (both whole pages).
  constexpr size_t kColorBytes = tuning::kChunkPixels * sizeof(TColor);
  constexpr size_t kRoomBytes = PlacedBytes(TOutputFile::kBlockSize);
  pass.GiveEach(kRoomBytes + kColorBytes);
  TBlockWork work;
  pass.Run(work, rows.Blocks(), [&](TPixelReader& reader, unsigned char* memory, uint64_t block) {
    TColor* const colors = reinterpret_cast<TColor*>(memory + kRoomBytes);
    unsigned char* const at = PlacedAt(memory, rows.BlockOffset(block));
    rows.FillBlock(block, at, [&](uint64_t first, size_t count, unsigned char* dst) {
      if (reader.ReadBgrAt(first, count, dst)) return;
      while (count > 0) {
        const size_t n = std::min(count, tuning::kChunkPixels);
        reader.ReadAt(first, n, colors);
        ColorsToBgr(colors, n, dst);
        first += n;
        count -= n;
        dst += 3 * n;
      }
    });
    if (file.WriteAt(rows.BlockOffset(block), at, rows.BlockBytes(block)) != 0) WriteFailed();
  });
}

// Writes the rows as the scan gives them, from the end of the file, a
// block at a time.
void SaveInOrder(const TBitmap& bitmap, TOutputFile& file, const BmpRowsLayout& rows) {
  TBitmapScan scan(bitmap);
  for (uint64_t block = 0; block < rows.Blocks(); ++block) {
    unsigned char* at = file.ReserveAt(rows.BlockOffset(block), rows.BlockBytes(block));
    if (!at) WriteFailed();
    rows.FillBlock(block, at, [&](uint64_t, size_t count, unsigned char* dst) { PutBgr(scan, dst, count); });
  }
}

}  // namespace

void TBitmap::SaveToFile(const std::string& path) const {
  const Bmp24Layout layout = Bmp24LayoutOf(static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
  const uint64_t row_bytes = layout.row_bytes;
  const uint64_t image_size = layout.image_size;
  const uint32_t pixel_offset = layout.pixel_offset;
  const uint64_t file_size = layout.file_size;
  // The header's sizes are 32-bit: a larger file is no BMP file.
  if (file_size > 0xFFFFFFFFu) {
    throw EInvalidGraphic(
        Format("A picture of %d x %d pixels does not fit a BMP file (it would take %llu bytes, "
               "and a BMP file holds less than 4 GiB)",
               width_, height_, static_cast<unsigned long long>(file_size)));
  }
  TOutputFile file;
  const auto create = [&] {
    if (int code = file.Create(path)) {
      RaiseCannotCreate(ExpandFileName(path), code);
    }
    // A file larger than the disk has room for fails before any of it is
    // written, rather than once the disk is full.
    if (file.EnsureRoom(file_size) != 0) throw EInOutError(kErrorDiskFull);
    // Straight to the file: the rows after it are written in blocks, from
    // the end of the file.
    unsigned char header[kFileHeaderSize + kInfoHeaderSize];
    PutBmp24Headers(layout, static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), header);
    if (file.WriteAt(0, header, pixel_offset) != 0) WriteFailed();
  };
  create();
  // The picture comes top row first and the file holds it bottom row first.
  if (image_size > 0) {
    const BmpRowsLayout rows{pixel_offset, row_bytes, static_cast<size_t>(width_), uint64_t(height_),
                             static_cast<size_t>(row_bytes - uint64_t(uint32_t(width_)) * 3)};
    ReadAnywhereOrInOrder([&](TReadPass& pass) { SaveInBlocks(pass, file, rows); },
                          [&](bool again) {
                            if (again) create();  // afresh: a new temporary file
                            SaveInOrder(*this, file, rows);
                          });
  }
  if (int code = file.Commit()) {
    // A file of the target's name that appeared while this one was written
    // stays: the target could not be created after all.
    if (code == ERROR_FILE_EXISTS) RaiseCannotCreate(ExpandFileName(path), code);
    WriteFailed();
  }
}
