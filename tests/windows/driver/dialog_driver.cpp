// dialog_driver: the test suite's hands inside Windows (run under Wine).
//
// It answers the programs' dialogs as a user would, and reads back what the
// programs leave in the registry and in their executables. Everything it
// prints goes to standard output as lines "<field> <length> <bytes>", so
// that texts with line breaks, quotes or backslashes come through exactly.
//
//   answer <caption> <action> [seconds]
//       Waits for a visible top-level window with that caption, prints what
//       it shows (field "window", then "static", "icon", "button", "default",
//       "centred", "within-work-area", "text-fits" lines) and answers it. Actions: yes, no, ok (the buttons
//       with those ids, pressed), escape, enter (keys typed into the
//       dialog), close (the close box: WM_SYSCOMMAND SC_CLOSE), wmclose
//       (WM_CLOSE). Ends with "closed" once the window is gone.
//   hold <file>
//       Opens the file without sharing it, prints "held" and keeps it open
//       until standard input ends.
//   record <log> [arguments...]
//       Appends one line "<arguments joined by |>|<current folder>" to log:
//       a stand-in for a picture viewer.
//   reg-dump <root> <key>        the key, its values and its subkeys
//   reg-set <root> <key> <name> <type> <data>
//       Creates the key and writes a value: type sz, expand_sz, dword, or
//       multi_sz with items separated by "|". Name "@" is the (default).
//   reg-delete <root> <key>      deletes the key with all its subkeys
//   reg-unset <root> <key> <name>  deletes a value
//   version <file>               the version resource, through the system
//   icons <file>                 the icon groups and their images
//   run <command line>           starts a program with exactly that command
//                                line, waits, and ends with its exit code
//   shell <verb> <file>          asks the shell to perform a verb, waits for
//                                the program it started, ends with its code
//   shell-class <class> <verb> <file>
//                                the same with the verb of that class key
//                                (such as "SystemFileAssociations\.bmp")
//   code-pages                   the code page of the system's locale for
//                                programs that do not choose one ("locale"),
//                                and this program's own ("active")
//   terminate <exe name> [<pattern> <bytes>]
//       Ends every process of that executable file name (e.g. KVD.exe) by
//       TerminateProcess, as the task manager does, and prints "terminated"
//       with their number; with a pattern (e.g. C:\\pics\\~*), only once a
//       file that matches it holds at least that many bytes.
//   windows                      the captions of all visible top-level windows
//   attributes <file>            the file's attribute bits, in hex
//   set-attributes <file> <hex>  sets them
//   message <code>               the system's message text for an error code
//   security <path>              the owner and access list of a file or
//                                folder, as SDDL (field "sddl")
//
// Roots: HKLM, HKCR, HKCU. Exit code 0 on success, 2 for bad usage, 3 when
// a window did not appear in time, 4 when something else failed.
//
// Its manifest makes its active code page UTF-8, as the programs' do: names
// in any script come and go through its arguments and output as UTF-8.
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 2;
constexpr int kTimedOut = 3;
constexpr int kFailed = 4;

void Field(const char* name, const std::string& value) {
  std::printf("%s %u ", name, static_cast<unsigned>(value.size()));
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::printf("\n");
  std::fflush(stdout);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "dialog_driver: %s (error %lu)\n", what.c_str(), GetLastError());
  return kFailed;
}

// ------------------------------------------------------------------ windows

std::string WindowText(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return "";
  std::vector<char> text(length + 2, '\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutA(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 5000,
                      &copied);
  return std::string(text.data(), copied);
}

std::string ClassOf(HWND window) {
  char name[256] = "";
  GetClassNameA(window, name, sizeof name);
  return name;
}

struct FindRequest {
  std::string caption;
  HWND found = nullptr;
};

BOOL CALLBACK FindByCaption(HWND window, LPARAM param) {
  auto* request = reinterpret_cast<FindRequest*>(param);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
  char caption[512] = "";
  GetWindowTextA(window, caption, sizeof caption);
  if (request->caption != caption) return TRUE;
  request->found = window;
  return FALSE;
}

HWND WaitForWindow(const std::string& caption, DWORD milliseconds) {
  DWORD start = GetTickCount();
  for (;;) {
    FindRequest request{caption};
    EnumWindows(FindByCaption, reinterpret_cast<LPARAM>(&request));
    if (request.found) return request.found;
    if (GetTickCount() - start > milliseconds) return nullptr;
    Sleep(50);
  }
}

