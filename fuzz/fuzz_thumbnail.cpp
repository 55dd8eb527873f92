// KVD files through the scaled decoder that the picture loaders share (the
// Windows thumbnail handler, the gdk-pixbuf loader), in pieces of sizes the
// input chooses, at a thumbnail size it chooses.
//
// Input: one byte choosing the pieces, one the thumbnail's side (1 to 256),
// then the file. No input may crash the decoder, hang it or make it
// allocate without bound; every output row must come once, in order; and a
// file that decodes must give, for each output pixel, the rounded average
// of the pixels the whole decoder gives for the source pixels it covers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "libkvd/kvd_thumbnail.h"
#include "platform/graphics.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Each output pixel from the whole picture, computed plainly.
void CheckAverages(const uint8_t* data, size_t size, const std::vector<TColor>& out, int out_width, int out_height) {
  TKvdDecoder whole;
  whole.Feed(data, size);
  const int width = whole.Width();
  const int height = whole.Height();
  std::vector<TColor> pixels(size_t(width) * size_t(height));
  if (whole.Read(pixels.data(), pixels.size()) != pixels.size()) Fault("the whole decoder stopped short");
  std::vector<uint64_t> sums(out.size() * 4, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t at =
          size_t(int64_t(y) * out_height / height) * size_t(out_width) + size_t(int64_t(x) * out_width / width);
      const TColor c = pixels[size_t(y) * size_t(width) + size_t(x)];
      for (int k = 0; k < 3; ++k) sums[at * 4 + size_t(k)] += (c >> (8 * k)) & 0xFF;
      sums[at * 4 + 3] += 1;
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t n = sums[i * 4 + 3];
    TColor expected = 0;
    for (int k = 0; k < 3; ++k) expected |= TColor((sums[i * 4 + size_t(k)] + n / 2) / n) << (8 * k);
    if (out[i] != expected) {
      std::fprintf(stderr, "output pixel %zu: %06x, the average is %06x\n", i, out[i], expected);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  const size_t piece = size_t{1} + data[0] % 64;
  const int max_side = 1 + data[1];
  data += 2;
  size -= 2;
  if (fuzz::SkipLargeKvdPicture(data, size, BitmapSizeAllowed)) return -1;

  TScaledKvdDecoder decoder;
  std::vector<TColor> out;
  int next_row = 0;
  bool refused = false;
  try {
    for (size_t at = 0; at < size && !refused; at += piece) {
      // Each piece in a buffer of its own, freed after the call, so that a
      // decoder that kept a pointer into it is caught.
      const size_t n = std::min(piece, size - at);
      std::vector<uint8_t> copy(data + at, data + at + n);
      decoder.Feed(copy.data(), n);
      if (decoder.HasHeader() && !decoder.Started()) {
        if (!BitmapSizeAllowed(decoder.Width(), decoder.Height())) {
          refused = true;  // as the handler refuses it
        } else {
          int out_width = 0, out_height = 0;
          FitThumbnail(decoder.Width(), decoder.Height(), max_side, out_width, out_height);
          out.reserve(size_t(out_width) * size_t(out_height));
          decoder.Start(out_width, out_height, [&](int row, const TColor* pixels) {
            if (row != next_row || row >= decoder.OutHeight()) Fault("an output row out of order");
            ++next_row;
            out.insert(out.end(), pixels, pixels + decoder.OutWidth());
          });
        }
      }
    }
    if (refused || !decoder.Started()) return 0;
    decoder.Finish();
  } catch (const kvd_format::EKvdError&) {
    return 0;  // damaged or cut: refused, as ReadKvdFile refuses it
  }
  if (!decoder.Complete() || next_row != decoder.OutHeight()) Fault("a decoded file without all its rows");
  if (decoder.OutWidth() < 1 || decoder.OutWidth() > max_side || decoder.OutHeight() > max_side) {
    Fault("a thumbnail beyond the size asked for");
  }
  CheckAverages(data, size, out, decoder.OutWidth(), decoder.OutHeight());
  return 0;
}
