// Which file a path names, on Windows: not asked, so each open decodes its
// picture into a folder of its own (a viewer may hold an earlier picture
// open and keep it from being replaced).
#include "platform/file_identity.h"

bool FileIdentityName(const std::string&, std::string&) { return false; }

bool ReuseShownPicture(const std::string&, const std::string&) { return false; }