BOOL CALLBACK CollectChild(HWND window, LPARAM param) {
  reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
  return TRUE;
}

std::vector<HWND> Children(HWND window) {
  std::vector<HWND> children;
  EnumChildWindows(window, CollectChild, reinterpret_cast<LPARAM>(&children));
  return children;
}

// Prints what the window shows: its static texts, whether it shows an icon,
// its buttons (id and text), the default button and whether it is centred.
void Describe(HWND window) {
  // The caption as the window list holds it: no message to the window.
  char caption[512] = "";
  GetWindowTextA(window, caption, sizeof caption);
  Field("window", caption);
  for (HWND child : Children(window)) {
    std::string kind = ClassOf(child);
    LONG style = GetWindowLongA(child, GWL_STYLE);
    if (!lstrcmpiA(kind.c_str(), "Static")) {
      if ((style & SS_TYPEMASK) == SS_ICON) {
        DWORD_PTR icon = 0;
        SendMessageTimeoutA(child, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 5000, &icon);
        Field("icon", icon ? "shown" : "empty");
      } else {
        std::string text = WindowText(child);
        if (!text.empty()) Field("static", text);
      }
    } else if (!lstrcmpiA(kind.c_str(), "Button")) {
      Field("button", std::to_string(GetDlgCtrlID(child)) + " " + WindowText(child));
    }
  }
  DWORD_PTR default_id = 0;
  SendMessageTimeoutA(window, DM_GETDEFID, 0, 0, SMTO_ABORTIFHUNG, 5000, &default_id);
  if (HIWORD(default_id) == DC_HASDEFID) Field("default", std::to_string(LOWORD(default_id)));
  RECT r;
  GetWindowRect(window, &r);
  int dx = (r.left + r.right) / 2 - GetSystemMetrics(SM_CXSCREEN) / 2;
  int dy = (r.top + r.bottom) / 2 - GetSystemMetrics(SM_CYSCREEN) / 2;
  Field("centred", std::abs(dx) <= 2 && std::abs(dy) <= 2 ? "yes" : "no");
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  Field("within-work-area",
        r.left >= work.left && r.top >= work.top && r.right <= work.right && r.bottom <= work.bottom ? "yes" : "no");
  // Whether each text has the room it needs, as a static control wraps it
  // (at blanks, and inside a word too long for a line where it is made to),
  // in the dialogs' font: the control's own belongs to the other process.
  HDC screen = GetDC(nullptr);
  HFONT font = CreateFontW(-MulDiv(8, GetDeviceCaps(screen, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, L"MS Shell Dlg");
  ReleaseDC(nullptr, screen);
  for (HWND child : Children(window)) {
    if (lstrcmpiA(ClassOf(child).c_str(), "Static")) continue;
    LONG style = GetWindowLongA(child, GWL_STYLE);
    if ((style & SS_TYPEMASK) == SS_ICON) continue;
    int length = GetWindowTextLengthW(child);
    if (length == 0) continue;
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    GetWindowTextW(child, text.data(), length + 1);
    RECT client;
    GetClientRect(child, &client);
    HDC dc = GetDC(child);
    HGDIOBJ old = SelectObject(dc, font);
    RECT needed{0, 0, client.right, 0};
    UINT format = DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS;
    if (style & SS_EDITCONTROL) format |= DT_EDITCONTROL;
    DrawTextW(dc, text.c_str(), length, &needed, format);
    SelectObject(dc, old);
    ReleaseDC(child, dc);
    // "no <needed width>x<height> in <given width>x<height>"
    const bool fits = needed.right <= client.right && needed.bottom <= client.bottom;
    Field("text-fits", fits ? "yes"
                            : "no " + std::to_string(needed.right) + "x" + std::to_string(needed.bottom) + " in " +
                                  std::to_string(client.right) + "x" + std::to_string(client.bottom));
  }
  DeleteObject(font);
}

// The control that has the keyboard focus in the window's thread, or the
// window itself.
HWND FocusOf(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) && info.hwndFocus &&
      (info.hwndFocus == window || IsChild(window, info.hwndFocus))) {
    return info.hwndFocus;
  }
  return window;
}

