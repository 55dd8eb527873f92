// The registry on Linux: a store of REGEDIT4 files, one a hive, in
// RegistryStoreFolder() (see registry_posix.h and hive_posix.h).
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
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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

#include "errors_posix.h"
#include "hive_posix.h"
#include "registry_posix.h"

// ====================================================================== text

namespace hive {

namespace {

constexpr std::string_view kHeader = "REGEDIT4\r\n\r\n";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 1 to max_digits hex digits, the whole of s.
bool ParseHexNumber(std::string_view s, size_t max_digits, DWORD& out) {
  if (s.empty() || s.size() > max_digits) return false;
  DWORD value = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    value = (value << 4) | static_cast<DWORD>(d);
  }
  out = value;
  return true;
}

// A quoted string at the start of s, with \\ and \" as the only escapes.
// On success, s is left after the closing quote.
bool ParseQuoted(std::string_view& s, std::string& out) {
  if (s.empty() || s.front() != '"') return false;
  out.clear();
  size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
      c = s[i + 1];
      ++i;
    }
    out += c;
    ++i;
  }
  return false;
}

// Comma-separated bytes of one or two hex digits; blanks around them are
// allowed, and so is an empty list.
bool ParseHexBytes(std::string_view s, std::string& out) {
  out.clear();
  s = Trim(s);
  if (s.empty()) return true;
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = Trim(s.substr(0, comma));
    DWORD byte;
    if (!ParseHexNumber(item, 2, byte)) return false;
    if (out.size() >= kMaxValueSize) return false;
    out += static_cast<char>(byte);
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// Splits the text into lines, dropping the line feeds.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool Next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// What parsing has built so far, and the size of the text that WriteHive
// would make of it: a hive that parses can always be written back within
// the bounds, and its tree stays in proportion to that text.
struct ParseState {
  std::string_view root_name;
  Key* root = nullptr;
  size_t written = 0;
};

// "[" path "]" CR LF, the values, CR LF.
constexpr size_t kSectionOverhead = 6;

void WriteValue(std::string& out, const Value& value);

size_t ValueLineSize(const Value& value) {
  std::string line;
  WriteValue(line, value);
  return line.size();
}

// "[<root>\a\b]": the key, created with its parents as needed.
Key* ParseSection(std::string_view line, ParseState& state) {
  const std::string_view root_name = state.root_name;
  if (line.size() < 2 || line.back() != ']') return nullptr;
  std::string_view path = line.substr(1, line.size() - 2);
  if (path.size() < root_name.size() || !SameName(path.substr(0, root_name.size()), root_name)) {
    return nullptr;
  }
  path.remove_prefix(root_name.size());
  Key* key = state.root;
  if (path.empty()) return key;
  if (path.front() != '\\') return nullptr;
  path.remove_prefix(1);
  size_t depth = 0;
  size_t path_length = root_name.size();
  while (true) {
    size_t slash = path.find('\\');
    std::string_view name = path.substr(0, slash);
    if (!IsValidKeyName(name) || ++depth > kMaxDepth) return nullptr;
    path_length += 1 + name.size();
    if (!key->FindSubkey(name)) state.written += path_length + kSectionOverhead;
    key = &key->AddSubkey(name);
    if (slash == std::string_view::npos) return key;
    path.remove_prefix(slash + 1);
  }
}

// The data of a value line: after "=", up to the end of the logical line.
bool ParseData(std::string_view data, DWORD& type, std::string& bytes) {
  if (!data.empty() && data.front() == '"') {
    std::string text;
    if (!ParseQuoted(data, text) || !Trim(data).empty()) return false;
    if (text.size() >= kMaxValueSize) return false;
    type = REG_SZ;
    bytes = std::move(text);
    bytes += '\0';
    return true;
  }
  constexpr std::string_view kDword = "dword:";
  if (data.substr(0, kDword.size()) == kDword) {
    DWORD number;
    if (!ParseHexNumber(Trim(data.substr(kDword.size())), 8, number)) return false;
    type = REG_DWORD;
    bytes.resize(4);
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
    return true;
  }
  constexpr std::string_view kHex = "hex";
  if (data.substr(0, kHex.size()) != kHex) return false;
  data.remove_prefix(kHex.size());
  type = REG_BINARY;
  if (!data.empty() && data.front() == '(') {
    size_t close = data.find(')');
    if (close == std::string_view::npos || !ParseHexNumber(data.substr(1, close - 1), 8, type)) return false;
    data.remove_prefix(close + 1);
  }
  if (data.empty() || data.front() != ':') return false;
  return ParseHexBytes(data.substr(1), bytes);
}

// One value line (continuations already joined) into the key.
bool ParseValueLine(std::string_view line, Key& key, ParseState& state) {
  std::string name;
  if (line.empty()) return false;
  if (line.front() == '@') {
    line.remove_prefix(1);
  } else if (!ParseQuoted(line, name)) {
    return false;
  }
  if (!IsValidValueName(name)) return false;
  line = Trim(line);
  if (line.empty() || line.front() != '=') return false;
  line = Trim(line.substr(1));
  DWORD type;
  std::string data;
  if (!ParseData(line, type, data)) return false;
  if (const Value* old = key.FindValue(name)) {
    state.written -= ValueLineSize(*old);
  } else if (&key == state.root && key.values().empty()) {
    state.written += state.root_name.size() + kSectionOverhead;  // the root's section appears
  }
  key.SetValue(name, type, std::move(data));
  state.written += ValueLineSize(*key.FindValue(name));
  return true;
}

// Starts a hex line that continues: "...,\" then "  ...".
constexpr std::string_view kContinuation = "\\\r\n  ";
constexpr size_t kHexLineWidth = 80;

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
}

