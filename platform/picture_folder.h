// The folder of the user's own where the open mode keeps the pictures it
// hands to the viewer, and the folders inside it, one an open
// (platform/linux/picture_folder_linux.cpp,
// platform/win32/picture_folder_win32.cpp). Functions that can fail return
// a system error code (0 for success).
#pragma once

#include <cstdint>
#include <string>

// On Windows "KVD Rovurodir" in the user's temporary folder, on Linux "kvd"
// in $XDG_CACHE_HOME (by default ~/.cache; platform/posix/user_folders.h
// says which folders count). Never the program's folder,
// which the user may not be able to write.
std::string UserPictureFolder();

// Makes sure that the folder is there and is the user's: creates it (with
// its parents; on Linux mode 700) when it is missing, and refuses (code 5)
// one that is a link or not a folder, or on Linux one that another user
// owns. Returns 0 or an error code.
int PrepareUserPictureFolder(const std::string& folder);

// True when the folder is there, a real folder (no link) and the user's.
bool IsUserPictureFolder(const std::string& folder);

// Creates a new, empty folder with a unique name inside `parent`, only for
// the user (mode 700 on Linux). Returns 0 or an error code.
int CreateUniqueFolder(const std::string& parent, std::string& folder);

// Removes the folders inside `parent` (with the files in them) that were
// last changed more than `max_age_seconds` ago, and such files directly in
// it. Links are removed, never followed. On Windows a file that cannot be
// deleted (a viewer still has it open) stays, and so does its folder.
void RemoveOldEntries(const std::string& parent, int64_t max_age_seconds);

// Keeps the shown pictures inside `parent` within max_bytes in all: while
// they take more, the oldest (by the time its folder last changed) goes,
// folder and all. A shown picture is a folder (no link) holding BMP files
// and nothing else; every other entry stays, and so does the folder `keep`
// (the picture about to be shown), whatever its size. On Windows a file
// that a viewer still has open stays, and so does its folder.
void BoundShownPictures(const std::string& parent, uint64_t max_bytes, const std::string& keep);
