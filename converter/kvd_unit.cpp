#include "kvd_unit.h"

#include <algorithm>
#include <bit>

#include "platform/files.h"
#include "platform/sysutils.h"
#include "platform/winapi/winapi.h"

static_assert(std::endian::native == std::endian::little,
              "records are stored in memory order, which must be little-endian");

namespace {

// The attribute bits of the file being decoded, from SaveAttributes to
// RestoreAttributes.
DWORD saved_attributes = INVALID_FILE_ATTRIBUTES;

int32_t AsField(TColor color) { return static_cast<int32_t>(color); }

}  // namespace

void SaveAttributes(const std::string& file_name) {
  saved_attributes = GetFileAttributesA(file_name.c_str());
  if (saved_attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesA(file_name.c_str(), 0);
}

void RestoreAttributes(const std::string& file_name) {
  // A failed query stored nothing worth putting back.
  if (saved_attributes != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesA(file_name.c_str(), saved_attributes);
  }
}

void WriteKvdFile(const std::string& file_name, const TBitmap& bitmap) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  if (width <= 0 || height <= 0) {
    throw EInvalidGraphic(Format("Cannot store a picture of %d x %d pixels", width, height));
  }
  TRecordFile<TKvdRecord> file;
  file.Rewrite(file_name);

  TColor current = bitmap.Pixel(0, 0);
  file.Seek(0);
  file.Write(TKvdRecord{width, height, AsField(current)});

  int64_t changes = 0;
  // Every row of the picture, then the row just below it, whose pixels all
  // read as the invalid colour: its first pixel ends the file.
  for (int y = 0; y < height; ++y) {
    const TColor* row = bitmap.ScanLine(y);
    for (int x = 0; x < width; ++x) {
      if (row[x] != current) {
        current = row[x];
        ++changes;
        file.Seek(changes);
        file.Write(TKvdRecord{x, y, AsField(current)});
      }
    }
  }
  if (current != kInvalidColor) {
    ++changes;
    file.Seek(changes);
    file.Write(TKvdRecord{0, height, AsField(kInvalidColor)});
  }
  file.Close();
}

namespace {

void DecodeRecords(TRecordFile<TKvdRecord>& file, TBitmap& bitmap) {
  TKvdRecord header;
  file.Seek(0);
  file.Read(header);
  if (header.X <= 0 || header.Y <= 0 || !BitmapSizeAllowed(header.X, header.Y)) {
    throw EInvalidGraphic(Format("KVD image size %d x %d is not supported", header.X, header.Y));
  }
  bitmap.SetWidth(header.X);
  bitmap.SetHeight(header.Y);

  const int64_t width = header.X;
  const int64_t total = width * header.Y;
  TColor* pixels = bitmap.Pixels();
  TColor color = TBitmap::PaintColor(static_cast<TColor>(header.Color));

  int64_t index = 1;
  TKvdRecord pending;
  file.Seek(index);
  file.Read(pending);

  // Pixels before `painted` are done. A pending record applies only when
  // the scan meets its pixel, which must lie inside the picture and not
  // before `earliest` (at most one record is taken per pixel).
  int64_t painted = 0;
  int64_t earliest = 0;
  while (true) {
    bool inside = pending.X >= 0 && pending.X < width && pending.Y >= 0 && pending.Y < header.Y;
    int64_t at = inside ? pending.Y * width + pending.X : -1;
    if (at < earliest) break;  // never met: the colour in force fills the rest
    std::fill(pixels + painted, pixels + at, color);
    painted = at;
    earliest = at + 1;
    color = TBitmap::PaintColor(static_cast<TColor>(pending.Color));
    ++index;
    file.Seek(index);
    file.Read(pending);
  }
  std::fill(pixels + painted, pixels + total, color);
}

}  // namespace

void ReadKvdFile(const std::string& file_name, TBitmap& bitmap) {
  SaveAttributes(file_name);
  try {
    TRecordFile<TKvdRecord> file;
    file.Reset(file_name);
    DecodeRecords(file, bitmap);
    file.Close();
  } catch (...) {
    RestoreAttributes(file_name);
    throw;
  }
  RestoreAttributes(file_name);
}
