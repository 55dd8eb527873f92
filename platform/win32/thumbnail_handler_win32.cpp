// Which thumbnail handler DLLs this system loads: a 64-bit Explorer only a
// 64-bit one, from the 64-bit view of the classes; 32-bit programs (their
// file dialogs) a 32-bit one, from the 32-bit view. And whether a DLL may
// be registered at all: who can change it, by its security descriptors.
#include "platform/thumbnail_handler.h"

#include <aclapi.h>
#include <sddl.h>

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
bool OnlyTrustedHave(const std::string& path, DWORD rights) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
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

bool OnlyAdministratorsCanChange(const std::string& path) {
  // The DLL and its folder may not be changed at all; each folder above
  // may not let what is in it be renamed or deleted. A path that is not a
  // plain local one (another machine's share, a device path) is refused.
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return false;
  if (!OnlyTrustedHave(path, kChangeRights)) return false;
  std::string folder = path.substr(0, path.find_last_of('\\'));
  if (!OnlyTrustedHave(folder.size() == 2 ? folder + "\\" : folder, kChangeRights)) return false;
  while (folder.size() > 2) {
    folder.resize(folder.find_last_of('\\'));
    // The drive's root is "C:\", with its separator.
    if (!OnlyTrustedHave(folder.size() == 2 ? folder + "\\" : folder, kAboveRights)) return false;
  }
  return true;
}
