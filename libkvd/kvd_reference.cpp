// The reference codec of kvd_reference.h: the format's description, step by
// step.
#include "libkvd/kvd_reference.h"

#include <cstring>

namespace kvd_reference {

namespace {

void PutRecord(std::vector<unsigned char>& out, int32_t x, int32_t y, uint32_t color) {
  const int32_t fields[3] = {x, y, static_cast<int32_t>(color)};
  const auto* bytes = reinterpret_cast<const unsigned char*>(fields);
  out.insert(out.end(), bytes, bytes + sizeof fields);
}

}  // namespace

std::vector<unsigned char> Encode(const std::vector<TColor>& pixels, int width, int height) {
  std::vector<unsigned char> out;
  PutRecord(out, width, height, pixels[0]);
  for (size_t i = 1; i < pixels.size(); ++i) {
    if (pixels[i] != pixels[i - 1]) {
      PutRecord(out, static_cast<int32_t>(i % size_t(width)), static_cast<int32_t>(i / size_t(width)), pixels[i]);
    }
  }
  PutRecord(out, 0, height, kvd_format::kEndColor);
  return out;
}

TPicture Decode(const unsigned char* bytes, size_t size, const kvd_format::TSystemColors& colors) {
  TPicture picture;
  const size_t records = size / sizeof(TKvdRecord);
  const auto record = [&](size_t index) {
    TKvdRecord r;
    std::memcpy(&r, bytes + index * sizeof r, sizeof r);
    return r;
  };
  if (records == 0) {
    picture.status = KVD_ERROR_TRUNCATED;
    return picture;
  }
  const TKvdRecord header = record(0);
  picture.width = header.X;
  picture.height = header.Y;
  if (header.X < 1 || header.Y < 1) {
    picture.status = KVD_ERROR_SIZE;
    return picture;
  }
  const uint64_t total = kvd_format::PixelCount(header.X, header.Y);
  TColor color = colors.Paint(static_cast<TColor>(header.Color));
  uint64_t earliest = 0;  // the first pixel a change may still be at
  for (size_t i = 1; i < records; ++i) {
    const TKvdRecord change = record(i);
    const bool inside = change.X >= 0 && change.X < header.X && change.Y >= 0 && change.Y < header.Y;
    const uint64_t at = inside ? uint64_t(change.Y) * uint64_t(header.X) + uint64_t(change.X) : total;
    // A record the scan never meets: the colour in force fills the rest.
    if (!inside || at < earliest) {
      picture.pixels.resize(static_cast<size_t>(total), color);
      return picture;
    }
    picture.pixels.resize(static_cast<size_t>(at), color);
    color = colors.Paint(static_cast<TColor>(change.Color));
    earliest = at + 1;
  }
  // The file ended before a record said where the last colour stops.
  picture.status = KVD_ERROR_TRUNCATED;
  picture.pixels.clear();
  return picture;
}

}  // namespace kvd_reference
