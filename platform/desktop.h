// The converter on the user's desktop, beside the shell's registration.
//
// On Linux, the desktop learns of programs from files in the user's data
// folder (XDG_DATA_HOME, by default ~/.local/share): the KVD file type, a
// desktop entry that opens KVD images with the converter, the file
// managers' verbs and the icons. On Windows the registry entries are all
// the shell needs, and these do nothing.
#pragma once

#include <string>

// Writes the files that make the converter (its full path) known to the
// user's desktop, then refreshes the desktop's databases. A file of the same
// name that these functions did not write is left as it is. Raises
// EFCreateError when a file cannot be written.
void RegisterDesktop(const std::string& converter);

// Removes exactly the files RegisterDesktop writes, as it writes them (for a
// converter in any folder), and refreshes the databases. Reports nothing.
void UnregisterDesktop();
