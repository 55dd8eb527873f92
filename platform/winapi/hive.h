// The text of a hive file of the registry stand-in (registry_store.cpp):
// REGEDIT4, the format regedit exports and imports, parsed into a tree of
// keys and written back.
//
//   REGEDIT4
//
//   [HKEY_CLASSES_ROOT\.kvd]
//   @="T.kvd.file"
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Example]
//   "Name"="text with \\ and \" escaped"
//   "Flag"=dword:00000001
//   "Path"=hex(2):25,54,45,4d,50,25,00
//   "List"=hex(7):61,00,62,00,00
//   "Raw"=hex:01,02,03,\    (a line ending in "\" goes on in the next)
//     04,05
//
// A section names a key by its full path, beginning with the hive's name.
// "@" is the key's (default) value. A quoted string is REG_SZ, "dword:" a
// REG_DWORD of eight hex digits, "hex:" REG_BINARY and "hex(t):" any type t,
// its bytes as two-digit hex numbers, a line ending in "\" continuing on the
// next. Lines starting with ";" are comments. The keys hold their bytes as
// they are (8-bit, no code page conversion).
//
// The parser is the store's only way in from a file that anyone may have
// edited or damaged, so it trusts nothing: every line, name, value and the
// nesting depth are bounded, and text outside the format is refused as a
// whole rather than read in part. Sections that delete ("[-...]", "=-") have
// no place in a stored hive and are refused too. What WriteHive writes,
// ParseHive reads back to the same tree.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winapi/winapi_linux.h"

namespace hive {

// Bounds of a hive. The parser refuses text beyond them; the store refuses
// a change that would lead beyond them, so that it never writes a file it
// cannot read back.
constexpr size_t kMaxFileSize = size_t{8} << 20;
constexpr size_t kMaxLineLength = size_t{1} << 20;  // continuation lines joined
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr size_t kMaxValueSize = size_t{256} << 10;
constexpr size_t kMaxDepth = 512;  // key names in a path below the hive

// Names compare without regard to ASCII case.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
bool SameName(std::string_view a, std::string_view b);

// A key name: 1 to kMaxKeyNameLength characters, no "\" and no control
// character. A value name: up to kMaxValueNameLength characters, no control
// character ("" is the (default) value).
bool IsValidKeyName(std::string_view name);
bool IsValidValueName(std::string_view name);

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;  // the bytes as they were set
};

class Key {
 public:
  using Subkeys = std::map<std::string, std::unique_ptr<Key>, NameLess>;

  // Subkeys in name order; each keeps the case it was created with.
  const Subkeys& subkeys() const { return subkeys_; }
  Key* FindSubkey(std::string_view name) const;
  // The existing subkey of that name, or a new one.
  Key& AddSubkey(std::string_view name);
  bool RemoveSubkey(std::string_view name);

  // Values in the order they were first set.
  const std::vector<Value>& values() const { return values_; }
  const Value* FindValue(std::string_view name) const;
  // Replaces the type and data of an existing value (keeping its name and
  // place), or adds the value at the end.
  void SetValue(std::string_view name, DWORD type, std::string data);
  bool RemoveValue(std::string_view name);

 private:
  Subkeys subkeys_;
  std::vector<Value> values_;
  std::map<std::string, size_t, NameLess> value_index_;
};

// Parses the text of a hive whose keys lie under `root_name` (such as
// "HKEY_CLASSES_ROOT") into `root`, which should be empty. False when the
// text is not such a hive or goes beyond the bounds; `root` may then hold
// some of what was read, and is best thrown away.
bool ParseHive(std::string_view text, std::string_view root_name, Key& root);

// The text of a hive: "REGEDIT4", then every key below the root in name
// order, depth first, each with its values (the root itself only when it
// holds values), lines ending in CR LF.
std::string WriteHive(const Key& root, std::string_view root_name);

}  // namespace hive
