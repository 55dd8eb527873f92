// Which thumbnail handler DLLs this system loads: a 64-bit Explorer only a
// 64-bit one, from the 64-bit view of the classes; 32-bit programs (their
// file dialogs) a 32-bit one, from the 32-bit view. And whether a DLL may
// be registered at all: who can change it, by its security descriptors,
// and where its path really leads.
#include "platform/thumbnail_handler.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace {

const char kHandler32[] = "KVDThumbnail32.dll";
const char kHandler64[] = "KVDThumbnail64.dll";

// True for a 32-bit process on 64-bit Windows.
bool RunsUnderWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// Rights that change an object, or its owner and access list, or let it be
// deleted or renamed; the generic ones as they may stand in an entry.
constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                MAXIMUM_ALLOWED;
// Of a folder above the DLL's own: those that let its subfolder be renamed
// or deleted, or its own access list be changed. (Creating files and
// folders in it, which every user may do in a drive's root, changes
// nothing below.)
constexpr DWORD kAboveRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;

// True under Wine, whose system library says so.
bool RunsUnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// True for the user this process runs as.
bool IsOwnUser(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool same = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                    EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  CloseHandle(token);
  return same;
}

// The administrators, the system, and the installer service. Under Wine,
// whose security descriptors only show the Unix owner and modes, also the
// one user of the Wine prefix (the Unix owner): there, what others may do
// is what the modes give everyone.
bool IsTrusted(PSID sid) {
  if (!sid || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
  if (RunsUnderWine() && IsOwnUser(sid)) return true;
  PSID installer = nullptr;
  if (!ConvertStringSidToSidA("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
    return false;
  }
  const bool same = EqualSid(sid, installer) != FALSE;
  LocalFree(installer);
  return same;
}

// True when the object's owner is trusted and its access list grants none
// of `rights` to anyone else. An entry that only passes on to the objects
// created inside grants nothing here; an entry of a kind whose trustee is
// not read here counts against, if it grants any of them.
bool OnlyTrustedHave(HANDLE object, DWORD rights) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // No access list at all lets everyone do everything.
  bool trusted = IsTrusted(owner) && dacl != nullptr;
  for (DWORD i = 0; trusted && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) {
      trusted = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE:
      case SYSTEM_ALARM_ACE_TYPE:
      case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
        break;  // takes nothing away from the check
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // Both hold the mask and then the trustee, in the same places.
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & rights) && !IsTrusted(const_cast<DWORD*>(&allowed->SidStart))) trusted = false;
        break;
      }
      default:
        if (static_cast<const ACCESS_ALLOWED_ACE*>(entry)->Mask & rights) trusted = false;
        break;
    }
  }
  LocalFree(descriptor);
  return trusted;
}