void TypeKey(HWND window, WPARAM key) {
  HWND target = FocusOf(window);
  UINT scan = MapVirtualKeyA(static_cast<UINT>(key), MAPVK_VK_TO_VSC);
  PostMessageA(target, WM_KEYDOWN, key, 1 | static_cast<LPARAM>(scan) << 16);
  PostMessageA(target, WM_KEYUP, key, 1 | static_cast<LPARAM>(scan) << 16 | LPARAM{3} << 30);
}

bool PressButton(HWND window, int id) {
  HWND button = GetDlgItem(window, id);
  if (!button) return false;
  PostMessageA(button, BM_CLICK, 0, 0);
  return true;
}

int Answer(const std::string& caption, const std::string& action, DWORD seconds) {
  HWND window = WaitForWindow(caption, seconds * 1000);
  if (!window) {
    std::fprintf(stderr, "dialog_driver: no window \"%s\" within %lu s\n", caption.c_str(), seconds);
    return kTimedOut;
  }
  // Visible is not yet ready: on a slow machine (a 32-bit program under
  // emulation) its thread may still be filling it in, and would not answer
  // the questions below in time. Its thread takes this message once it is
  // back in its message loop.
  DWORD_PTR ignored = 0;
  SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, seconds * 1000, &ignored);
  Describe(window);
  bool sent = true;
  if (action == "yes") {
    sent = PressButton(window, IDYES);
  } else if (action == "no") {
    sent = PressButton(window, IDNO);
  } else if (action == "ok") {
    sent = PressButton(window, IDOK);
  } else if (action == "escape") {
    TypeKey(window, VK_ESCAPE);
  } else if (action == "enter") {
    TypeKey(window, VK_RETURN);
  } else if (action == "close") {
    PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  } else if (action == "wmclose") {
    PostMessageA(window, WM_CLOSE, 0, 0);
  } else {
    return kUsage;
  }
  if (!sent) return Fail("no button for " + action);
  DWORD start = GetTickCount();
  while (IsWindow(window)) {
    if (GetTickCount() - start > seconds * 1000) {
      std::fprintf(stderr, "dialog_driver: \"%s\" still open after %s\n", caption.c_str(), action.c_str());
      return kTimedOut;
    }
    Sleep(20);
  }
  Field("closed", action);
  return 0;
}

BOOL CALLBACK ListVisible(HWND window, LPARAM) {
  if (IsWindowVisible(window)) {
    char caption[512] = "";
    GetWindowTextA(window, caption, sizeof caption);
    if (caption[0]) Field("window", caption);
  }
  return TRUE;
}

// ----------------------------------------------------------------- registry

HKEY RootOf(const std::string& name) {
  if (name == "HKLM") return HKEY_LOCAL_MACHINE;
  if (name == "HKCR") return HKEY_CLASSES_ROOT;
  if (name == "HKCU") return HKEY_CURRENT_USER;
  return nullptr;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    default:
      return "REG_OTHER";
  }
}

// A value's data as text: strings as they are (up to their end), a DWORD
// in decimal, the items of a multi-string joined by "|", other data in hex.
std::string DataText(DWORD type, const std::vector<BYTE>& data, DWORD size) {
  const char* chars = reinterpret_cast<const char*>(data.data());
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return std::string(chars, strnlen(chars, size));
    case REG_DWORD: {
      DWORD value = 0;
      std::memcpy(&value, data.data(), size < 4 ? size : 4);
      return std::to_string(value);
    }
    case REG_MULTI_SZ: {
      // The items, each ended by a NUL; the list ends with the NULs at its
      // end. A rename list holds empty items (the targets of deletions), so
      // the items are not cut at the first empty one.
      std::string all(chars, size);
      while (!all.empty() && all.back() == '\0') all.pop_back();
      for (char& c : all) {
        if (c == '\0') c = '|';
      }
      return all;
    }
    default: {
      std::string text;
      char hex[4];
      for (DWORD i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", data[i]);
        text += hex;
      }
      return text;
    }
  }
}

