// Which file a path names, as it is now: lets the open mode show the
// picture of a file it has shown before, without decoding it again, for as
// long as the file stays unchanged.
#pragma once

#include <string>

// A name made of the identity of the file that `path` names as it is now:
// on Linux its device, inode, size and time of last change. Two paths get
// the same name only when they name the same file, unchanged in between.
// False when the identity cannot be known (then nothing is shown again).
bool FileIdentityName(const std::string& path, std::string& name);

// True when `folder` is a folder of the user's (no link) that holds a
// regular file `name`: a picture written there earlier, complete, since
// pictures are put in place only when complete. The folder is then marked
// as used now, so that it is kept as long as a new one.
bool ReuseShownPicture(const std::string& folder, const std::string& name);

// True when both paths name one existing file: the same name, or another
// name of it (a hard link, or on Windows another spelling of its path).
bool SameFile(const std::string& a, const std::string& b);
