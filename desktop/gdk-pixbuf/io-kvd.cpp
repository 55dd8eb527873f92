// The gdk-pixbuf loader of KVD images: every program that reads pictures
// through gdk-pixbuf (GTK viewers, file managers' thumbnailer) shows KVD
// images with it.
//
// It loads incrementally only (begin, increment, stop), which is all that
// viewers and the thumbnailer use, on the codec's scaled decoder
// (converter/kvd_thumbnail.h, which the Windows thumbnail handler shares):
// the records are decoded as their bytes arrive, in scan order, and nothing
// of the file is kept. The header is checked before anything is allocated:
//
//   - a width or height below 1 is refused; a larger picture is taken as
//     far as the scaled decoder takes it (2^56 pixels);
//   - the picture is made at the size the caller's size function asks for
//     when that is smaller (each pixel the average of the pixels it covers),
//     else at its own size;
//   - a picture that would still have more than kMaxPixbufPixels pixels is
//     refused with GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY: it is never
//     allocated whole.
//
// The format has no signature, so gdk-pixbuf picks this loader by the file
// type (image/x-kvd, from the name *.kvd) or when asked for "kvd".
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "converter/kvd_thumbnail.h"
#include "platform/graphics.h"
#include "platform/sysutils.h"

namespace {

// The largest picture made whole: 64 megapixels, 192 MiB.
constexpr uint64_t kMaxPixbufPixels = uint64_t{1} << 26;
void SetError(GError** error, GdkPixbufError code, const std::string& message) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

class KvdLoad {
 public:
  KvdLoad(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
          GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data)
      : size_func_(size_func), prepared_func_(prepared_func), updated_func_(updated_func), user_data_(user_data) {}
  ~KvdLoad() {
    if (pixbuf_) g_object_unref(pixbuf_);
  }
  KvdLoad(const KvdLoad&) = delete;
  KvdLoad& operator=(const KvdLoad&) = delete;

  bool Increment(const guchar* data, guint size, GError** error) {
    if (failed_) return false;
    if (closing_ || size == 0) return true;
    try {
      // The piece is the caller's only during this call: everything it
      // decides is taken out before returning.
      decoder_.Feed(data, size);
      if (!pixbuf_ && decoder_.HasHeader() && !Prepare(error)) return Fail();
      return true;
    } catch (const Exception& e) {
      SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Invalid KVD image: " + e.Message());
    } catch (const std::bad_alloc&) {
      SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory to load the KVD image");
    }
    return Fail();
  }

  bool Stop(GError** error) {
    if (failed_ || closing_) return !failed_;
    if (!decoder_.HasHeader()) {
      SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Invalid KVD image: the file ends before its header");
      return false;
    }
    try {
      decoder_.Finish();
      return true;
    } catch (const Exception& e) {
      SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Invalid KVD image: " + e.Message());
    }
    return false;
  }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }

  // The header is in: the size, the caller's wish, the pixbuf.
  bool Prepare(GError** error) {
    const int width = decoder_.Width();
    const int height = decoder_.Height();
    // The size of the picture itself is no limit: only the size made is.
    if (width < 1 || height < 1) {
      SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, Format("KVD image size %d x %d is not supported", width, height));
      return false;
    }
    int out_width = width;
    int out_height = height;
    if (size_func_) {
      size_func_(&out_width, &out_height, user_data_);
      // A size of nothing: the caller wanted only the size and is closing.
      if (out_width == 0 || out_height == 0) {
        closing_ = true;
        return true;
      }
    }
    // Smaller sizes are made here; larger ones are the caller's to scale.
    out_width = std::clamp(out_width, 1, width);
    out_height = std::clamp(out_height, 1, height);
    if (uint64_t(out_width) * uint64_t(out_height) > kMaxPixbufPixels) {
      SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
               Format("KVD image %d x %d has more than %llu pixels; it can be loaded only at a smaller size", width,
                      height, static_cast<unsigned long long>(kMaxPixbufPixels)));
      return false;
    }
    pixbuf_ = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, out_width, out_height);
    if (!pixbuf_) {
      SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory to load the KVD image");
      return false;
    }
    if (prepared_func_) prepared_func_(pixbuf_, nullptr, user_data_);
    // Each row as it is complete, straight into the pixbuf.
    decoder_.Start(out_width, out_height, [this](int row, const TColor* pixels) { PaintRow(row, pixels); });
    return true;
  }

  void PaintRow(int row, const TColor* pixels) {
    const int width = gdk_pixbuf_get_width(pixbuf_);
    guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + size_t(row) * size_t(gdk_pixbuf_get_rowstride(pixbuf_));
    for (int x = 0; x < width; ++x, p += 3) {
      const TColor c = pixels[x];
      p[0] = static_cast<guchar>(c & 0xFF);
      p[1] = static_cast<guchar>((c >> 8) & 0xFF);
      p[2] = static_cast<guchar>((c >> 16) & 0xFF);
    }
    if (updated_func_) updated_func_(pixbuf_, 0, row, width, 1, user_data_);
  }

  GdkPixbufModuleSizeFunc size_func_;
  GdkPixbufModulePreparedFunc prepared_func_;
  GdkPixbufModuleUpdatedFunc updated_func_;
  gpointer user_data_;

  TScaledKvdDecoder decoder_;
  GdkPixbuf* pixbuf_ = nullptr;
  bool closing_ = false;
  bool failed_ = false;
};

gpointer BeginLoad(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                   GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
  try {
    return new KvdLoad(size_func, prepared_func, updated_func, user_data);
  } catch (const std::bad_alloc&) {
    SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory to load the KVD image");
    return nullptr;
  }
}

gboolean LoadIncrement(gpointer context, const guchar* data, guint size, GError** error) {
  return static_cast<KvdLoad*>(context)->Increment(data, size, error);
}

gboolean StopLoad(gpointer context, GError** error) {
  auto* load = static_cast<KvdLoad*>(context);
  const bool ok = load->Stop(error);
  delete load;
  return ok;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->begin_load = BeginLoad;
  module->stop_load = StopLoad;
  module->load_increment = LoadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  // No signature: a KVD file begins with its width.
  static GdkPixbufModulePattern signature[] = {{nullptr, nullptr, 0}};
  static gchar* mime_types[] = {const_cast<gchar*>("image/x-kvd"), nullptr};
  static gchar* extensions[] = {const_cast<gchar*>("kvd"), nullptr};
  info->name = const_cast<gchar*>("kvd");
  info->signature = signature;
  info->description = const_cast<gchar*>("Kovadex Image");
  info->mime_types = mime_types;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
}

}  // extern "C"
