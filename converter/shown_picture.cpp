// Writes the open mode's scaled pictures (see shown_picture.h), decoded by
// libkvd's scaled decoder straight into the rows of a bottom-up BMP file.
#include "converter/shown_picture.h"

#include <cstring>
#include <vector>

#include "libkvd/kvd.h"
#include "platform/bmp/bmp_format.h"
#include "platform/file_names.h"
#include "platform/graphics.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/sysutils.h"
#include "platform/winapi/winapi.h"

using namespace bmp_format;

// Saving is one pull through the decoder: SaveScaledKvdAsBmp sets up a Source and a Target, and
// the decoder calls ReadSource for bytes and PutRow for each scaled row, handing back their
// addresses as untyped user pointers. The callbacks report failure by return value only; the
// status that comes back is turned into an exception once the decoder has returned. The target's
// size, layout and headers must be set before decoding starts, since PutRow places rows by them.
void ShownPictureSize(int width, int height, int& shown_width, int& shown_height) {
  uint32_t w = 0;
  uint32_t h = 0;
  kvd_fit(static_cast<uint32_t>(width), static_cast<uint32_t>(height), kShownPictureSide, &w, &h);
  shown_width = static_cast<int>(w);
  shown_height = static_cast<int>(h);
}

namespace {

struct Source {
  TInputFile file;
  int error = 0;
};

// A failure is reported only when no bytes arrived, so whatever was read before it is still
// delivered; zero bytes without an error returns 0, the end of the input.
long long ReadSource(void* user, void* buffer, size_t size) {
  auto* source = static_cast<Source*>(user);
  const size_t got = source->file.Read(buffer, size);
  if (got == 0 && source->file.Error()) {
    source->error = source->file.Error();
    return -1;
  }
  return static_cast<long long>(got);
}

struct Target {
  TOutputFile file;
  Bmp24Layout layout;
  uint32_t width;
  uint32_t height;
};

// One row, top row first, into its place in the file, padding and all.
int PutRow(void* user, uint32_t row, const void* pixels) {
  auto* target = static_cast<Target*>(user);
  const Bmp24Layout& layout = target->layout;
  // Rows are stored bottom-up: with a height of 3, row 0 goes two rows past pixel_offset and row 2
  // right at it. Widening before the multiplication keeps large offsets from wrapping at 32 bits.
  const uint64_t offset = layout.pixel_offset + uint64_t{target->height - 1 - row} * layout.row_bytes;
  const size_t bytes = static_cast<size_t>(layout.row_bytes);
  unsigned char* at = target->file.ReserveAt(offset, bytes);
  if (!at) return 1;
  const size_t pixel_bytes = size_t{target->width} * 3;
  std::memcpy(at, pixels, pixel_bytes);
  // BMP rows fill a multiple of four bytes: 5 pixels take 15 bytes, leaving one to clear.
  std::memset(at + pixel_bytes, 0, bytes - pixel_bytes);
  return 0;
}

struct DecoderFree {
  void operator()(kvd_decoder* decoder) const { kvd_decoder_free(decoder); }
};

}  // namespace

void SaveScaledKvdAsBmp(const std::string& source_name, const std::string& target_name, int width, int height) {
  Source source;
  if (int code = source.file.Open(source_name)) throw EInOutError(code);
  // Declared after source, so it is freed first, while the Source it points to still exists.
  std::unique_ptr<kvd_decoder, DecoderFree> decoder(kvd_decoder_new());
  if (!decoder) throw EOutOfMemory("Out of memory");
  // The system colours of this machine, as every other picture of the
  // converter paints them.
  std::vector<uint32_t> colors(256);
  for (size_t i = 0; i < colors.size(); ++i) colors[i] = SystemColor(static_cast<int>(i));
  kvd_decoder_set_system_colors(decoder.get(), colors.data(), colors.size());
  kvd_decoder_set_stream(decoder.get(), ReadSource, &source);

  Target target;
  target.width = static_cast<uint32_t>(width);
  target.height = static_cast<uint32_t>(height);
  target.layout = Bmp24LayoutOf(target.width, target.height);
  if (int code = target.file.Create(target_name)) RaiseCannotCreate(ExpandFileName(target_name), code);
  if (target.file.EnsureRoom(target.layout.file_size) != 0) throw EInOutError(kErrorDiskFull);
  unsigned char header[kFileHeaderSize + kInfoHeaderSize];
  PutBmp24Headers(target.layout, target.width, target.height, header);
  if (target.file.WriteAt(0, header, sizeof header) != 0) WriteFailed();

  const int status = kvd_decoder_read_scaled(decoder.get(), target.width, target.height, KVD_BGR, PutRow, &target);
  switch (status) {
    case KVD_OK:
      break;
    case KVD_ERROR_TRUNCATED:
      throw EInOutError(kErrorReadBeyondEnd);
    case KVD_ERROR_READ:
      // ReadSource stored this code before returning -1, as the status alone doesn't carry it.
      throw EInOutError(source.error);
    case KVD_ERROR_NO_MEMORY:
      throw EOutOfMemory("Out of memory");
    case KVD_ERROR_STOPPED:
      // PutRow returned nonzero because it got no room for a row.
      WriteFailed();
    default:
      throw EInvalidGraphic(kvd_error_message(status));
  }
  // Reached only after every row succeeded; each failure above throws before the commit.
  if (int code = target.file.Commit()) {
    if (code == ERROR_FILE_EXISTS) RaiseCannotCreate(ExpandFileName(target_name), code);
    WriteFailed();
  }
}
