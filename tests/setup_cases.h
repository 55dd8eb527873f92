// What the setup program writes and removes, the same on Linux and on
// Windows: the registry layout of an install, the command lines, and the
// scenarios of both suites with the files before and the outcome. The Linux
// suite (setup_e2e_test.cpp) reads the layout back from the store's hive
// files and answers on a terminal; the Windows suite (windows/
// setup_wine_test.cpp) reads Wine's registry and answers the program's
// windows. Each adds the scenarios of its own system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

inline const std::string kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TKVD";
inline const std::string kShellFoldersKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
// "&Convert to KVD" on BMP files whatever program opens them.
inline const std::string kBmpVerbKey = "SystemFileAssociations\\.bmp\\shell\\KVD";
// The uninstall question, under the caption "KVD Rovurodir".
inline const std::string kUninstallQuestion = "Are you sure you want to remove KVD Rovurodir from your computer.";

// ------------------------------------------------------------- the layout

// The parts of an install, in the order setup writes them (and an uninstall
// removes the first two): the uninstall entry, the KVD file type, the verb
// under the class that BMP files have, and the verb for BMP files whatever
// program opens them.
enum InstallPart : unsigned {
  kUninstallEntry = 1,
  kKvdFileType = 2,
  kBmpClassVerb = 4,
  kBmpVerb = 8,
  kWholeInstall = 15,
};

// A value as setup writes it: REG_SZ and REG_EXPAND_SZ hold `text`, REG_DWORD
// the number `text` says.
struct LayoutValue {
  std::string name;  // "" for the key's default value
  uint32_t type;     // REG_SZ (1), REG_EXPAND_SZ (2), REG_DWORD (4)
  std::string text;
};

// A key that setup writes, below its hive.
struct LayoutKey {
  const char* hive;  // "HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT"
  std::string key;
  std::vector<LayoutValue> values;
  InstallPart part;
};

// Where the programs of an install are, as the system names them: the
// folder (as InstallLocation gives it), the same ending in its separator,
// the file names of the converter and of setup, and the class that BMP files
// have.
struct InstallPlace {
  std::string folder;
  std::string folder_with_separator;
  std::string converter;  // "KVD", "KVD.exe"
  std::string setup;      // "setup", "setup.exe"
  std::string bmp_class;
};

// Every key an install writes with its values, in the order of the
// registry's listing (values in the order written, subkeys by name); keys
// that only lead to these are not listed.
inline std::vector<LayoutKey> InstallLayout(const InstallPlace& place, unsigned parts = kWholeInstall) {
  constexpr uint32_t kSz = 1, kExpandSz = 2, kDword = 4;
  const std::string converter = place.folder_with_separator + place.converter;
  const std::string command = "\"" + converter + "\" \"%1\"";
  const std::vector<LayoutKey> all = {
      {"HKEY_LOCAL_MACHINE",
       kUninstallKey,
       {{"DisplayIcon", kSz, converter + ",0"},
        {"DisplayName", kSz, "KVD Rovurodir"},
        {"DisplayVersion", kSz, "1.0.0.0"},
        {"InstallLocation", kSz, place.folder},
        {"NoModify", kDword, "1"},
        {"NoRepair", kDword, "1"},
        {"Publisher", kSz, "Tolvane"},
        {"UninstallString", kExpandSz, "\"" + place.folder_with_separator + place.setup + "\" /u"}},
       kUninstallEntry},
      {"HKEY_CLASSES_ROOT", ".kvd", {{"", kSz, "T.kvd.file"}}, kKvdFileType},
      {"HKEY_CLASSES_ROOT", "T.kvd.file", {{"", kSz, "Kovadex Image"}}, kKvdFileType},
      {"HKEY_CLASSES_ROOT", "T.kvd.file\\DefaultIcon", {{"", kSz, converter + ",0"}}, kKvdFileType},
      {"HKEY_CLASSES_ROOT", "T.kvd.file\\Shell", {{"", kSz, "Open"}}, kKvdFileType},
      {"HKEY_CLASSES_ROOT",
       "T.kvd.file\\Shell\\Conv",
       {{"", kSz, "&Convert to Bitmap"}, {"MultiSelectModel", kSz, "Player"}},
       kKvdFileType},
      {"HKEY_CLASSES_ROOT", "T.kvd.file\\Shell\\Conv\\Command", {{"", kSz, command + " /rb"}}, kKvdFileType},
      {"HKEY_CLASSES_ROOT",
       "T.kvd.file\\Shell\\Open",
       {{"", kSz, "&Open"}, {"MultiSelectModel", kSz, "Player"}},
       kKvdFileType},
      {"HKEY_CLASSES_ROOT", "T.kvd.file\\Shell\\Open\\Command", {{"", kSz, command}}, kKvdFileType},
      {"HKEY_CLASSES_ROOT",
       place.bmp_class + "\\Shell\\KVD",
       {{"", kSz, "&Convert to KVD"}, {"MultiSelectModel", kSz, "Player"}},
       kBmpClassVerb},
      {"HKEY_CLASSES_ROOT", place.bmp_class + "\\Shell\\KVD\\Command", {{"", kSz, command + " /br"}}, kBmpClassVerb},
      {"HKEY_CLASSES_ROOT", kBmpVerbKey, {{"", kSz, "&Convert to KVD"}, {"MultiSelectModel", kSz, "Player"}}, kBmpVerb},
      {"HKEY_CLASSES_ROOT", kBmpVerbKey + "\\command", {{"", kSz, command + " /br"}}, kBmpVerb},
  };
  std::vector<LayoutKey> keys;
  for (const LayoutKey& key : all) {
    if (parts & key.part) keys.push_back(key);
  }
  return keys;
}

