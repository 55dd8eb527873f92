// Placeholder until the BMP reader and writer land.
#include "graphics.h"
#include "sysutils.h"
void TBitmap::LoadFromFile(const std::string&) { throw EInvalidGraphic("Bitmap image is not valid"); }
void TBitmap::SaveToFile(const std::string&) const { throw EFCreateError("not yet"); }
