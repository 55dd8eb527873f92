// The registry stand-in on Linux: the Win32 registry functions on a store
// of REGEDIT4 files, one a hive, in RegistryStoreFolder() (see
// registry_store.h and hive.h). It exists so that setup's registry writes
// run on Linux and the tests can check what they wrote; nothing on Linux
// reads it, and it is no part of the Linux desktop program (that is
// platform/linux/desktop_linux.cpp).
//
// The files are the truth. An HKEY is a handle to a key path in a hive, not
// to anything in memory: every call reads the hive anew, so a key that is
// open sees what other processes did to it meanwhile, and a handle to a key
// that someone deleted reports ERROR_KEY_DELETED until the key is back.
//
// A change takes the hive's lock (flock on ".<hive>.reg.lock" beside it),
// reads the hive again under the lock, changes it and writes the whole file
// to a temporary file in the same folder, flushed to the disk, which then
// takes the hive's place by rename. So two processes never lose each
// other's changes, and a crash at any moment leaves the old hive or the new
// one, never a half-written file.
//
// A hive file without any write permission bit may be read but not changed,
// for root too, like a hive the user has no rights to: opening a key in it
// with rights to change it is refused (ERROR_ACCESS_DENIED). A hive that
// cannot be read or parsed is an error for every call that needs it
// (ERROR_BADDB) and is never replaced. A missing hive reads as empty and is
// created by the first change.
#include "platform/winapi/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include "platform/posix/folders.h"
#include "platform/posix/user_folders.h"
#include "platform/posix/whole_file.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/hive.h"

// ===================================================================== store

