// The home folder and the base folders (see user_folders.h).
#include "platform/posix/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {

bool IsAbsolute(const char* path) { return path && path[0] == '/'; }

// `path` without trailing slashes: "" for the root, so that joining a name
// to it gives "/name".
std::string Trimmed(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The home folder as Trimmed gives it; false when there is none.
bool TrimmedHome(std::string& home) {
  const char* variable = std::getenv("HOME");
  if (IsAbsolute(variable)) {
    home = Trimmed(variable);
    return true;
  }
  const passwd* user = ::getpwuid(::getuid());
  if (user && IsAbsolute(user->pw_dir)) {
    home = Trimmed(user->pw_dir);
    return true;
  }
  return false;
}

std::string Joined(std::string folder, std::string_view below) {
  if (below.empty()) return folder.empty() ? "/" : folder;
  folder += '/';
  folder += below;
  return folder;
}

std::string BaseFolder(const char* variable, std::string_view in_home, std::string_view below) {
  const char* value = std::getenv(variable);
  if (IsAbsolute(value)) return Joined(Trimmed(value), below);
  std::string home;
  if (!TrimmedHome(home)) return "";
  return Joined(home + "/" + std::string(in_home), below);
}

}  // namespace

std::string HomeFolder() {
  std::string home;
  return TrimmedHome(home) ? Joined(home, {}) : "";
}

std::string ConfigFolder(std::string_view below) { return BaseFolder("XDG_CONFIG_HOME", ".config", below); }
std::string DataFolder(std::string_view below) { return BaseFolder("XDG_DATA_HOME", ".local/share", below); }
std::string CacheFolder(std::string_view below) { return BaseFolder("XDG_CACHE_HOME", ".cache", below); }