void DumpKey(HKEY root, const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  Field("key", path);
  for (DWORD index = 0;; ++index) {
    char name[16384];
    DWORD name_size = sizeof name;
    DWORD type = 0;
    DWORD size = 0;
    if (RegEnumValueA(key, index, name, &name_size, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::vector<BYTE> data(size + 2, 0);
    name_size = sizeof name;
    if (RegEnumValueA(key, index, name, &name_size, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
    Field("value", std::string(name_size ? name : "@") + "=" + TypeName(type) + ":" + DataText(type, data, size));
  }
  std::vector<std::string> subkeys;
  for (DWORD index = 0;; ++index) {
    char name[512];
    DWORD name_size = sizeof name;
    if (RegEnumKeyExA(key, index, name, &name_size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.emplace_back(name, name_size);
  }
  RegCloseKey(key);
  for (const std::string& subkey : subkeys) DumpKey(root, path + "\\" + subkey);
}

LONG DeleteTree(HKEY parent, const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    for (;;) {
      char name[512];
      DWORD name_size = sizeof name;
      if (RegEnumKeyExA(key, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      if (DeleteTree(key, name) != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
  }
  return RegDeleteKeyA(parent, path.c_str());
}

int SetValue(HKEY root, const std::string& path, const std::string& name, const std::string& type,
             const std::string& data) {
  HKEY key;
  if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return Fail("cannot create " + path);
  }
  const char* value_name = name == "@" ? "" : name.c_str();
  LONG result;
  if (type == "dword") {
    DWORD value = static_cast<DWORD>(std::strtoul(data.c_str(), nullptr, 0));
    result = RegSetValueExA(key, value_name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  } else if (type == "multi_sz") {
    std::string items = data;
    for (char& c : items) {
      if (c == '|') c = '\0';
    }
    items.append(2, '\0');
    result = RegSetValueExA(key, value_name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(items.data()),
                            static_cast<DWORD>(items.size()));
  } else {
    DWORD kind = type == "expand_sz" ? REG_EXPAND_SZ : REG_SZ;
    result = RegSetValueExA(key, value_name, 0, kind, reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>(data.size() + 1));
  }
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(result));
    return Fail("cannot set " + name);
  }
  return 0;
}

// ---------------------------------------------------------------- resources

int Version(const std::string& file) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(file.c_str(), &ignored);
  if (size == 0) {
    Field("version", "none");
    return 0;
  }
  std::vector<BYTE> info(size);
  if (!GetFileVersionInfoA(file.c_str(), 0, size, info.data())) return Fail("GetFileVersionInfoA");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) || !fixed) {
    return Fail("no fixed version information");
  }
  char text[160];
  std::snprintf(text, sizeof text, "%08lx", fixed->dwSignature);
  Field("signature", text);
  std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
                fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
  Field("file-version", text);
  std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", fixed->dwProductVersionMS >> 16,
                fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
                fixed->dwProductVersionLS & 0xFFFF);
  Field("product-version", text);
  std::snprintf(text, sizeof text, "%08lx", fixed->dwFileFlags);
  Field("flags", text);
  std::snprintf(text, sizeof text, "%08lx", fixed->dwFileOS);
  Field("os", text);
  std::snprintf(text, sizeof text, "%08lx", fixed->dwFileType);
  Field("type", text);
  std::snprintf(text, sizeof text, "%08lx", fixed->dwFileSubtype);
  Field("subtype", text);

  WORD* translations = nullptr;
  if (VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length)) {
    for (UINT i = 0; i < length / 4; ++i) {
      std::snprintf(text, sizeof text, "%04x %u", translations[2 * i], translations[2 * i + 1]);
      Field("translation", text);
    }
  }
  for (const char* name : {"CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
                           "LegalTrademarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments"}) {
    char* value = nullptr;
    std::string query = std::string("\\StringFileInfo\\040904E4\\") + name;
    if (VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) && value) {
      Field("string", std::string(name) + "=" + std::string(value, strnlen(value, length)));
    }
  }
  return 0;
}

#pragma pack(push, 2)
struct IconDirEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
struct IconDir {
  WORD reserved, type, count;
};
#pragma pack(pop)

BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR param) {
  auto* names = reinterpret_cast<std::vector<std::string>*>(param);
  if (IS_INTRESOURCE(name)) {
    std::string number = std::to_string(reinterpret_cast<ULONG_PTR>(name));
    names->push_back(number.insert(0, 1, '#'));
  } else {
    names->push_back(name);
  }
  return TRUE;
}

const BYTE* ResourceData(HMODULE module, LPCSTR name, LPCSTR type, DWORD& size) {
  HRSRC found = FindResourceA(module, name, type);
  if (!found) return nullptr;
  HGLOBAL loaded = LoadResource(module, found);
  size = SizeofResource(module, found);
  return loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
}

