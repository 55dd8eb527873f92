// The shell's thumbnail handler for KVD images, beside the converter.
//
// On Windows, Explorer draws a .kvd file as a picture through an in-process
// COM server (thumbnail/): a DLL that setup registers under the class below.
// A process loads only a DLL of its own machine, and 64-bit Windows keeps
// two views of the classes, one for 64-bit and one for 32-bit processes: a
// class is registered in each view with the DLL of that view's machine.
// On Linux the gdk-pixbuf loader draws the thumbnails (desktop/), and there
// is no handler to register.
#pragma once

#include <string>
#include <vector>

// REGSAM and the views' flags.
#include "platform/winapi/winapi.h"

// The handler's class, as the registry names it.
inline constexpr char kThumbnailHandlerClass[] = "{9930E079-A525-44AC-900B-91861204ECF6}";
// The shell's key, under a file type, for the handler of its thumbnails
// (the interface IThumbnailProvider).
inline constexpr char kThumbnailProviderKey[] = "ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}";

struct TThumbnailHandler {
  std::string file_name;  // the DLL in the converter's folder
  REGSAM view;            // the registry view its class goes into
};

// The handlers to register on this system, each DLL with its view:
//   64-bit setup             KVDThumbnail64.dll, 64-bit view
//   32-bit setup, 32-bit OS  KVDThumbnail32.dll, the only view
//   32-bit setup, 64-bit OS  KVDThumbnail32.dll, 32-bit view, and
//                            KVDThumbnail64.dll, 64-bit view
// On Linux: none.
std::vector<TThumbnailHandler> ThumbnailHandlers();

// Every handler DLL that ships in any build, for the uninstall to delete;
// none on Linux.
std::vector<std::string> ThumbnailHandlerFiles();

// Every view of the registry a handler of either build may have been
// registered in on this system, for the uninstall to remove: both views on
// 64-bit Windows, whichever build runs; the only one on 32-bit Windows;
// none on Linux.
std::vector<REGSAM> ThumbnailHandlerViews();

// The DLL at `path` as it is to be registered for every user, or "" when
// it may not be. Its path as the system resolves it (GetFinalPathNameByHandle:
// the names in their case on disk, short names written out) when only
// administrators, the system and the installer service (TrustedInstaller)
// can change it: neither it, nor its folder, nor a folder above that may be
// changed, replaced or renamed by anyone else, as their owners and access
// lists say; none of them is a reparse point (a junction, a symbolic link, a
// mount point), and the path resolves to itself (no SUBST drive, no link);
// it lies on a fixed disk of this machine (no share of another machine, no
// removable medium). Explorer loads the handler into every user's session
// without asking, so a DLL that one user could replace, or a path that one
// user could point elsewhere, would run as every other user. "" on Linux,
// and whenever one of these cannot be told.
std::string AdministratorsOnlyFinalPath(const std::string& path);

// True when AdministratorsOnlyFinalPath(path) is not "": only
// administrators can change the DLL at `path`, by that very path.
bool OnlyAdministratorsCanChange(const std::string& path);
