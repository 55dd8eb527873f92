// KVD files as GTK viewers and the thumbnailer read them: through the
// gdk-pixbuf loader's incremental path (begin, increments, stop), in pieces
// of sizes the input chooses, with or without a smaller size asked for.
//
// Input: one byte choosing the pieces, one choosing the size asked for,
// then the file. No input may crash the loader, hang it or make it allocate
// without bound; a load that succeeds at the picture's own size must give
// exactly the pixels that the converter decodes from the same file, and
// every update must lie inside the picture.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "converter/kvd_unit.h"
#include "fuzz_support.h"
#include "platform/graphics.h"
#include "platform/sysutils.h"

extern "C" void fill_vtable(GdkPixbufModule* module);

namespace {

struct Run {
  int ask = 0;  // 0: no wish; else the size asked for is the picture's divided by it
  GdkPixbuf* pixbuf = nullptr;
};

void AskSize(int* width, int* height, gpointer data) {
  const int ask = static_cast<Run*>(data)->ask;
  if (ask == 0) return;
  if (ask == 255) {
    *width = *height = 0;  // only the size was wanted
    return;
  }
  *width = std::max(1, *width / ask);
  *height = std::max(1, *height / ask);
}

void Prepared(GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->pixbuf) {
    std::fprintf(stderr, "prepared twice\n");
    std::abort();
  }
  run->pixbuf = pixbuf;
}

void Updated(GdkPixbuf* pixbuf, int x, int y, int width, int height, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (pixbuf != run->pixbuf || x < 0 || y < 0 || width < 1 || height < 1 || x + width > gdk_pixbuf_get_width(pixbuf) ||
      y + height > gdk_pixbuf_get_height(pixbuf)) {
    std::fprintf(stderr, "update %d,%d %dx%d outside the picture\n", x, y, width, height);
    std::abort();
  }
}

// True when the loader would make a picture of more pixels than are worth
// decoding here, and that it does not refuse (it refuses those of more than
// 2^26): the loader takes any size of picture, and makes the size asked for,
// which costs its pixels; a larger one tells nothing a smaller one does not.
bool MakesALargePicture(const uint8_t* data, size_t size, int ask) {
  if (size < 8 || ask == 255) return false;
  int32_t width, height;
  std::memcpy(&width, data, 4);
  std::memcpy(&height, data + 4, 4);
  if (width < 1 || height < 1) return false;
  const int64_t made_width = ask == 0 ? width : std::max(1, width / ask);
  const int64_t made_height = ask == 0 ? height : std::max(1, height / ask);
  const int64_t made = made_width * made_height;
  return made > int64_t{fuzz::kRoundTripPixels} && made <= (int64_t{1} << 26);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  const size_t piece = size_t{1} + data[0] % 64;
  Run run;
  run.ask = data[1] == 255 ? 255 : data[1] % 5;
  data += 2;
  size -= 2;
  if (MakesALargePicture(data, size, run.ask)) return -1;

  static GdkPixbufModule module = [] {
    GdkPixbufModule m{};
    fill_vtable(&m);
    return m;
  }();
  GError* error = nullptr;
  gpointer context = module.begin_load(AskSize, Prepared, Updated, &run, &error);
  if (!context) std::abort();
  bool ok = true;
  for (size_t at = 0; ok && at < size; at += piece) {
    // Each piece in a buffer of its own, freed after the call, so that a
    // loader that kept a pointer into it is caught.
    const size_t n = std::min(piece, size - at);
    auto* copy = static_cast<guchar*>(std::malloc(n));
    std::memcpy(copy, data + at, n);
    ok = module.load_increment(context, copy, static_cast<guint>(n), &error);
    std::free(copy);
  }
  // A pixbuf handed out stays the caller's to look at after the stop.
  if (run.pixbuf) g_object_ref(run.pixbuf);
  const bool stopped = module.stop_load(context, ok ? &error : nullptr);
  if ((!ok || !stopped) != (error != nullptr)) {
    std::fprintf(stderr, "a failure without an error, or an error without a failure\n");
    std::abort();
  }
  if (error) g_error_free(error);

  // The loader makes a picture of any size; the converter holds only those
  // within its limits in memory, and is compared on those.
  int32_t header[2] = {};
  if (size >= sizeof header) std::memcpy(header, data, sizeof header);
  if (ok && stopped && run.ask == 0 && BitmapSizeAllowed(header[0], header[1])) {
    // The same file as the converter decodes it.
    static const std::string input = fuzz::ScratchPath("pixbuf.kvd");
    fuzz::WriteBytes(input, data, size);
    TBitmap picture;
    ReadKvdFile(input, picture);
    if (!run.pixbuf || gdk_pixbuf_get_width(run.pixbuf) != picture.Width() ||
        gdk_pixbuf_get_height(run.pixbuf) != picture.Height()) {
      std::fprintf(stderr, "the loader and the converter disagree on the size\n");
      std::abort();
    }
    const guchar* pixels = gdk_pixbuf_read_pixels(run.pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(run.pixbuf);
    for (int y = 0; y < picture.Height(); ++y) {
      for (int x = 0; x < picture.Width(); ++x) {
        const guchar* p = pixels + y * stride + x * 3;
        const TColor c = TColor(p[0]) | TColor(p[1]) << 8 | TColor(p[2]) << 16;
        if (c != (picture.Pixel(x, y) & 0xFFFFFF)) {
          std::fprintf(stderr, "pixel %d,%d: %06x from the loader, %06x from the converter\n", x, y, c,
                       picture.Pixel(x, y));
          std::abort();
        }
      }
    }
  }
  if (run.pixbuf) g_object_unref(run.pixbuf);
  return 0;
}