int Icons(const std::string& file) {
  HMODULE module = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return Fail("cannot load " + file);
  std::vector<std::string> groups;
  EnumResourceNamesA(module, RT_GROUP_ICON, CollectName, reinterpret_cast<LONG_PTR>(&groups));
  for (const std::string& group : groups) {
    Field("group", group);
    DWORD size = 0;
    const BYTE* data = ResourceData(module, group.c_str(), RT_GROUP_ICON, size);
    if (!data || size < sizeof(IconDir)) return Fail("unreadable group " + group);
    IconDir dir;
    std::memcpy(&dir, data, sizeof dir);
    for (WORD i = 0; i < dir.count && sizeof dir + (i + 1u) * sizeof(IconDirEntry) <= size; ++i) {
      IconDirEntry entry;
      std::memcpy(&entry, data + sizeof dir + i * sizeof(IconDirEntry), sizeof entry);
      DWORD image_size = 0;
      const BYTE* image = ResourceData(module, MAKEINTRESOURCEA(entry.id), RT_ICON, image_size);
      int width = entry.width ? entry.width : 256;
      // The image itself says how many bits a pixel has; the system must be
      // able to make an icon of it.
      WORD bits = 0;
      if (image && image_size >= 16) std::memcpy(&bits, image + 14, 2);
      HICON icon = image ? CreateIconFromResourceEx(const_cast<BYTE*>(image), image_size, TRUE, 0x00030000, width,
                                                    width, LR_DEFAULTCOLOR)
                         : nullptr;
      char text[128];
      std::snprintf(text, sizeof text, "%dx%d %u-bit %s", width, entry.height ? entry.height : 256, bits,
                    icon ? "loads" : "broken");
      Field("image", text);
      if (icon) DestroyIcon(icon);
    }
  }
  FreeLibrary(module);
  return 0;
}

// ----------------------------------------------------------------- programs

int WaitForExit(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

int Run(std::string command_line) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return Fail("cannot start " + command_line);
  }
  CloseHandle(process.hThread);
  return WaitForExit(process.hProcess);
}

int Shell(const std::string& verb, const std::string& file) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = verb.c_str();
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExA(&info)) return Fail("the shell cannot " + verb + " " + file);
  if (!info.hProcess) return Fail("the shell started no program");
  return WaitForExit(info.hProcess);
}

int ShellClass(const std::string& key, const std::string& verb, const std::string& file) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_CLASSNAME;
  info.lpVerb = verb.c_str();
  info.lpFile = file.c_str();
  info.lpClass = key.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExA(&info)) return Fail("the shell cannot " + verb + " " + file + " through " + key);
  if (!info.hProcess) return Fail("the shell started no program");
  return WaitForExit(info.hProcess);
}

int Hold(const std::string& file) {
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail("cannot hold " + file);
  Field("held", file);
  char buffer[64];
  DWORD got = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  CloseHandle(handle);
  return 0;
}

