// Folders on Linux: making one with its parents, and flushing one's
// entries to the disk. Errors are errno values (0: done).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Makes the folder `path` and each missing folder above it, with `mode`
// (as the umask allows it). A folder that exists already counts as made by
// someone else (what is there is for the caller to check: a file of that
// name fails later). Each folder made here is appended to `made`, when
// given, parents first, without trailing slashes. An empty path is ENOENT;
// a relative one is taken from the current folder.
int MakeFolders(const std::string& path, mode_t mode, std::vector<std::string>* made = nullptr);

// Makes the entries of the open folder `folder` (a rename, a new link)
// durable. A folder opened only as a path (one the user may not list), or a
// file system that keeps its folders its own way, cannot be flushed: that
// is no failure.
int FlushFolder(int folder);
