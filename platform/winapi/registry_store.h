// The registry store on Linux, beyond the Win32 functions of winapi_linux.h.
//
// One REGEDIT4 file a hive (see hive.h) in the store's folder:
// HKEY_CLASSES_ROOT.reg, HKEY_CURRENT_USER.reg and HKEY_LOCAL_MACHINE.reg.
#pragma once

#include <string>
#include <vector>

#include "platform/winapi/winapi_linux.h"

// $XDG_CONFIG_HOME/kvd/registry, or ~/.config/kvd/registry when that is
// unset or not an absolute path. Looked up anew at every use.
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