// ------------------------------------------------------ the command lines

// Any first argument other than "/u" installs, as no argument does. (An
// empty first argument is one only on Linux: on Windows an empty quoted
// argument vanishes from the program's arguments, so that "" /u uninstalls
// there.)
inline const std::vector<std::vector<std::string>> kInstallArguments = {
    {"/U"}, {"/x"}, {"u"}, {"/u2"}, {"-u"}, {"/u "}, {"/U", "/u"},
};

// ----------------------------------------------- values of another type

// A value that setup reads, of a type it does not expect: the run fails
// with the report, after the parts it had done and before the rest. After
// an install, `left` are the parts written; after an uninstall, the parts
// still there (the files of the install are then all still there too).
struct WrongTypeCase {
  const char* name;
  bool uninstall;    // the value set after an install, then an uninstall run
  const char* hive;  // "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER"
  std::string key;
  const char* value;
  const char* message;
  unsigned left;
};

inline const WrongTypeCase kBmpClassOfAnotherTypeOnInstall = {
    "the BMP class, installing",   false, "HKEY_CLASSES_ROOT", ".bmp", "", "Invalid data type for ''.",
    kUninstallEntry | kKvdFileType};
inline const WrongTypeCase kProgramsFolderOfAnotherType = {
    "the Programs folder, uninstalling", true,         "HKEY_CURRENT_USER", kShellFoldersKey, "Programs",
    "Invalid data type for 'Programs'.", kWholeInstall};
inline const WrongTypeCase kBmpClassOfAnotherTypeOnUninstall = {
    "the BMP class, uninstalling", true, "HKEY_CLASSES_ROOT", ".bmp", "", "Invalid data type for ''.",
    kBmpClassVerb | kBmpVerb};

// --------------------------------------------------- the program's folder

// The uninstall deletes the program's own files from its folder: the
// programs, and "123.bmp" of an earlier version (each system may have more
// of its own). The user's files stay, and with them the folder; alone, the
// programs take the folder with them.
inline const char* const kProgramsOwnFiles[] = {"123.bmp"};

struct UserFile {
  const char* path;
  const char* text;
};

inline const UserFile kUsersFiles[] = {
    {"notes.txt", "mine"},
    {"project/src/main.c", "int main;"},
};

struct ProgramFolderCase {
  const char* name;
  bool users_files;
};

inline const ProgramFolderCase kProgramFolderCases[] = {
    {"beside the user's files", true},
    {"alone", false},
};

}  // namespace test
