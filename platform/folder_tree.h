// Folders removed with everything in them, through the system's folder
// listing (on Linux, the stand-in's): the uninstall's removal of the
// program's menu folder and the user's pictures, and the picture folder's
// clearing of old pictures on Windows.
#pragma once

#include <string>

#include "platform/winapi/winapi.h"

// What becomes of a file that cannot be deleted now (one in use).
enum class TFileInUse {
  kStays,          // it stays, and with it its folder
  kGoesAtRestart,  // it is scheduled for deletion at the next restart
};

// Removes an entry of a folder listing, given its path and the attributes
// the listing gave: a link to a folder (on Windows any reparse point) is
// removed itself, never followed, as what it points at lies outside; a
// folder goes with what can be deleted in it (RemoveFolderTree); a file is
// deleted. Nothing is reported.
void RemoveFolderEntry(const std::string& path, DWORD attributes, TFileInUse in_use);

// Deletes what can be deleted in the folder, then the folder if that left
// it empty. Each level keeps its own listing, so listing a subfolder leaves
// the parent's intact. Nothing is reported.
void RemoveFolderTree(const std::string& folder, TFileInUse in_use);
