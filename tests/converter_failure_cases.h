// The damaged sources that the converter refuses, the same on Linux and on
// Windows: what the source holds, the switch it is converted with, and the
// failure the converter reports. The Linux suite and the Windows suite both
// run every case, with and without an earlier target.
#pragma once

#include <string>

namespace test {

struct ConverterFailureCase {
  const char* name;
  std::string source;
  const char* mode;
  const char* kind;
  const char* message;
};

inline const ConverterFailureCase kConverterFailureCases[] = {
    {"text as BMP", "this is no picture at all", "/br", "EInvalidGraphic", "Bitmap image is not valid."},
    {"5 bytes as BMP", "BM\x01\x02\x03", "/br", "EReadError", "Stream read error."},
    {"13 bytes as BMP", std::string("BM\0\0\0\0\0\0\0\0\0\0\0", 13), "/br", "EReadError", "Stream read error."},
    {"empty BMP", "", "/br", "EInvalidGraphic", "Cannot store a picture of 0 x 0 pixels."},
    {"header-only KVD", std::string("\x02\0\0\0\x02\0\0\0\0\0\0\0", 12), "/rb", "EInOutError",
     "Read beyond end of file."},
    {"KVD shorter than a header", "short", "/rb", "EInOutError", "Read beyond end of file."},
    {"KVD of zero width", std::string("\0\0\0\0\x02\0\0\0\0\0\0\0\0\0\0\0\x02\0\0\0\xFF\xFF\xFF\xFF", 24), "/rb",
     "EInvalidGraphic", "KVD image size 0 x 2 is not supported."},
};

}  // namespace test