namespace {

using hive::Key;

struct HiveFile {
  HKEY root;
  const char* name;
};

constexpr size_t kHiveCount = 3;
const HiveFile kHives[kHiveCount] = {
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
    {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
};

// Rights that allow a change.
constexpr REGSAM kChangeRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// ------------------------------------------------------------------ handles

// What an HKEY stands for: a key path in a hive, and the rights it was
// opened with. The predefined roots are the hives' roots with all rights.
struct KeyRef {
  size_t hive = 0;
  std::vector<std::string> path;
  REGSAM access = KEY_ALL_ACCESS;
};

std::mutex handles_mutex;
std::set<KeyRef*>& Handles() {
  // Never destroyed: a handle a program leaves open stays valid to its end,
  // as the system's would, and is not taken for a leak.
  static auto* handles = new std::set<KeyRef*>;
  return *handles;
}

bool ResolveHandle(HKEY key, KeyRef& out) {
  for (size_t i = 0; i < kHiveCount; ++i) {
    if (key == kHives[i].root) {
      out = KeyRef{i, {}, KEY_ALL_ACCESS};
      return true;
    }
  }
  std::lock_guard<std::mutex> lock(handles_mutex);
  auto* ref = reinterpret_cast<KeyRef*>(key);
  if (!Handles().contains(ref)) return false;
  out = *ref;
  return true;
}

HKEY NewHandle(KeyRef ref) {
  auto* handle = new KeyRef(std::move(ref));
  std::lock_guard<std::mutex> lock(handles_mutex);
  Handles().insert(handle);
  return reinterpret_cast<HKEY>(handle);
}

// Appends the names of a sub key path ("a\b\c") to `path`. An empty or
// null sub key adds nothing.
LONG AppendPath(LPCSTR sub_key, std::vector<std::string>& path) {
  if (!sub_key || !*sub_key) return ERROR_SUCCESS;
  std::string_view rest(sub_key);
  while (true) {
    size_t slash = rest.find('\\');
    std::string_view name = rest.substr(0, slash);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (!hive::IsValidKeyName(name)) return ERROR_INVALID_PARAMETER;
    path.emplace_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path.size() > hive::kMaxDepth ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// The handle's key and, below it, the sub key.
LONG Resolve(HKEY key, LPCSTR sub_key, KeyRef& out) {
  if (!ResolveHandle(key, out)) return ERROR_INVALID_HANDLE;
  return AppendPath(sub_key, out.path);
}

Key* Find(Key& root, const std::vector<std::string>& path) {
  Key* key = &root;
  for (const std::string& name : path) {
    key = key->FindSubkey(name);
    if (!key) return nullptr;
  }
  return key;
}

// -------------------------------------------------------------------- files

// Without a home folder there is no store: every hive reads as empty, and
// a change fails when it makes the store's folder.
std::string HivePath(size_t hive) {
  const std::string folder = RegistryStoreFolder();
  return folder.empty() ? "" : folder + "/" + kHives[hive].name + ".reg";
}

// Reads a hive file. A missing file reads as an empty hive.
LONG LoadHive(const std::string& file, size_t hive, Key& root, std::string* text_out) {
  std::string text;
  LONG result = ERROR_SUCCESS;
  if (int err = ReadWholeFile(file, text, TLinks::kFollow, hive::kMaxFileSize)) {
    if (err == ENOENT) return ERROR_SUCCESS;
    result = err == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB;
  }
  if (result == ERROR_SUCCESS && !hive::ParseHive(text, kHives[hive].name, root)) result = ERROR_BADDB;
  if (text_out) *text_out = std::move(text);
  return result;
}

LONG ReadHive(size_t hive, Key& root) { return LoadHive(HivePath(hive), hive, root, nullptr); }

// False for a hive file the user may not change: one without any write
// permission bit (for root too) or one the system would not let us write.
// A missing file may be created.
bool HiveWritable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT;
  return (st.st_mode & 0222) != 0 && ::access(file.c_str(), W_OK) == 0;
}

// Leftover temporary files of writers that died before their rename.
// Only the lock holder writes one, so under the lock every one is stale.
void RemoveStaleTemporaries(const std::string& folder, const std::string& prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

// Puts `text` in place of `file` in one step (see whole_file.h), with the
// hive's own mode, or the user's alone for a new one.
LONG SaveAtomically(const std::string& file, const std::string& temp_prefix, const std::string& text) {
  mode_t mode = 0600;
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const int err = WriteWholeFile(file, text, mode, temp_prefix);
  return err ? ErrnoToSystemError(err) : ERROR_SUCCESS;
}

class HiveLock {
 public:
  explicit HiveLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = ErrnoCode();
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = ErrnoCode();
        return;
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  LONG error() const { return error_; }

 private:
  int fd_ = -1;
  LONG error_ = ERROR_SUCCESS;
};

// One change of a hive: under its lock, reads it, lets `change` work on the
// tree, and saves the result when it differs from the file.
LONG ChangeHive(size_t hive, const std::function<LONG(Key&)>& change) {
  const std::string folder = RegistryStoreFolder();
  const std::string name = kHives[hive].name;
  const std::string file = HivePath(hive);
  if (!HiveWritable(file)) return ERROR_ACCESS_DENIED;
  {
    // A hive that cannot be read is reported before anything is made for
    // the change, not even a lock file.
    Key probe;
    if (LONG code = LoadHive(file, hive, probe, nullptr)) return code;
  }
  if (int err = MakeFolders(folder, 0700)) return ErrnoToSystemError(err);
  HiveLock lock(folder + "/." + name + ".reg.lock");
  if (lock.error()) return lock.error();
  if (!HiveWritable(file)) return ERROR_ACCESS_DENIED;
  Key root;
  std::string before;
  if (LONG code = LoadHive(file, hive, root, &before)) return code;
  if (LONG code = change(root)) return code;
  std::string after = hive::WriteHive(root, name);
  if (after.size() > hive::kMaxFileSize) return ERROR_NOT_ENOUGH_MEMORY;
  const std::string temp_prefix = "." + name + ".reg.tmp.";
  RemoveStaleTemporaries(folder, temp_prefix);
  struct stat st;
  if (after == before && ::stat(file.c_str(), &st) == 0) return ERROR_SUCCESS;
  return SaveAtomically(file, temp_prefix, after);
}

// The key of the handle itself must still exist; below it, `path` may not.
LONG FindBase(Key& root, const KeyRef& base, Key*& out) {
  out = Find(root, base.path);
  return out ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// The key behind a handle, in two steps: Open resolves the handle and
// checks its rights; Read then reads its hive anew and finds the key there.
// A caller checks its own arguments between the two.
struct OpenedKey {
  KeyRef ref;
  Key root;            // the hive as Read found it
  Key* key = nullptr;  // the handle's key in `root`

  // ERROR_INVALID_HANDLE for an unknown handle, ERROR_ACCESS_DENIED when it
  // was opened without every one of `rights`.
  LONG Open(HKEY handle, REGSAM rights) {
    if (!ResolveHandle(handle, ref)) return ERROR_INVALID_HANDLE;
    return (ref.access & rights) == rights ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }
  // ERROR_BADDB for a hive that cannot be read, ERROR_KEY_DELETED when the
  // handle's key is gone.
  LONG Read() {
    if (LONG code = ReadHive(ref.hive, root)) return code;
    return FindBase(root, ref, key);
  }
};

}  // namespace

std::string RegistryStoreFolder() { return ConfigFolder("kvd/registry"); }

// ------------------------------------------------------------- the functions

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPSTR, DWORD, REGSAM access, void*, PHKEY result,
                     LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  OpenedKey opened;
  if (LONG code = opened.Open(key, 0)) return code;
  const KeyRef& base = opened.ref;
  KeyRef target = base;
  if (LONG code = AppendPath(sub_key, target.path)) return code;
  target.access = access;
  // An existing key is opened as RegOpenKeyExA would.
  if (LONG code = opened.Read()) return code;
  DWORD how = REG_OPENED_EXISTING_KEY;
  if (Find(opened.root, target.path)) {
    if ((access & kChangeRights) && !HiveWritable(HivePath(base.hive))) return ERROR_ACCESS_DENIED;
  } else {
    LONG code = ChangeHive(base.hive, [&](Key& tree) -> LONG {
      Key* parent = nullptr;
      if (LONG missing = FindBase(tree, base, parent)) return missing;
      how = Find(tree, target.path) ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
      for (size_t i = base.path.size(); i < target.path.size(); ++i) parent = &parent->AddSubkey(target.path[i]);
      return ERROR_SUCCESS;
    });
    if (code) return code;
  }
  if (disposition) *disposition = how;
  *result = NewHandle(std::move(target));
  return ERROR_SUCCESS;
}

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD, REGSAM access, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  OpenedKey opened;
  if (LONG code = opened.Open(key, 0)) return code;
  KeyRef target = opened.ref;
  if (LONG code = AppendPath(sub_key, target.path)) return code;
  target.access = access;
  if (LONG code = opened.Read()) return code;
  if (!Find(opened.root, target.path)) return ERROR_FILE_NOT_FOUND;
  if ((access & kChangeRights) && !HiveWritable(HivePath(target.hive))) return ERROR_ACCESS_DENIED;
  *result = NewHandle(std::move(target));
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  for (const HiveFile& hive : kHives) {
    if (key == hive.root) return ERROR_SUCCESS;
  }
  auto* ref = reinterpret_cast<KeyRef*>(key);
  {
    std::lock_guard<std::mutex> lock(handles_mutex);
    if (!Handles().erase(ref)) return ERROR_INVALID_HANDLE;
  }
  delete ref;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  OpenedKey opened;
  if (LONG code = opened.Open(key, KEY_QUERY_VALUE)) return code;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  if (LONG code = opened.Read()) return code;
  const hive::Value* value = opened.key->FindValue(name ? name : "");
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (type) *type = value->type;
  auto needed = static_cast<DWORD>(value->data.size());
  LONG result = ERROR_SUCCESS;
  if (data) {
    if (*size < needed) {
      result = ERROR_MORE_DATA;
    } else {
      // The data as stored, its terminator (if any) included.
      std::memcpy(data, value->data.data(), needed);  // NOLINT(bugprone-not-null-terminated-result)
    }
  }
  if (size) *size = needed;
  return result;
}

LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  OpenedKey opened;
  if (LONG code = opened.Open(key, KEY_SET_VALUE)) return code;
  const KeyRef& ref = opened.ref;
  std::string value_name = name ? name : "";
  if (!hive::IsValidValueName(value_name) || (!data && size > 0) || size > hive::kMaxValueSize) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
  return ChangeHive(ref.hive, [&](Key& root) -> LONG {
    Key* found = nullptr;
    if (LONG code = FindBase(root, ref, found)) return code;
    found->SetValue(value_name, type, bytes);
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD, LPSTR class_name, LPDWORD class_size,
                   FILETIME* last_write) {
  OpenedKey opened;
  if (LONG code = opened.Open(key, KEY_ENUMERATE_SUB_KEYS)) return code;
  if (!name || !name_size) return ERROR_INVALID_PARAMETER;
  if (LONG code = opened.Read()) return code;
  const Key* found = opened.key;
  if (index >= found->subkeys().size()) return ERROR_NO_MORE_ITEMS;
  const std::string& subkey = std::next(found->subkeys().begin(), index)->first;
  if (*name_size <= subkey.size()) return ERROR_MORE_DATA;
  std::memcpy(name, subkey.c_str(), subkey.size() + 1);
  *name_size = static_cast<DWORD>(subkey.size());
  if (class_name && class_size && *class_size > 0) class_name[0] = '\0';
  if (class_size) *class_size = 0;
  if (last_write) *last_write = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_size, LPDWORD, LPDWORD sub_keys,
                      LPDWORD max_sub_key_len, LPDWORD max_class_len, LPDWORD values, LPDWORD max_value_name_len,
                      LPDWORD max_value_len, LPDWORD security_descriptor, FILETIME* last_write) {
  OpenedKey opened;
  if (LONG code = opened.Open(key, KEY_QUERY_VALUE)) return code;
  if (LONG code = opened.Read()) return code;
  const Key* found = opened.key;
  size_t longest_subkey = 0, longest_name = 0, largest_value = 0;
  for (const auto& entry : found->subkeys()) longest_subkey = std::max(longest_subkey, entry.first.size());
  for (const hive::Value& value : found->values()) {
    longest_name = std::max(longest_name, value.name.size());
    largest_value = std::max(largest_value, value.data.size());
  }
  if (class_name && class_size && *class_size > 0) class_name[0] = '\0';
  if (class_size) *class_size = 0;
  if (sub_keys) *sub_keys = static_cast<DWORD>(found->subkeys().size());
  if (max_sub_key_len) *max_sub_key_len = static_cast<DWORD>(longest_subkey);
  if (max_class_len) *max_class_len = 0;
  if (values) *values = static_cast<DWORD>(found->values().size());
  if (max_value_name_len) *max_value_name_len = static_cast<DWORD>(longest_name);
  if (max_value_len) *max_value_len = static_cast<DWORD>(largest_value);
  if (security_descriptor) *security_descriptor = 0;
  if (last_write) *last_write = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegDeleteKeyExA(HKEY key, LPCSTR sub_key, REGSAM, DWORD) { return RegDeleteKeyA(key, sub_key); }

LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
  OpenedKey opened;
  if (LONG code = opened.Open(key, 0)) return code;
  const KeyRef& base = opened.ref;
  KeyRef target = base;
  if (LONG code = AppendPath(sub_key, target.path)) return code;
  if (target.path.empty()) return ERROR_ACCESS_DENIED;  // a hive's root stays
  // A key that is not there needs no right to change the hive.
  if (LONG code = opened.Read()) return code;
  if (!Find(opened.root, target.path)) return ERROR_FILE_NOT_FOUND;
  return ChangeHive(base.hive, [&](Key& tree) -> LONG {
    Key* parent = nullptr;
    if (LONG code = FindBase(tree, base, parent)) return code;
    std::vector<std::string> parent_path(target.path.begin(), target.path.end() - 1);
    parent = Find(tree, parent_path);
    Key* doomed = parent ? parent->FindSubkey(target.path.back()) : nullptr;
    if (!doomed) return ERROR_FILE_NOT_FOUND;
    // As on Windows, only a key without subkeys can be deleted.
    if (!doomed->subkeys().empty()) return ERROR_ACCESS_DENIED;
    parent->RemoveSubkey(target.path.back());
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueA(HKEY key, LPCSTR name) {
  OpenedKey opened;
  if (LONG code = opened.Open(key, KEY_SET_VALUE)) return code;
  const KeyRef& ref = opened.ref;
  std::string value_name = name ? name : "";
  if (LONG code = opened.Read()) return code;
  if (!opened.key->FindValue(value_name)) return ERROR_FILE_NOT_FOUND;
  return ChangeHive(ref.hive, [&](Key& tree) -> LONG {
    Key* current = nullptr;
    if (LONG code = FindBase(tree, ref, current)) return code;
    return current->RemoveValue(value_name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG AppendMultiStringValue(HKEY root_key, LPCSTR sub_key, LPCSTR value_name, const std::vector<std::string>& strings) {
  KeyRef target;
  if (LONG code = Resolve(root_key, sub_key, target)) return code;
  std::string name = value_name ? value_name : "";
  if (!hive::IsValidValueName(name)) return ERROR_INVALID_PARAMETER;
  return ChangeHive(target.hive, [&](Key& tree) -> LONG {
    Key* key = &tree;
    for (const std::string& part : target.path) key = &key->AddSubkey(part);
    std::string data;
    if (const hive::Value* value = key->FindValue(name)) {
      if (value->type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
      data = value->data;
    }
    // The list's closing NUL goes; the strings keep theirs, empty ones
    // included (an empty string is an entry here, not the end).
    if (data.size() >= 2 && data.compare(data.size() - 2, 2, std::string(2, '\0')) == 0) {
      data.pop_back();
    } else if (data.size() == 1 && data[0] == '\0') {
      data.clear();
    } else if (!data.empty() && data.back() != '\0') {
      data += '\0';
    }
    for (const std::string& s : strings) {
      data += s;
      data += '\0';
    }
    data += '\0';
    if (data.size() > hive::kMaxValueSize) return ERROR_NOT_ENOUGH_MEMORY;
    key->SetValue(name, REG_MULTI_SZ, std::move(data));
    return ERROR_SUCCESS;
  });
}

// ------------------------------------------------------- removing the store

namespace {

bool HoldsValues(const Key& key) {
  if (!key.values().empty()) return true;
  for (const auto& entry : key.subkeys()) {
    if (HoldsValues(*entry.second)) return true;
  }
  return false;
}

}  // namespace

void RemoveEmptyRegistryStore() {
  const std::string folder = RegistryStoreFolder();
  if (folder.empty()) return;
  for (size_t hive = 0; hive < kHiveCount; ++hive) {
    const std::string file = HivePath(hive);
    const std::string lock_file = folder + "/." + kHives[hive].name + ".reg.lock";
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 && ::lstat(lock_file.c_str(), &st) != 0) continue;
    HiveLock lock(lock_file);
    if (lock.error()) continue;
    Key root;
    // A hive that cannot be read, holds a value or may not be changed stays.
    if (LoadHive(file, hive, root, nullptr) != ERROR_SUCCESS || HoldsValues(root) || !HiveWritable(file)) continue;
    ::unlink(file.c_str());
    ::unlink(lock_file.c_str());
  }
  // Each only when nothing else is left in it.
  ::rmdir(folder.c_str());
  ::rmdir(folder.substr(0, folder.rfind('/')).c_str());
}
