#include "platform/graphics.h"

#include "platform/sysutils.h"
#include "platform/winapi/winapi.h"

bool BitmapSizeAllowed(int64_t width, int64_t height) {
  return width >= 0 && height >= 0 && width <= kMaxBitmapSide && height <= kMaxBitmapSide &&
         width * height <= kMaxBitmapPixels;
}

TColor SystemColor(int index) { return static_cast<TColor>(GetSysColor(index)) & 0x00FFFFFF; }

void TBitmap::SetSize(int width, int height) {
  if (!BitmapSizeAllowed(width, height)) {
    throw EInvalidGraphic(Format("Picture size %d x %d is not supported", width, height));
  }
  if (width == width_ && height == height_) return;
  size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  size_t bytes = count * sizeof(TColor);
  pixels_.reset();
  TColor* pixels = count ? static_cast<TColor*>(AllocateZeroedMemory(bytes)) : nullptr;
  if (count && !pixels) throw EOutOfMemory("Out of memory");
  pixels_ = std::unique_ptr<TColor, TPixelsDeleter>(pixels, TPixelsDeleter{bytes});
  width_ = width;
  height_ = height;
}