// A REG_SZ value that a quoted string can hold: text ending in one NUL, with
// no other NUL and no control character. Anything else is written as hex(1).
bool IsPlainString(std::string_view data) {
  if (data.empty() || data.back() != '\0') return false;
  data.remove_suffix(1);
  return std::none_of(data.begin(), data.end(), [](char c) { return c == '\0' || IsControl(c); });
}

void WriteValue(std::string& out, const Value& value) {
  size_t line_start = out.size();
  if (value.name.empty()) {
    out += '@';
  } else {
    out += '"';
    AppendEscaped(out, value.name);
    out += '"';
  }
  out += '=';
  const std::string& data = value.data;
  char buf[32];
  if (value.type == REG_SZ && IsPlainString(data)) {
    out += '"';
    AppendEscaped(out, std::string_view(data).substr(0, data.size() - 1));
    out += '"';
  } else if (value.type == REG_DWORD && data.size() == 4) {
    DWORD number = 0;
    for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
    std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(number));
    out += buf;
  } else {
    if (value.type == REG_BINARY) {
      out += "hex:";
    } else {
      std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(value.type));
      out += buf;
    }
    size_t column = out.size() - line_start;
    for (size_t i = 0; i < data.size(); ++i) {
      if (i > 0) {
        out += ',';
        ++column;
        // Room for "xx," and the "\" that continues the line.
        if (column + 4 > kHexLineWidth - 1) {
          out += kContinuation;
          column = 2;
        }
      }
      static constexpr char kDigits[] = "0123456789abcdef";
      auto byte = static_cast<unsigned char>(data[i]);
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
      column += 2;
    }
  }
  out += "\r\n";
}

void WriteKey(std::string& out, const Key& key, std::string& path, bool is_root) {
  if (!is_root || !key.values().empty()) {
    out += '[';
    out += path;
    out += "]\r\n";
    for (const Value& value : key.values()) WriteValue(out, value);
    out += "\r\n";
  }
  for (const auto& [name, subkey] : key.subkeys()) {
    size_t length = path.size();
    path += '\\';
    path += name;
    WriteKey(out, *subkey, path, false);
    path.resize(length);
  }
}

}  // namespace

bool NameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsValidKeyName(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyNameLength) return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '\\' || IsControl(c); });
}

bool IsValidValueName(std::string_view name) {
  if (name.size() > kMaxValueNameLength) return false;
  return std::none_of(name.begin(), name.end(), IsControl);
}

Key* Key::FindSubkey(std::string_view name) const {
  auto it = subkeys_.find(name);
  return it == subkeys_.end() ? nullptr : it->second.get();
}

Key& Key::AddSubkey(std::string_view name) {
  auto it = subkeys_.find(name);
  if (it == subkeys_.end()) it = subkeys_.emplace(std::string(name), std::make_unique<Key>()).first;
  return *it->second;
}

bool Key::RemoveSubkey(std::string_view name) {
  auto it = subkeys_.find(name);
  if (it == subkeys_.end()) return false;
  subkeys_.erase(it);
  return true;
}

const Value* Key::FindValue(std::string_view name) const {
  auto it = value_index_.find(name);
  return it == value_index_.end() ? nullptr : &values_[it->second];
}

void Key::SetValue(std::string_view name, DWORD type, std::string data) {
  auto it = value_index_.find(name);
  if (it != value_index_.end()) {
    values_[it->second].type = type;
    values_[it->second].data = std::move(data);
    return;
  }
  value_index_.emplace(std::string(name), values_.size());
  values_.push_back(Value{std::string(name), type, std::move(data)});
}

bool Key::RemoveValue(std::string_view name) {
  auto it = value_index_.find(name);
  if (it == value_index_.end()) return false;
  size_t removed = it->second;
  value_index_.erase(it);
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(removed));
  for (auto& [other, index] : value_index_) {
    if (index > removed) --index;
  }
  return true;
}

