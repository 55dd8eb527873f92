// The converter inside the web page (KVD.html): the functions the page's
// worker calls (web/worker.js). The files are the page's (see
// platform/web/): the user's chosen files as sources, and targets that the
// page hands back to the user once they are complete.
//
//   kvd_convert(name, to_kvd)   converts the source of that name as the
//                               converter does (face.bmp -> face.kvd with
//                               to_kvd, face.kvd -> face.bmp without);
//                               0, or 1 with the failure in kvd_message()
//   kvd_view(name, side, most)  decodes a KVD image to show: at its own
//                               size when no side is above `side` and it
//                               has at most `most` pixels, else scaled to
//                               fit (the thumbnails' decoder); its pixels
//                               as RGBA, row by row, to the worker's view
//                               (Module.kvdView), never whole in the module
//   kvd_view_bmp(name, side, most)  the same for a BMP file, read by the
//                               programs' own BMP reader and scaled to fit
//                               by taking the nearest pixel
#include <emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "converter/kvd_unit.h"
#include "libkvd/kvd.h"
#include "libkvd/kvd_thumbnail.h"
#include "platform/file_names.h"
#include "platform/graphics.h"
#include "platform/input_file.h"
#include "platform/sysutils.h"

namespace {

std::string message;  // of the last failure
std::string kind;
int view_width = 0;
int view_height = 0;
int source_width = 0;
int source_height = 0;

// The picture shown is the worker's: it is told the view's size, then
// given each row of it, RGBA.
// NOLINTBEGIN: the bodies are JavaScript.
EM_JS(void, kvd_web_view_start, (int width, int height), { Module.kvdView.start(width, height); });
EM_JS(void, kvd_web_view_row, (int row, const uint32_t* pixels), { Module.kvdView.row(row, pixels, HEAPU8); });
// NOLINTEND

// The view's size, told to the worker.
void StartView(int width, int height, int out_width, int out_height) {
  source_width = width;
  source_height = height;
  view_width = out_width;
  view_height = out_height;
  kvd_web_view_start(out_width, out_height);
}

// The failure as the converter reports it: its message, ending in a full
// stop.
void Failed(const char* failure_kind, std::string text) {
  if (text.empty() || text.back() != '.') text += '.';
  kind = failure_kind;
  message = std::move(text);
}

template <typename Work>
int Run(Work work) {
  message.clear();
  kind.clear();
  try {
    work();
    return 0;
  } catch (const Exception& e) {
    Failed(e.ClassName(), e.Message());
  } catch (const std::bad_alloc&) {
    Failed("EOutOfMemory", "Out of memory");
  }
  return 1;
}

// The size a picture is shown at: its own, or scaled to fit when a side is
// above `max_side` or it has more than `max_pixels` pixels.
void ViewSize(int width, int height, int max_side, int max_pixels, int& out_width, int& out_height) {
  out_width = width;
  out_height = height;
  if (width > max_side || height > max_side || uint64_t(width) * uint64_t(height) > uint64_t(max_pixels)) {
    const int side = std::min(max_side, static_cast<int>(std::sqrt(static_cast<double>(max_pixels))));
    FitThumbnail(width, height, side, out_width, out_height);
  }
}

// The page's file, as the decoder reads it.
struct FileInput {
  TInputFile file;
  uint64_t offset = 0;
  int error = 0;  // of a read that failed

