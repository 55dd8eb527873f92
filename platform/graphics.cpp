#include "graphics.h"

#include "sysutils.h"

bool BitmapSizeAllowed(int64_t width, int64_t height) {
  return width >= 0 && height >= 0 && width <= kMaxBitmapSide && height <= kMaxBitmapSide &&
         width * height <= kMaxBitmapPixels;
}

TColor GetSysColor(int index) {
  // The classic Windows scheme.
  static constexpr TColor kColors[] = {
      0xC8D0D4, 0xA56E3A, 0x6A240A, 0x808080, 0xC8D0D4, 0xFFFFFF, 0x000000, 0x000000,
      0x000000, 0xFFFFFF, 0xC8D0D4, 0xC8D0D4, 0x808080, 0x6A240A, 0xFFFFFF, 0xC8D0D4,
      0x808080, 0x808080, 0x000000, 0xC8D0D4, 0xFFFFFF, 0x404040, 0xC8D0D4, 0x000000,
      0xE1FFFF, 0xB5B5B5, 0x800000, 0xF0CAA6, 0xC0C0C0, 0xFF0000, 0xC8D0D4,
  };
  if (index < 0 || index >= static_cast<int>(sizeof kColors / sizeof kColors[0])) return 0;
  return kColors[index];
}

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
