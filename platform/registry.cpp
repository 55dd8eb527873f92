// TRegistry on the system's registry functions (see registry.h): keys opened,
// created and deleted, values read and written, failures raised.
#include "platform/registry.h"

#include <vector>

namespace {

// The part of KEY_READ that listing a key needs, without the right to be notified of changes, so
// it may be granted where KEY_READ is refused.
constexpr REGSAM kQueryAndEnumerate = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;

bool IsAbsolute(const std::string& key) { return !key.empty() && key[0] == '\\'; }

}  // namespace

TRegistry::TRegistry() : TRegistry(KEY_ALL_ACCESS) {}

TRegistry::TRegistry(REGSAM access) : root_key_(HKEY_CURRENT_USER), access_(access) {}

TRegistry::~TRegistry() { CloseKey(); }

void TRegistry::SetRootKey(HKEY root) {
  if (root == root_key_) return;
  root_key_ = root;
  // The open key belongs to the hive just left; with it closed, relative paths start at the new
  // root.
  CloseKey();
}

// With "Software" open, "\Kvd" gives the hive's root and "Kvd", while "Kvd" gives the open key and
// "Kvd". The handle returned is borrowed: callers must not close it.
HKEY TRegistry::BaseKey(const std::string& key, std::string& relative) const {
  if (IsAbsolute(key)) {
    relative = key.substr(1);
    return root_key_;
  }
  relative = key;
  return current_key_ ? current_key_ : root_key_;
}

// Must run before ChangeKey, since it reads the path of the key that is still open: with
// "Software" open, "Kvd" gives "Software\Kvd". An empty current path adds no backslash, so the
// result never gains a leading one.
std::string TRegistry::FullPath(const std::string& key, const std::string& relative) const {
  if (IsAbsolute(key) || !current_key_ || current_path_.empty()) return relative;
  if (relative.empty()) return current_path_;
  return current_path_ + "\\" + relative;
}

// Takes ownership of `key`, which CloseKey later releases. The path comes by value because
// CloseKey clears current_path_ before the new one is stored.
void TRegistry::ChangeKey(HKEY key, std::string path) {
  CloseKey();
  current_key_ = key;
  current_path_ = std::move(path);
}

bool TRegistry::OpenKey(const std::string& key, bool can_create) {
  std::string relative;
  HKEY base = BaseKey(key, relative);
  HKEY opened = nullptr;
  LONG result;
  if (can_create) {
    DWORD disposition = 0;
    // access_ goes in whole, so its view bits are already included and View() is not needed,
    // unlike where fixed rights are asked for.
    result = RegCreateKeyExA(base, relative.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access_, nullptr, &opened,
                             &disposition);
  } else {
    result = RegOpenKeyExA(base, relative.c_str(), 0, access_, &opened);
  }
  // `base` may be the open key itself, so that key is closed only once the new one has been
  // opened.
  if (result != ERROR_SUCCESS) return false;
  ChangeKey(opened, FullPath(key, relative));
  return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
  std::string relative;
  HKEY base = BaseKey(key, relative);
  // From the widest rights to the narrowest. Of access_ only the view bits count here, so a key
  // opened this way may not be writable even on an object made with full access.
  for (REGSAM rights : {REGSAM{KEY_READ}, kQueryAndEnumerate, REGSAM{KEY_QUERY_VALUE}}) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(base, relative.c_str(), 0, rights | View(), &opened) == ERROR_SUCCESS) {
      ChangeKey(opened, FullPath(key, relative));
      return true;
    }
  }
  return false;
}

void TRegistry::CloseKey() {
  if (current_key_) RegCloseKey(current_key_);
  // Reset so that a second call, such as the destructor's, does not close the handle twice.
  current_key_ = nullptr;
  current_path_.clear();
}

std::string TRegistry::ReadString(const std::string& name) {
  if (!current_key_) return "";
  DWORD type = REG_NONE;
  DWORD size = 0;
  // A null buffer asks for the type and size only.
  if (RegQueryValueExA(current_key_, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0) {
    return "";
  }
  // The value may grow between asking its size and reading it.
  std::vector<BYTE> data;
  LONG result;
  do {
    // One zero byte beyond the size offered to the call ends the string even when the stored data
    // has no NUL: "abc" stored as 3 bytes gets a buffer of 4. On ERROR_MORE_DATA `size` holds the
    // larger size needed, and the next round allocates by it.
    data.assign(size + 1, 0);
    result = RegQueryValueExA(current_key_, name.c_str(), nullptr, &type, data.data(), &size);
  } while (result == ERROR_MORE_DATA);
  if (result != ERROR_SUCCESS || size == 0) return "";
  // Judged by the type from the last read, which belongs to the data in the buffer.
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    throw ERegistryException(Format("Invalid data type for '%s'", name.c_str()));
  }
  return std::string(reinterpret_cast<const char*>(data.data()));
}

void TRegistry::WriteData(const std::string& name, DWORD type, const void* data, DWORD size) {
  if (!current_key_ ||
      RegSetValueExA(current_key_, name.c_str(), 0, type, static_cast<const BYTE*>(data), size) != ERROR_SUCCESS) {
    throw ERegistryException(Format("Failed to set data for '%s'", name.c_str()));
  }
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  // The size counts the terminating NUL, as the registry expects for strings: "abc" is written as
  // 4 bytes.
  WriteData(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

void TRegistry::WriteExpandString(const std::string& name, const std::string& value) {
  WriteData(name, REG_EXPAND_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
  // REG_DWORD is little-endian, as the value is in memory on every platform
  // we build for.
  WriteData(name, REG_DWORD, &value, sizeof value);
}

// Uses a handle of its own and closes it, so the open key and its path stay as they were.
bool TRegistry::KeyExists(const std::string& key) {
  std::string relative;
  HKEY base = BaseKey(key, relative);
  HKEY opened = nullptr;
  if (RegOpenKeyExA(base, relative.c_str(), 0, kQueryAndEnumerate | View(), &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

bool TRegistry::DeleteKey(const std::string& key) {
  std::string relative;
  HKEY base = BaseKey(key, relative);
  return DeleteTree(base, relative);
}

// Goes depth first, because RegDeleteKeyExA refuses a key that still has subkeys.
bool TRegistry::DeleteTree(HKEY parent, const std::string& sub_key) {
  HKEY key = nullptr;
  // When the key cannot be opened for listing, the deletion below is still tried; it can succeed
  // for a key without subkeys.
  if (RegOpenKeyExA(parent, sub_key.c_str(), 0, kQueryAndEnumerate | View(), &key) == ERROR_SUCCESS) {
    DWORD count = 0;
    DWORD longest = 0;
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr) == ERROR_SUCCESS) {
      // The longest name is reported without its NUL, hence one more.
      std::vector<char> name(longest + 1);
      // From the last subkey to the first: deleting one leaves the places
      // of those before it as they were.
      for (DWORD index = count; index-- > 0;) {
        // Set anew for each subkey, since the call replaces the buffer's size with the length of
        // the name it found.
        auto size = static_cast<DWORD>(name.size());
        if (RegEnumKeyExA(key, index, name.data(), &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
          // The result is not needed here: a subkey that remains makes the deletion of its parent
          // fail, and so the false reaches the caller.
          DeleteTree(key, std::string(name.data(), size));
        }
      }
    }
    RegCloseKey(key);
  }
  return RegDeleteKeyExA(parent, sub_key.c_str(), View(), 0) == ERROR_SUCCESS;
}
