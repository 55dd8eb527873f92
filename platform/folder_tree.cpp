// Folders removed with everything in them (see folder_tree.h).
#include "platform/folder_tree.h"

#include "platform/file_names.h"

// Deletes a folder from the bottom up: one function walks a listing, the other decides by an
// entry's attributes how it goes, and they call each other for subfolders.
void RemoveFolderEntry(const std::string& path, DWORD attributes, TFileInUse in_use) {
  // Tested before the plain folder case, since a link to a folder carries the directory attribute
  // too.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    RemoveDirectoryA(path.c_str());  // a link to a folder: the link goes
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveFolderTree(path, in_use);
  } else if (!DeleteFileA(path.c_str()) && in_use == TFileInUse::kGoesAtRestart) {
    MoveFileExA(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
}

void RemoveFolderTree(const std::string& folder, TFileInUse in_use) {
  WIN32_FIND_DATAA entry;
  HANDLE listing = FindFirstFileA((folder + kPathDelim + "*").c_str(), &entry);
  if (listing != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = entry.cFileName;
      if (name == "." || name == "..") continue;
      RemoveFolderEntry(folder + kPathDelim + name, entry.dwFileAttributes, in_use);
    } while (FindNextFileA(listing, &entry));
    FindClose(listing);
  }
  // Fails while anything is left inside, so one entry that stays keeps the folders above it.
  RemoveDirectoryA(folder.c_str());
}
