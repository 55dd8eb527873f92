// File names in a browser: the page's files have bare names (those the
// user's files have), and no folders; a name is shown as it is.
#include "platform/file_names.h"

bool FileExists(const std::string& /*path*/) { return false; }

bool RegularFileExists(const std::string& /*path*/) { return false; }

std::string EscapeControlBytes(const std::string& text) { return text; }

std::string FileNameForDisplay(const std::string& path) { return path; }

std::string ExpandFileName(const std::string& path) { return path; }

std::string ExecutablePath() { return "KVD.html"; }
