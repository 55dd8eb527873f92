// KVD files, as the converter's "/rb" and open mode read them, and as the
// incremental decoder takes them in pieces.
//
// No input may crash the decoder, hang it or make it allocate without
// bound: a file that ends too early is "Read beyond end of file", a header
// whose width or height is below 1 is refused. A picture that decodes is
// encoded again and must decode to the very same pixels, and the
// incremental decoder, fed the file in pieces of a size the input chooses,
// must give the same rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "converter/kvd_unit.h"
#include "fuzz_support.h"
#include "platform/graphics.h"
#include "platform/sysutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The converter takes every size a header can give.
  if (fuzz::SkipLargeKvdPicture(data, size, [](int64_t, int64_t) { return true; })) {
    return -1;  // not added to the corpus
  }
  static const std::string input = fuzz::ScratchPath("input.kvd");
  static const std::string again = fuzz::ScratchPath("again.kvd");
  fuzz::WriteBytes(input, data, size);

  TBitmap picture;
  try {
    // The header and the record after it are read here, the rest as the
    // pixels are taken.
    ReadKvdFile(input, picture);
    picture.Pixels();
  } catch (const EInOutError& e) {
    if (e.ErrorCode() != kErrorReadBeyondEnd) throw;
    return 0;
  } catch (const EInvalidGraphic&) {
    return 0;
  }
  if (picture.Width() <= 0 || picture.Height() <= 0) {
    std::fprintf(stderr, "decoded a picture of %d x %d\n", picture.Width(), picture.Height());
    std::abort();
  }

  // The same file in pieces: the last byte of the input picks their size.
  const size_t piece = 1 + data[size - 1] % 37;
  TKvdDecoder decoder;
  std::vector<TColor> some(static_cast<size_t>(picture.Width()));
  const TColor* expected = picture.Pixels();
  for (size_t at = 0; at < size; at += piece) {
    decoder.Feed(data + at, std::min(piece, size - at));
    while (size_t n = decoder.Read(some.data(), some.size())) {
      if (std::memcmp(some.data(), expected, n * sizeof(TColor)) != 0) {
        std::fprintf(stderr, "pixels from %llu on differ when fed in pieces of %zu\n",
                     static_cast<unsigned long long>(expected - picture.Pixels()), piece);
        std::abort();
      }
      expected += n;
    }
  }
  decoder.Finish();
  if (decoder.PixelsDone() != picture.PixelTotal()) {
    std::fprintf(stderr, "%llu pixels of %llu when fed in pieces of %zu\n",
                 static_cast<unsigned long long>(decoder.PixelsDone()),
                 static_cast<unsigned long long>(picture.PixelTotal()), piece);
    std::abort();
  }

  // Read at any position, in stretches of a length (and an order) the
  // input picks, by two readers in turn: when the file says the readers
  // gave what reading in order gives, they did.
  {
    TBitmap anywhere;
    ReadKvdFile(input, anywhere);
    const uint64_t total = anywhere.PixelTotal();
    // At most 256 stretches, each a new place for a reader to find.
    const size_t stretch = std::max<size_t>(1 + (size > 1 ? data[size - 2] : 0) % 61, static_cast<size_t>(total / 256));
    const bool backwards = size > 2 && (data[size - 3] & 1);
    std::vector<TColor> got(static_cast<size_t>(total));
    bool failed = false;
    TReadPass pass(anywhere, 2);
    const uint64_t stretches = (total + stretch - 1) / stretch;
    try {
      for (uint64_t i = 0; i < stretches; ++i) {
        const uint64_t first = (backwards ? stretches - 1 - i : i) * stretch;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(stretch, total - first));
        pass.Reader(i % 2).ReadAt(first, count, got.data() + first);
      }
    } catch (const EInOutError&) {
      failed = true;
    }
    if (pass.End() && (failed || std::memcmp(got.data(), picture.Pixels(), got.size() * sizeof(TColor)) != 0)) {
      std::fprintf(stderr, "readers in stretches of %zu said they read as in order, but %s\n", stretch,
                   failed ? "failed" : "gave other pixels");
      std::abort();
    }
  }

  WriteKvdFile(again, picture);
  TBitmap decoded;
  ReadKvdFile(again, decoded);
  fuzz::ExpectSamePicture(picture, decoded, "KVD encoded and decoded again");
  return 0;
}
