// The registry stand-in on Linux, beyond the Win32 functions of
// winapi_linux.h: the store that lets setup's registry writes run, and be
// checked, on Linux. Nothing on Linux reads it; the desktop registration is
// platform/desktop.h's.
//
// One REGEDIT4 file a hive (see hive.h) in the store's folder:
// HKEY_CLASSES_ROOT.reg, HKEY_CURRENT_USER.reg and HKEY_LOCAL_MACHINE.reg.
#pragma once

#include <string>
#include <vector>

#include "platform/winapi/winapi_linux.h"

// "kvd/registry" in the user's configuration folder ($XDG_CONFIG_HOME,
// else ~/.config: the policy of platform/posix/user_folders.h), looked up
// anew at every use. Empty without a home folder: then every hive reads as
// empty and every change fails.
std::string RegistryStoreFolder();

// Appends `strings` to the REG_MULTI_SZ value `value_name` of the key
// `sub_key` (created as needed), as one change under the hive's lock, so
// that two processes appending at once both keep their entries. A missing
// value counts as an empty list; a value of another type is left alone and
// the result is ERROR_INVALID_DATA.
LONG AppendMultiStringValue(HKEY root, LPCSTR sub_key, LPCSTR value_name, const std::vector<std::string>& strings);

// Removes the hive files that hold no value in any key (keys alone are
// what removing every value of ours leaves), then the store's folder and
// the folder "kvd" around it, each when nothing else is left in it. A hive
// that holds a value, cannot be read, or may not be changed stays.
void RemoveEmptyRegistryStore();
