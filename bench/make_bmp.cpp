// Makes a 24-bit BMP of any size for the benchmarks, a piece at a time.
//   make_bmp noise|shapes WIDTH HEIGHT FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/pictures.h"
#include "platform/sysutils.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: make_bmp noise|shapes WIDTH HEIGHT FILE\n");
    return 2;
  }
  try {
    TBitmap bitmap;
    MakePicture(bitmap, argv[1], std::atoi(argv[2]), std::atoi(argv[3]));
    bitmap.SaveToFile(argv[4]);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  return 0;
}
