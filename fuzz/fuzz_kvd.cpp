// KVD files, as the converter's "/rb" and open mode read them.
//
// No input may crash the decoder, hang it or make it allocate without
// bound: a file that ends too early is "Read beyond end of file", a header
// whose size is no picture we hold is refused. A picture that decodes is
// encoded again and must decode to the very same pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "converter/kvd_unit.h"
#include "fuzz_support.h"
#include "platform/graphics.h"
#include "platform/sysutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz::SkipLargeKvdPicture(data, size)) return -1;  // not added to the corpus
  static const std::string input = fuzz::ScratchPath("input.kvd");
  static const std::string again = fuzz::ScratchPath("again.kvd");
  fuzz::WriteBytes(input, data, size);

  TBitmap picture;
  try {
    ReadKvdFile(input, picture);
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

  WriteKvdFile(again, picture);
  TBitmap decoded;
  ReadKvdFile(again, decoded);
  fuzz::ExpectSamePicture(picture, decoded, "KVD encoded and decoded again");
  return 0;
}
