// Thumbnails on the Linux desktop come from the gdk-pixbuf loader
// (desktop/gdk-pixbuf): no handler to register, no DLL to delete.
#include "platform/thumbnail_handler.h"

std::vector<TThumbnailHandler> ThumbnailHandlers() { return {}; }

std::vector<std::string> ThumbnailHandlerFiles() { return {}; }

std::vector<REGSAM> ThumbnailHandlerViews() { return {}; }

std::string AdministratorsOnlyFinalPath(const std::string& /*path*/) { return ""; }

bool OnlyAdministratorsCanChange(const std::string& /*path*/) { return false; }