int Terminate(const std::string& exe_name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Fail("cannot list the processes");
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int ended = 0;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (lstrcmpiA(entry.szExeFile, exe_name.c_str()) != 0) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (!process) continue;
    if (TerminateProcess(process, 1)) {
      WaitForSingleObject(process, 10000);
      ++ended;
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  Field("terminated", std::to_string(ended));
  return 0;
}

// Waits until a file that matches `pattern` holds at least `bytes`, then
// ends the processes of `exe_name`.
int TerminateWhenWritten(const std::string& exe_name, const std::string& pattern, uint64_t bytes) {
  for (int i = 0; i < 60000; ++i) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(pattern.c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      uint64_t size = 0;
      do {
        size = std::max(size, (uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow);
      } while (FindNextFileA(find, &found));
      FindClose(find);
      if (size >= bytes) return Terminate(exe_name);
    }
    Sleep(1);
  }
  SetLastError(ERROR_TIMEOUT);
  return Fail("no file " + pattern + " of that size");
}

int Record(const std::string& log, int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + "|";
  char folder[MAX_PATH * 2] = "";
  GetCurrentDirectoryA(sizeof folder, folder);
  line += std::string(folder) + "\r\n";
  // Viewers started together write one after the other, each its whole
  // line: the log is opened for this viewer alone, and another waits its
  // turn. Appending side by side is not enough: Wine appends by taking the
  // file's size and writing there, so two lines written at once can land
  // on the same place and one is lost.
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int tries = 0; tries < 200 && file == INVALID_HANDLE_VALUE; ++tries) {
    file = CreateFileA(log.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
      Sleep(50);
    else if (file == INVALID_HANDLE_VALUE)
      break;
  }
  if (file == INVALID_HANDLE_VALUE) return Fail("cannot write " + log);
  DWORD written = 0;
  const BOOL wrote = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  if (!wrote || written != line.size()) return Fail("cannot write " + log);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc < 2) return kUsage;
  const std::string command = argv[1];
  auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
  if (command == "answer" && argc >= 4) {
    DWORD seconds = argc >= 5 ? static_cast<DWORD>(std::atoi(argv[4])) : 60;
    return Answer(arg(2), arg(3), seconds);
  }
  if (command == "windows") {
    EnumWindows(ListVisible, 0);
    return 0;
  }
  if (command == "hold" && argc == 3) return Hold(arg(2));
  if (command == "terminate" && argc == 3) return Terminate(arg(2));
  if (command == "terminate" && argc == 5) {
    return TerminateWhenWritten(arg(2), arg(3), std::strtoull(argv[4], nullptr, 10));
  }
  if (command == "record" && argc >= 3) return Record(arg(2), argc - 3, argv + 3);
  if (command.rfind("reg-", 0) == 0 && argc >= 4) {
    HKEY root = RootOf(arg(2));
    if (!root) return kUsage;
    if (command == "reg-dump") {
      DumpKey(root, arg(3));
      return 0;
    }
    if (command == "reg-delete") {
      LONG result = DeleteTree(root, arg(3));
      if (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND) return 0;
      SetLastError(static_cast<DWORD>(result));
      return Fail("cannot delete " + arg(3));
    }
    if (command == "reg-unset" && argc == 5) {
      HKEY key;
      if (RegOpenKeyExA(root, argv[3], 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return 0;
      LONG result = RegDeleteValueA(key, arg(4) == "@" ? "" : argv[4]);
      RegCloseKey(key);
      if (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND) return 0;
      SetLastError(static_cast<DWORD>(result));
      return Fail("cannot delete the value " + arg(4));
    }
    if (command == "reg-set" && argc == 7) return SetValue(root, arg(3), arg(4), arg(5), arg(6));
    return kUsage;
  }
  if (command == "version" && argc == 3) return Version(arg(2));
  if (command == "icons" && argc == 3) return Icons(arg(2));
  if (command == "attributes" && argc == 3) {
    DWORD attributes = GetFileAttributesA(argv[2]);
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail("no attributes for " + arg(2));
    char text[16];
    std::snprintf(text, sizeof text, "%lx", attributes);
    Field("attributes", text);
    return 0;
  }
  if (command == "set-attributes" && argc == 4) {
    if (!SetFileAttributesA(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 16)))) {
      return Fail("cannot set the attributes of " + arg(2));
    }
    return 0;
  }
  if (command == "message" && argc == 3) {
    char* text = nullptr;
    DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(std::atoi(argv[2])), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    Field("message", n && text ? std::string(text, n) : "");
    if (text) LocalFree(text);
    return 0;
  }
  if (command == "security" && argc == 3) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (GetNamedSecurityInfoA(argv[2], SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &descriptor) !=
        ERROR_SUCCESS) {
      return Fail("cannot read the security of " + arg(2));
    }
    char* text = nullptr;
    const bool ok = ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, what, &text,
                                                                         nullptr) != FALSE;
    Field("sddl", ok && text ? text : "");
    if (text) LocalFree(text);
    LocalFree(descriptor);
    return ok ? 0 : Fail("cannot show the security of " + arg(2));
  }
  if (command == "run" && argc == 3) return Run(arg(2));
  if (command == "shell" && argc == 4) return Shell(arg(2), arg(3));
  if (command == "shell-class" && argc == 5) return ShellClass(arg(2), arg(3), arg(4));
  if (command == "code-pages") {
    char locale[16] = "";
    GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, locale, sizeof locale);
    Field("locale", locale);
    Field("active", std::to_string(GetACP()));
    return 0;
  }
  return kUsage;
}