bool ParseHive(std::string_view text, std::string_view root_name, Key& root) {
  if (text.size() > kMaxFileSize) return false;
  LineReader reader(text);
  std::string_view line;
  if (!reader.Next(line) || Trim(line) != "REGEDIT4") return false;
  ParseState state{root_name, &root, kHeader.size()};
  Key* key = nullptr;
  std::string joined;
  while (reader.Next(line)) {
    if (line.size() > kMaxLineLength) return false;
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      key = ParseSection(line, state);
      if (!key || state.written > kMaxFileSize) return false;
      continue;
    }
    if (!key) return false;
    // A line ending in "\" continues on the next one.
    if (line.back() == '\\') {
      joined.assign(line.substr(0, line.size() - 1));
      while (true) {
        std::string_view next;
        if (!reader.Next(next)) return false;
        next = Trim(next);
        bool more = !next.empty() && next.back() == '\\';
        if (more) next.remove_suffix(1);
        if (joined.size() + next.size() > kMaxLineLength) return false;
        joined += next;
        if (!more) break;
      }
      line = joined;
    }
    if (!ParseValueLine(line, *key, state) || state.written > kMaxFileSize) return false;
  }
  return true;
}

std::string WriteHive(const Key& root, std::string_view root_name) {
  std::string out(kHeader);
  std::string path(root_name);
  WriteKey(out, root, path, true);
  return out;
}

}  // namespace hive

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

// Rights that allow a change: set value, create subkey, create link,
// delete, write DAC, write owner.
constexpr REGSAM kChangeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x10000 |
                                 0x40000 | 0x80000;

LONG ErrnoCode() { return static_cast<LONG>(ErrnoToSystemError(errno)); }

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
  if (!Handles().count(ref)) return false;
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

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

std::string HivePath(size_t hive) { return RegistryStoreFolder() + "/" + kHives[hive].name + ".reg"; }

// Reads a hive file. A missing file reads as an empty hive.
LONG LoadHive(const std::string& file, size_t hive, Key& root, std::string* text_out) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_SUCCESS;
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB;
  }
  std::string text;
  LONG result = ERROR_SUCCESS;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > hive::kMaxFileSize) {
    result = ERROR_BADDB;
  } else {
    // Read to the end, whatever the size said, but never past the bound.
    text.resize(std::min(static_cast<size_t>(st.st_size), hive::kMaxFileSize) + 1);
    size_t got = 0;
    while (true) {
      if (got == text.size()) {
        if (text.size() > hive::kMaxFileSize) break;
        text.resize(std::min(text.size() * 2, hive::kMaxFileSize + 1));
      }
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) result = ERROR_BADDB;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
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

LONG MakeFolders(const std::string& folder) {
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoCode();
  }
  return ERROR_SUCCESS;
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

// Puts `text` in place of `file` in one step: a temporary file in the same
// folder, flushed to the disk, then renamed over the hive.
LONG SaveAtomically(const std::string& folder, const std::string& file, const std::string& temp_prefix,
                    const std::string& text) {
  mode_t mode = 0600;
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string temp = folder + "/" + temp_prefix + "XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoCode();
  LONG result = ERROR_SUCCESS;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = n == 0 ? static_cast<LONG>(ErrnoToSystemError(ENOSPC)) : ErrnoCode();
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (result == ERROR_SUCCESS && ::fchmod(fd, mode) != 0) result = ErrnoCode();
  if (result == ERROR_SUCCESS && ::fsync(fd) != 0) result = ErrnoCode();
  if (::close(fd) != 0 && result == ERROR_SUCCESS && errno != EINTR) result = ErrnoCode();
  if (result == ERROR_SUCCESS && ::rename(temp.c_str(), file.c_str()) != 0) result = ErrnoCode();
  if (result != ERROR_SUCCESS) {
    ::unlink(temp.c_str());
    return result;
  }
  // The rename itself reaches the disk with the folder.
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return ERROR_SUCCESS;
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
  const std::string file = folder + "/" + name + ".reg";
  if (!HiveWritable(file)) return ERROR_ACCESS_DENIED;
  {
    // A hive that cannot be read is reported before anything is made for
    // the change, not even a lock file.
    Key probe;
    if (LONG code = LoadHive(file, hive, probe, nullptr)) return code;
  }
  if (LONG code = MakeFolders(folder)) return code;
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
  return SaveAtomically(folder, file, temp_prefix, after);
}

// The key of the handle itself must still exist; below it, `path` may not.
LONG FindBase(Key& root, const KeyRef& base, Key*& out) {
  out = Find(root, base.path);
  return out ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

}  // namespace

std::string RegistryStoreFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base = (config && config[0] == '/') ? config : HomeFolder() + "/.config";
  return base + "/kvd/registry";
}

