// BMP files, as the converter's "/br" reads them.
//
// No input may crash the reader, hang it or make it allocate without bound;
// a damaged file ends in one of the reader's own exceptions. A picture that
// decodes is written out again, both as a BMP and as a KVD file, and each
// must read back to the very same pixels.
#include <cstddef>
#include <cstdint>

#include "converter/kvd_unit.h"
#include "fuzz_support.h"
#include "platform/graphics.h"
#include "platform/sysutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = fuzz::ScratchPath("input.bmp");
  static const std::string bmp = fuzz::ScratchPath("again.bmp");
  static const std::string kvd = fuzz::ScratchPath("again.kvd");
  fuzz::WriteBytes(input, data, size);

  TBitmap picture;
  try {
    picture.LoadFromFile(input);
  } catch (const EReadError&) {
    return 0;
  } catch (const EInvalidGraphic&) {
    return 0;
  }
  if (picture.PixelCount() > fuzz::kRoundTripPixels) return 0;

  picture.SaveToFile(bmp);
  TBitmap from_bmp;
  from_bmp.LoadFromFile(bmp);
  fuzz::ExpectSamePicture(picture, from_bmp, "BMP written and read again");

  // A KVD file holds pictures of at least one pixel.
  if (picture.PixelCount() > 0) {
    WriteKvdFile(kvd, picture);
    TBitmap from_kvd;
    ReadKvdFile(kvd, from_kvd);
    fuzz::ExpectSamePicture(picture, from_kvd, "KVD written and read again");
  }
  return 0;
}