  static long long Read(void* user, void* buffer, size_t size) {
    auto& in = *static_cast<FileInput*>(user);
    const size_t got = in.file.ReadAt(in.offset, buffer, size, in.error);
    if (got == 0 && in.error) return -1;
    in.offset += got;
    return static_cast<long long>(got);
  }
};

void View(const std::string& source, int max_side, int max_pixels) {
  FileInput input;
  if (int code = input.file.Open(source)) throw EInOutError(code);
  const std::unique_ptr<kvd_decoder, void (*)(kvd_decoder*)> decoder(kvd_decoder_new(), kvd_decoder_free);
  if (!decoder) throw std::bad_alloc();
  kvd_decoder_set_stream(decoder.get(), FileInput::Read, &input);
  kvd_header header{};
  int status = kvd_decoder_read_header(decoder.get(), &header);
  if (status == KVD_OK) {
    const int width = header.width;
    const int height = header.height;
    int out_width = 0;
    int out_height = 0;
    ViewSize(width, height, max_side, max_pixels, out_width, out_height);
    StartView(width, height, out_width, out_height);
    // Red, green, blue and an opaque alpha, as the canvas takes them, a
    // row at a time to the worker.
    status = kvd_decoder_read_scaled(
        decoder.get(), uint32_t(out_width), uint32_t(out_height), KVD_RGBA,
        [](void*, uint32_t row, const void* pixels) {
          kvd_web_view_row(static_cast<int>(row), static_cast<const uint32_t*>(pixels));
          return 0;
        },
        nullptr);
  }
  if (status == KVD_ERROR_READ) throw EInOutError(input.error);
  if (status != KVD_OK) RaiseKvdStatus(status, header);
}

// A BMP file to show: read once through in scan order (top row first), each
// row of the view the nearest row of the picture, each pixel the nearest.
void ViewBmp(const std::string& source, int max_side, int max_pixels) {
  TBitmap bitmap;
  bitmap.LoadFromFile(source);
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  int out_width = 0;
  int out_height = 0;
  ViewSize(width, height, max_side, max_pixels, out_width, out_height);
  StartView(width, height, out_width, out_height);
  std::vector<TColor> row(static_cast<size_t>(width));
  std::vector<uint32_t> out(static_cast<size_t>(out_width));
  TBitmapScan scan(bitmap);
  int out_y = 0;
  for (int y = 0; y < height && out_y < out_height; ++y) {
    for (size_t done = 0; done < row.size();) {
      size_t count = 0;
      const TColor* pixels = scan.Next(row.size() - done, count);
      if (count == 0) throw EInvalidGraphic("Bitmap image is not valid");
      std::copy(pixels, pixels + count, row.data() + done);
      done += count;
    }
    // The view's row out_y shows the picture's row out_y * height / out_height.
    if (uint64_t(out_y) * uint64_t(height) / uint64_t(out_height) != uint64_t(y)) continue;
    for (int x = 0; x < out_width; ++x) {
      out[size_t(x)] = row[size_t(uint64_t(x) * uint64_t(width) / uint64_t(out_width))] | 0xFF000000u;
    }
    kvd_web_view_row(out_y, out.data());
    ++out_y;
  }
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE int kvd_convert(const char* source, int to_kvd) {
  const std::string name = source;
  return Run([&] {
    TBitmap bitmap;
    if (to_kvd) {
      bitmap.LoadFromFile(name);
      WriteKvdFile(ChangeFileExt(name, ".kvd"), bitmap);
    } else {
      ReadKvdFile(name, bitmap);
      bitmap.SaveToFile(ChangeFileExt(name, ".bmp"));
    }
  });
}

EMSCRIPTEN_KEEPALIVE int kvd_view(const char* source, int max_side, int max_pixels) {
  const std::string name = source;
  view_width = view_height = source_width = source_height = 0;
  return Run([&] { View(name, max_side, max_pixels); });
}

EMSCRIPTEN_KEEPALIVE int kvd_view_bmp(const char* source, int max_side, int max_pixels) {
  const std::string name = source;
  view_width = view_height = source_width = source_height = 0;
  return Run([&] { ViewBmp(name, max_side, max_pixels); });
}

EMSCRIPTEN_KEEPALIVE int kvd_view_width() { return view_width; }
EMSCRIPTEN_KEEPALIVE int kvd_view_height() { return view_height; }
EMSCRIPTEN_KEEPALIVE int kvd_source_width() { return source_width; }
EMSCRIPTEN_KEEPALIVE int kvd_source_height() { return source_height; }

EMSCRIPTEN_KEEPALIVE const char* kvd_message() { return message.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* kvd_kind() { return kind.c_str(); }

}  // extern "C"