// A handle that is closed when it goes.
class TOpenObject {
 public:
  explicit TOpenObject(HANDLE handle) : handle_(handle) {}
  ~TOpenObject() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  TOpenObject(const TOpenObject&) = delete;
  TOpenObject& operator=(const TOpenObject&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// Opens a file or folder itself, never what a link in its place points at,
// to read its security and attributes. Nobody may rename or delete it while
// it is open.
HANDLE OpenItself(const std::string& path) {
  return CreateFileA(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// True when the object at `path` (open as `object`) is a reparse point: a
// junction, a symbolic link, a mount point. Asked of the handle and of the
// name, since a system that follows the link on opening shows it only by
// the name.
bool IsReparsePoint(HANDLE object, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(object, &information)) return true;
  const DWORD by_name = GetFileAttributesA(path.c_str());
  return by_name == INVALID_FILE_ATTRIBUTES ||
         ((information.dwFileAttributes | by_name) & FILE_ATTRIBUTE_REPARSE_POINT);
}

// True when the folder or file at `path` is no reparse point and only the
// trusted hold any of `rights` on it.
bool IsPlainAndTrusted(const std::string& path, DWORD rights) {
  const TOpenObject object(OpenItself(path));
  return object.valid() && !IsReparsePoint(object.get(), path) && OnlyTrustedHave(object.get(), rights);
}

// The path of an open file as the system resolves it, drive letter first
// ("C:\Program Files\..."), in the case the names have on disk; "" when it
// has no such path (another machine's share) or cannot be told.
std::string FinalPath(HANDLE file) {
  char buffer[MAX_PATH * 4];
  const DWORD size = GetFinalPathNameByHandleA(file, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (size == 0 || size >= sizeof buffer) return "";
  std::string path(buffer, size);
  const std::string local = "\\\\?\\";
  if (path.rfind(local, 0) == 0) path.erase(0, local.size());
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return "";
  return path;
}

// True when the two paths name the same items, letters compared without
// their case, as the file system compares names.
bool SamePath(const std::string& a, const std::string& b) {
  auto wide = [](const std::string& text) {
    std::wstring out(text.size(), L'\0');
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                      static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };
  const std::wstring wa = wide(a), wb = wide(b);
  return !wa.empty() && CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                             static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

// The path with any short (8.3) names in it written out in full; itself
// when that cannot be done.
std::string LongPath(const std::string& path) {
  char buffer[MAX_PATH * 4];
  const DWORD size = GetLongPathNameA(path.c_str(), buffer, sizeof buffer);
  return size == 0 || size >= sizeof buffer ? path : std::string(buffer, size);
}

// True when drive `letter` is a fixed disk of this machine: no share of
// another machine, no removable medium, and no folder that SUBST gives a
// drive letter (whose device is another path, "\??\C:\..."). Under Wine,
// whose drives are folders of the Unix system that it names by letters (and
// whose final paths name the deepest such drive, so that a folder mapped to
// a drive of its own hides the folders above it), only the drive that holds
// the system counts.
bool IsFixedLocalDrive(char letter) {
  const char root[] = {letter, ':', '\\', '\0'};
  if (GetDriveTypeA(root) != DRIVE_FIXED) return false;
  const char drive[] = {letter, ':', '\0'};
  char device[MAX_PATH * 4];
  if (!QueryDosDeviceA(drive, device, sizeof device) || std::string(device).rfind("\\??\\", 0) == 0) return false;
  if (!RunsUnderWine()) return true;
  char windows[MAX_PATH * 4];
  const UINT size = GetSystemWindowsDirectoryA(windows, sizeof windows);
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return size > 0 && size < sizeof windows && upper(windows[0]) == upper(letter);
}

}  // namespace

std::vector<TThumbnailHandler> ThumbnailHandlers() {
  if (sizeof(void*) == 8) return {{kHandler64, KEY_WOW64_64KEY}};
  if (!RunsUnderWow64()) return {{kHandler32, 0}};
  return {{kHandler32, KEY_WOW64_32KEY}, {kHandler64, KEY_WOW64_64KEY}};
}

std::vector<std::string> ThumbnailHandlerFiles() { return {kHandler32, kHandler64}; }

std::vector<REGSAM> ThumbnailHandlerViews() {
  if (sizeof(void*) == 8 || RunsUnderWow64()) return {KEY_WOW64_32KEY, KEY_WOW64_64KEY};
  return {0};
}

std::string AdministratorsOnlyFinalPath(const std::string& path) {
  // A plain local path ("C:\\..."), on a fixed drive of this machine; no
  // share of another machine, no device path.
  if (path.size() < 4 || path[1] != ':' || path[2] != '\\' || !IsFixedLocalDrive(path[0])) return "";
  // The DLL as the system resolves its path: a link anywhere on the way
  // makes that another path than the one given.
  const TOpenObject file(OpenItself(path));
  if (!file.valid()) return "";
  const std::string final_path = FinalPath(file.get());
  if (final_path.empty() || !SamePath(final_path, LongPath(path))) return "";
  // The DLL and its folder may not be changed at all; each folder above
  // may not let what is in it be renamed or deleted; none of them may be
  // a link.
  if (IsReparsePoint(file.get(), final_path) || !OnlyTrustedHave(file.get(), kChangeRights)) return "";
  std::string folder = final_path.substr(0, final_path.find_last_of('\\'));
  // The drive's root is "C:\\", with its separator.
  auto with_root = [](const std::string& f) { return f.size() == 2 ? f + "\\" : f; };
  if (!IsPlainAndTrusted(with_root(folder), kChangeRights)) return "";
  while (folder.size() > 2) {
    folder.resize(folder.find_last_of('\\'));
    if (!IsPlainAndTrusted(with_root(folder), kAboveRights)) return "";
  }
  return final_path;
}

bool OnlyAdministratorsCanChange(const std::string& path) { return !AdministratorsOnlyFinalPath(path).empty(); }