// ------------------------------------------------------------- the functions

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPSTR, DWORD, REGSAM access, void*, PHKEY result,
                     LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  KeyRef base, target;
  if (!ResolveHandle(key, base)) return ERROR_INVALID_HANDLE;
  target = base;
  if (LONG code = AppendPath(sub_key, target.path)) return code;
  target.access = access;
  // An existing key is opened as RegOpenKeyExA would.
  Key root;
  if (LONG code = ReadHive(base.hive, root)) return code;
  Key* found = nullptr;
  if (LONG code = FindBase(root, base, found)) return code;
  DWORD how = REG_OPENED_EXISTING_KEY;
  if (Find(root, target.path)) {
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
  KeyRef base, target;
  if (!ResolveHandle(key, base)) return ERROR_INVALID_HANDLE;
  target = base;
  if (LONG code = AppendPath(sub_key, target.path)) return code;
  target.access = access;
  Key root;
  if (LONG code = ReadHive(base.hive, root)) return code;
  Key* found = nullptr;
  if (LONG code = FindBase(root, base, found)) return code;
  if (!Find(root, target.path)) return ERROR_FILE_NOT_FOUND;
  if ((access & kChangeRights) && !HiveWritable(HivePath(base.hive))) return ERROR_ACCESS_DENIED;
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
  KeyRef ref;
  if (!ResolveHandle(key, ref)) return ERROR_INVALID_HANDLE;
  if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  Key root;
  if (LONG code = ReadHive(ref.hive, root)) return code;
  Key* found = nullptr;
  if (LONG code = FindBase(root, ref, found)) return code;
  const hive::Value* value = found->FindValue(name ? name : "");
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (type) *type = value->type;
  auto needed = static_cast<DWORD>(value->data.size());
  LONG result = ERROR_SUCCESS;
  if (data) {
    if (*size < needed) {
      result = ERROR_MORE_DATA;
    } else {
      std::memcpy(data, value->data.data(), needed);
    }
  }
  if (size) *size = needed;
  return result;
}

LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  KeyRef ref;
  if (!ResolveHandle(key, ref)) return ERROR_INVALID_HANDLE;
  if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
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

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD, LPSTR class_name,
                   LPDWORD class_size, FILETIME* last_write) {
  KeyRef ref;
  if (!ResolveHandle(key, ref)) return ERROR_INVALID_HANDLE;
  if (!(ref.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  if (!name || !name_size) return ERROR_INVALID_PARAMETER;
  Key root;
  if (LONG code = ReadHive(ref.hive, root)) return code;
  Key* found = nullptr;
  if (LONG code = FindBase(root, ref, found)) return code;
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
                      LPDWORD max_sub_key_len, LPDWORD max_class_len, LPDWORD values,
                      LPDWORD max_value_name_len, LPDWORD max_value_len, LPDWORD security_descriptor,
                      FILETIME* last_write) {
  KeyRef ref;
  if (!ResolveHandle(key, ref)) return ERROR_INVALID_HANDLE;
  if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Key root;
  if (LONG code = ReadHive(ref.hive, root)) return code;
  Key* found = nullptr;
  if (LONG code = FindBase(root, ref, found)) return code;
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

LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
  KeyRef base, target;
  if (!ResolveHandle(key, base)) return ERROR_INVALID_HANDLE;
  target = base;
  if (LONG code = AppendPath(sub_key, target.path)) return code;
  if (target.path.empty()) return ERROR_ACCESS_DENIED;  // a hive's root stays
  // A key that is not there needs no right to change the hive.
  Key root;
  if (LONG code = ReadHive(base.hive, root)) return code;
  Key* found = nullptr;
  if (LONG code = FindBase(root, base, found)) return code;
  if (!Find(root, target.path)) return ERROR_FILE_NOT_FOUND;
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
  KeyRef ref;
  if (!ResolveHandle(key, ref)) return ERROR_INVALID_HANDLE;
  if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string value_name = name ? name : "";
  Key root;
  if (LONG code = ReadHive(ref.hive, root)) return code;
  Key* found = nullptr;
  if (LONG code = FindBase(root, ref, found)) return code;
  if (!found->FindValue(value_name)) return ERROR_FILE_NOT_FOUND;
  return ChangeHive(ref.hive, [&](Key& tree) -> LONG {
    Key* current = nullptr;
    if (LONG code = FindBase(tree, ref, current)) return code;
    return current->RemoveValue(value_name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegAppendMultiStringA(HKEY root_key, LPCSTR sub_key, LPCSTR value_name,
                           const std::vector<std::string>& strings) {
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
