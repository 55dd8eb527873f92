// setup: registers the converter that lies beside it with the shell and the
// list of installed programs, or removes it again.
//
//   setup      the uninstall entry, the ".kvd" file type with its icon and
//              the verbs "&Open" and "&Convert to Bitmap", and the verb
//              "&Convert to KVD" on the file type of BMP files and on BMP
//              files whatever program opens them; on Windows the thumbnail
//              handler for .kvd (platform/thumbnail_handler.h), when only
//              administrators can change its DLL; on Linux the same for the
//              user's desktop (platform/desktop.h)
//   setup /u   asks first, and goes on only when the answer is Yes (a box
//              that is closed or cannot be shown keeps everything); then
//              removes all of that, of either kind of install (below), deletes the program's
//              own files from its folder (and the folder, when that leaves
//              it empty), its Start-menu folder, and the pictures that the
//              converter showed for the user who runs it
//
// Without the converter beside it, it does nothing in either mode. Every
// command, icon and location it writes names the folder it runs from.
//
// On Windows, from a folder that only administrators can change, it runs
// elevated and registers for every user of the machine: the uninstall
// entry under HKEY_LOCAL_MACHINE, the file types and classes in
// HKEY_LOCAL_MACHINE\Software\Classes, which HKEY_CLASSES_ROOT shows every
// user, never through that merged view, which writes into one user's own
// classes where a key of the same name is there already. Only the class
// that BMP files have is read through it, as Explorer sees it. From a
// folder that other users can change (where one of them could replace
// KVD.exe or setup.exe), nothing that runs for another user may come from
// it: the same entries go to the user who runs it alone, under
// HKEY_CURRENT_USER (and its Software\Classes), and no thumbnail handler.
// On Linux the registry store is the user's own, and its HKEY_CLASSES_ROOT
// holds them.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/file_names.h"
#include "platform/folder_tree.h"
#include "platform/forms.h"
#include "platform/picture_folder.h"
#include "platform/registry.h"
#include "platform/thumbnail_handler.h"
#include "platform/winapi/shell.h"
#include "setup/imaging_registration.h"

