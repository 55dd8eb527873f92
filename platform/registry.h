// Registry access: TRegistry, on the system's registry functions (on Linux,
// the registry store of platform/winapi).
//
// A TRegistry works in one hive at a time (RootKey, HKEY_CURRENT_USER at
// first) and holds at most one open key (CurrentKey). Opening a key closes
// the one that was open. A key path that begins with "\" is taken from the
// hive's root; any other path is taken relative to the open key, or to the
// hive's root when no key is open.
//
// Opening and deleting keys report failure by their result; reading a
// value of the wrong type and writing a value that cannot be written raise
// ERegistryException.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sysutils.h"
#include "platform/winapi/winapi.h"

class TRegistry {
 public:
  // With full access (KEY_ALL_ACCESS), or with the given rights. A view of
  // 64-bit Windows' registry among them (KEY_WOW64_64KEY, KEY_WOW64_32KEY)
  // holds for every key it opens, tests and deletes.
  TRegistry();
  explicit TRegistry(REGSAM access);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return root_key_; }
  // Selecting another hive closes the open key; selecting the same one
  // changes nothing.
  void SetRootKey(HKEY root);
  HKEY CurrentKey() const { return current_key_; }
  // The open key's path from the hive's root ("" when none is open).
  const std::string& CurrentPath() const { return current_path_; }

  // Opens a key, creating it and its missing parents when `can_create`
  // (RegCreateKeyExA), else only an existing one (RegOpenKeyExA). False when
  // it cannot; the key that was open then stays open.
  bool OpenKey(const std::string& key, bool can_create);
  // Opens an existing key for reading: with KEY_READ, else with query and
  // enumerate rights, else with query rights alone. False when none works.
  bool OpenKeyReadOnly(const std::string& key);
  // Closes the open key; afterwards none is open.
  void CloseKey();

  // A REG_SZ value, or a REG_EXPAND_SZ one unexpanded, up to its first NUL.
  // An absent or empty value, or no open key, reads as "". A value of any
  // other type raises "Invalid data type for '<name>'".
  std::string ReadString(const std::string& name);
  // Writes a REG_SZ, REG_EXPAND_SZ or REG_DWORD value into the open key.
  // Raises "Failed to set data for '<name>'" when that fails, and always
  // when no key is open. "" names the key's (default) value.
  void WriteString(const std::string& name, const std::string& value);
  void WriteExpandString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, int32_t value);

  // True when the key can be opened with query and enumerate rights.
  bool KeyExists(const std::string& key);
  // Deletes the key with all its subkeys: each subkey first, from the last
  // to the first, then the key itself. False when the key is not deleted.
  bool DeleteKey(const std::string& key);

 private:
  // The key a path starts from, and the path with a leading "\" taken off.
  HKEY BaseKey(const std::string& key, std::string& relative) const;
  // The path from the hive's root of `relative` opened from BaseKey.
  std::string FullPath(const std::string& key, const std::string& relative) const;
  void ChangeKey(HKEY key, std::string path);
  bool DeleteTree(HKEY parent, const std::string& sub_key);
  void WriteData(const std::string& name, DWORD type, const void* data, DWORD size);
  REGSAM View() const { return access_ & (KEY_WOW64_64KEY | KEY_WOW64_32KEY); }

  HKEY root_key_;
  HKEY current_key_ = nullptr;
  std::string current_path_;
  REGSAM access_;
};
