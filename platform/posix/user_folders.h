// The user's home folder and the freedesktop.org base folders, the one
// place on Linux that reads HOME and XDG_*_HOME. Looked up anew at every
// call, so that a test or a caller that changes the environment is seen.
//
// The policy, for every caller:
// - The home folder is $HOME when it is an absolute path; otherwise (unset,
//   empty or relative) the home folder that the password database gives the
//   real user (getuid), when that is an absolute path; otherwise there is
//   none and the result is empty.
// - A base folder is its variable ($XDG_CONFIG_HOME, $XDG_DATA_HOME,
//   $XDG_CACHE_HOME) when it is an absolute path; an unset, empty or
//   relative one is ignored, as the base directory rules say, and the
//   folder is the home folder's ".config", ".local/share" or ".cache".
//   Empty when it is neither.
// - Every folder comes without trailing slashes ("/" stays "/"), and
//   `below` (a relative path such as "kvd/registry") is joined to it with
//   one slash; nothing else of a path is changed and links are not
//   resolved.
#pragma once

#include <string>
#include <string_view>

std::string HomeFolder();

std::string ConfigFolder(std::string_view below = {});  // $XDG_CONFIG_HOME, ~/.config
std::string DataFolder(std::string_view below = {});    // $XDG_DATA_HOME, ~/.local/share
std::string CacheFolder(std::string_view below = {});   // $XDG_CACHE_HOME, ~/.cache