namespace {

const char kProductName[] = "KVD Rovurodir";
const char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TKVD";
const char kShellFoldersKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
// "&Convert to KVD" for every BMP file, beside the one under the BMP class.
const char kBmpVerbKey[] = "SystemFileAssociations\\.bmp\\shell\\KVD";
// The shell extensions that Explorer loads where only approved ones may be.
const char kApprovedKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
const char kHandlerName[] = "KVD Thumbnail Handler";

// Whom an install is for (see above): every user of the machine, or the
// user who runs it alone (Windows only).
enum class TScope { kMachine, kUser };

// The hive of the uninstall entry of an install for `scope`; the hive its
// classes are written in, and a class key's path in that (see above).
HKEY EntryHive(TScope scope) { return scope == TScope::kUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
HKEY ClassesHive(TScope scope) { return kOnWindows ? EntryHive(scope) : HKEY_CLASSES_ROOT; }
std::string ClassesKey(const std::string& key) { return kOnWindows ? "Software\\Classes\\" + key : key; }

// The class BMP files have, as Explorer sees it (through the merged view);
// "" when there is none. Raises when the value is not a string.
std::string BmpClass() {
  TRegistry merged;
  merged.SetRootKey(HKEY_CLASSES_ROOT);
  if (!merged.OpenKeyReadOnly(".bmp")) return "";
  return merged.ReadString("");
}

// The converter's file name ("KVD.exe" on Windows).
std::string ConverterName() { return std::string("KVD") + kExeExtension; }

// The program's folder, without its trailing separator unless it is a root.
std::string ProgramFolder() { return ExtractFileDir(ExecutablePath()); }

// The converter's full path: in the program's folder, one separator after
// the folder (a root already ends in one).
std::string ConverterPath() {
  const std::string folder = ProgramFolder();
  if (!folder.empty() && folder.back() == kPathDelim) return folder + ConverterName();
  return folder + kPathDelim + ConverterName();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Whom an install from here is for: every user when only administrators
// can change the programs that the registered commands start (the
// converter, and this program for the uninstall), by the very paths
// registered; else the user who runs it alone. On Linux the store is the
// user's own either way, and keeps its one layout.
TScope InstallScope() {
  if (!kOnWindows) return TScope::kMachine;
  return OnlyAdministratorsCanChange(ConverterPath()) && OnlyAdministratorsCanChange(ExecutablePath())
             ? TScope::kMachine
             : TScope::kUser;
}

// The scopes an uninstall removes: both kinds of install on Windows.
std::vector<TScope> InstalledScopes() {
  if (!kOnWindows) return {TScope::kMachine};
  return {TScope::kMachine, TScope::kUser};
}

// The (default) value of a key, "" when there is none or it is no string.
// Never raises: a user's own key of another kind is simply not ours.
std::string DefaultValueOrNothing(HKEY hive, const std::string& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExA(hive, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) return "";
  char data[256];
  DWORD type = 0, size = sizeof data;
  const bool read = RegQueryValueExA(handle, "", nullptr, &type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS;
  RegCloseKey(handle);
  if (!read || type != REG_SZ || size == 0) return "";
  return std::string(data, size - 1);
}

// True when the folder is where a file system is mounted (a drive's root on
// Windows). When that cannot be told, it counts as one, so that nothing is
// deleted on a guess.
bool IsFileSystemRoot(const std::string& folder) {
  char volume[4096];
  if (!GetVolumePathNameA(folder.c_str(), volume, sizeof volume)) return true;
  // The volume's path is the leading part of the folder's path that is the
  // mount point; when it is all of it, the folder is the root.
  std::string with_delim = folder;
  if (with_delim.empty() || with_delim.back() != kPathDelim) with_delim += kPathDelim;
  return std::string(volume).size() >= with_delim.size();
}

// Deletes the files that the program ships and makes from its folder, and
// then (with remove_folder) the folder if that left it empty; whatever else
// the folder holds is the user's and stays. A file that cannot be deleted
// (the running setup program on Windows) is scheduled for deletion at the
// next restart.
void DeleteProgramFiles(const std::string& folder, bool remove_folder) {
  // The folder with one separator after it (a root already ends in one).
  const std::string dir = !folder.empty() && folder.back() == kPathDelim ? folder : folder + kPathDelim;
  std::vector<std::string> names = {ConverterName(), std::string("setup") + kExeExtension,
                                    // the picture an earlier version showed from here
                                    "123.bmp"};
  if (kOnWindows) names.push_back("ReadMe.txt");
  for (const std::string& dll : ThumbnailHandlerFiles()) names.push_back(dll);
  // The running setup program, whatever it was renamed to.
  auto ours = [&names](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  const std::string running = ExtractFileName(ExecutablePath());
  if (!ours(running)) names.push_back(running);
  bool scheduled = false;
  for (const std::string& name : names) {
    const std::string path = dir + name;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (!DeleteFileA(path.c_str())) {
      MoveFileExA(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
      scheduled = true;
    }
  }
  if (!remove_folder || RemoveDirectoryA(folder.c_str()) || !scheduled) return;  // removed, or the user's files keep it
  // Only files of ours that wait for the restart (the running setup
  // program) keep the folder: it goes at the restart too, after them.
  WIN32_FIND_DATAA entry;
  HANDLE listing = FindFirstFileA((dir + "*").c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) return;
  bool only_ours = true;
  do {
    const std::string name = entry.cFileName;
    if (name == "." || name == "..") continue;
    only_ours = only_ours && ours(name) && !(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  } while (FindNextFileA(listing, &entry));
  FindClose(listing);
  if (only_ours) MoveFileExA(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

// Deletes a folder with everything in it (platform/folder_tree.h). A file
// that cannot be deleted is scheduled for deletion at the next restart; a
// folder that cannot be removed stays; a link is removed, never followed.
// No failure in here is reported.
void DeleteFolderTree(const std::string& folder) {
  try {
    RemoveFolderTree(folder, TFileInUse::kGoesAtRestart);
  } catch (...) {
    // The folder, or what is left of it, stays.
  }
}

// The handler's class in the machine's classes of one registry view.
std::string HandlerClassKey() { return std::string("Software\\Classes\\CLSID\\") + kThumbnailHandlerClass; }

// Explorer's thumbnails of .kvd files: each handler DLL that lies beside the
// converter and that only administrators can change, its class in its view
// of the registry with the DLL's path as the system resolves it, approved
// there; then the handler for .kvd, and no overlay on its thumbnails.
// Nothing where there are none (Linux), and nothing of it from a folder
// that others can change: Explorer would load their DLL into every user's
// session.
void RegisterThumbnailHandlers(TRegistry& registry, const std::string& dir) {
  const bool registered = ForEachHandlerDll(dir, [](TRegistry& machine, const std::string& dll) {
    WriteStrings(machine, HandlerClassKey(), {{"", kHandlerName}});
    WriteStrings(machine, HandlerClassKey() + "\\InprocServer32", {{"", dll}, {"ThreadingModel", "Apartment"}});
    WriteStrings(machine, kApprovedKey, {{kThumbnailHandlerClass, kHandlerName}});
  });
  RegisterImagingHandlers(registry, dir);
  if (!registered) return;
  WriteStrings(registry, ClassesKey(".kvd"), {{"Content Type", "image/x-kvd"}});
  WriteStrings(registry, ClassesKey(std::string(".kvd\\") + kThumbnailProviderKey), {{"", kThumbnailHandlerClass}});
  WriteStrings(registry, ClassesKey("T.kvd.file"), {{"TypeOverlay", ""}});
}

// Removes the handler's class and its approval from every view of this
// system, whichever build registered it; the rest went with the file type.
void UnregisterThumbnailHandlers() {
  for (const REGSAM view : ThumbnailHandlerViews()) {
    TRegistry machine(KEY_ALL_ACCESS | view);
    machine.SetRootKey(HKEY_LOCAL_MACHINE);
    if (machine.KeyExists(HandlerClassKey())) machine.DeleteKey(HandlerClassKey());
    if (machine.OpenKey(kApprovedKey, false)) {
      RegDeleteValueA(machine.CurrentKey(), kThumbnailHandlerClass);
      machine.CloseKey();
    }
  }
  UnregisterImagingHandlers();
}

// The entry of the programs that can be removed, in the scope's hive.
void RegisterUninstallEntry(TScope scope, const std::string& converter) {
  TRegistry registry;
  registry.SetRootKey(EntryHive(scope));
  registry.OpenKey(kUninstallKey, true);
  registry.WriteString("DisplayIcon", converter + ",0");
  registry.WriteString("DisplayName", kProductName);
  registry.WriteString("DisplayVersion", "1.0.0.0");
  registry.WriteString("InstallLocation", ProgramFolder());
  registry.WriteInteger("NoModify", 1);
  registry.WriteInteger("NoRepair", 1);
  registry.WriteString("Publisher", "Tolvane");
  registry.WriteExpandString("UninstallString", Quoted(ExecutablePath()) + " /u");
  registry.CloseKey();
}

// The KVD file type: its name, icon and verbs.
void RegisterFileType(TRegistry& registry, const std::string& converter) {
  const struct {
    const char* key;
    std::string data;
  } file_type[] = {
      {".kvd", "T.kvd.file"},
      {"T.kvd.file", "Kovadex Image"},
      {"T.kvd.file\\DefaultIcon", converter + ",0"},
      {"T.kvd.file\\Shell", "Open"},
      {"T.kvd.file\\Shell\\Open", "&Open"},
      {"T.kvd.file\\Shell\\Open\\Command", Quoted(converter) + " \"%1\""},
      {"T.kvd.file\\Shell\\Conv", "&Convert to Bitmap"},
      {"T.kvd.file\\Shell\\Conv\\Command", Quoted(converter) + " \"%1\" /rb"},
  };
  for (const auto& row : file_type) WriteStrings(registry, ClassesKey(row.key), {{"", row.data}});
  // Each verb for up to a hundred selected files at once, not only 15.
  for (const char* verb : {"T.kvd.file\\Shell\\Open", "T.kvd.file\\Shell\\Conv"}) {
    WriteStrings(registry, ClassesKey(verb), {{"MultiSelectModel", "Player"}});
  }
}

// The verb that converts BMP files: on the class that opens them, and for
// BMP files whatever program opens them.
void RegisterBmpVerbs(TRegistry& registry, const std::string& converter) {
  // Without a ".bmp" key anywhere, an empty one is made, as before.
  if (!registry.KeyExists(ClassesKey(".bmp"))) {
    TRegistry merged;
    merged.SetRootKey(HKEY_CLASSES_ROOT);
    if (!merged.KeyExists(".bmp")) registry.OpenKey(ClassesKey(".bmp"), true);
    registry.CloseKey();
  }
  const std::string command = Quoted(converter) + " \"%1\" /br";
  const std::string bmp_class = BmpClass();
  if (!bmp_class.empty()) {
    WriteStrings(registry, ClassesKey(bmp_class + "\\Shell\\KVD"),
                 {{"", "&Convert to KVD"}, {"MultiSelectModel", "Player"}});
    WriteStrings(registry, ClassesKey(bmp_class + "\\Shell\\KVD\\Command"), {{"", command}});
  }
  // The shell builds a file's menu from the user's chosen program and from
  // here.
  WriteStrings(registry, ClassesKey(kBmpVerbKey), {{"", "&Convert to KVD"}, {"MultiSelectModel", "Player"}});
  WriteStrings(registry, ClassesKey(std::string(kBmpVerbKey) + "\\command"), {{"", command}});
}

void RegisterShell() {
  const std::string converter = ConverterPath();
  const TScope scope = InstallScope();
  RegisterUninstallEntry(scope, converter);
  TRegistry registry;
  registry.SetRootKey(ClassesHive(scope));
  RegisterFileType(registry, converter);
  RegisterBmpVerbs(registry, converter);
  // Code that Explorer loads for every user: only for every user.
  if (scope == TScope::kMachine) {
    RegisterThumbnailHandlers(registry, converter.substr(0, converter.size() - ConverterName().size()));
  }

  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  // The same for the user's desktop where it does not read the registry.
  RegisterDesktop(converter);
}

void UnregisterShell() {
  // Only Yes goes on: a box that fails or cannot be shown (0), or one
  // closed without an answer, keeps everything.
  if (MessageBoxA(nullptr, "Are you sure you want to remove KVD Rovurodir from your computer.", kProductName,
                  MB_YESNO) != IDYES) {
    return;
  }
  const std::string program_folder = ProgramFolder();
  std::string programs;
  {
    TRegistry registry;
    registry.SetRootKey(HKEY_CURRENT_USER);
    registry.OpenKey(kShellFoldersKey, false);
    programs = registry.ReadString("Programs");
    registry.CloseKey();

    // What an install for every user wrote, then what one for this user
    // alone wrote. A ".kvd" key of the user's own that names another
    // class is the user's, and stays.
    for (const TScope scope : InstalledScopes()) {
      registry.SetRootKey(EntryHive(scope));
      if (registry.KeyExists(kUninstallKey)) registry.DeleteKey(kUninstallKey);

      registry.SetRootKey(ClassesHive(scope));
      const bool kvd_is_ours =
          scope == TScope::kMachine || DefaultValueOrNothing(ClassesHive(scope), ClassesKey(".kvd")) == "T.kvd.file";
      if (kvd_is_ours && registry.KeyExists(ClassesKey(".kvd"))) registry.DeleteKey(ClassesKey(".kvd"));
      if (registry.KeyExists(ClassesKey("T.kvd.file"))) registry.DeleteKey(ClassesKey("T.kvd.file"));

      const std::string bmp_class = BmpClass();
      if (!bmp_class.empty() && registry.KeyExists(ClassesKey(bmp_class + "\\Shell\\KVD"))) {
        registry.DeleteKey(ClassesKey(bmp_class + "\\Shell\\KVD"));
      }
      if (registry.KeyExists(ClassesKey(kBmpVerbKey))) registry.DeleteKey(ClassesKey(kBmpVerbKey));
    }
    UnregisterThumbnailHandlers();

    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  }
  UnregisterDesktop();

  // A program folder that is the root of a file system is never removed.
  DeleteProgramFiles(program_folder, !IsFileSystemRoot(program_folder));
  // Without a "Programs" folder to start from there is no menu folder of
  // ours to find, and nothing is removed on a guess.
  if (!programs.empty()) DeleteFolderTree(programs + kPathDelim + kProductName);
  // The pictures the converter showed this user; a link or a folder that is
  // not the user's is left alone.
  const std::string pictures = UserPictureFolder();
  if (IsUserPictureFolder(pictures)) DeleteFolderTree(pictures);
}

}  // namespace

void ProgramMain() {
  Application->Initialize();
  if (FileExists(ConverterPath())) {
    if (ParamStr(1) == "/u") {
      UnregisterShell();
    } else {
      RegisterShell();
    }
  }
  Application->Run();
}
