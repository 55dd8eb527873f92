// The converter on a Linux desktop: the files of the freedesktop.org
// standards in the user's data folder, and the databases built from them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/desktop_files.h"
#include "platform/posix/folders.h"
#include "platform/posix/spawn.h"
#include "platform/posix/user_folders.h"
#include "platform/posix/whole_file.h"
#include "platform/sysutils.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/registry_store.h"

namespace {

const char kExecPlaceholder[] = "@KVD_EXEC@";
const char kShellPlaceholder[] = "@KVD_SH@";

const char* Placeholder(TConverterQuoting quoting) {
  return quoting == TConverterQuoting::kShell ? kShellPlaceholder : kExecPlaceholder;
}

// The converter's path as one argument of a desktop entry's Exec key: in
// double quotes, with the four characters that are special inside them
// escaped, a literal percent sign doubled, and then written as a string of
// the key file, whose own escapes cover backslashes and line breaks.
std::string DesktopExecArgument(const std::string& path) {
  std::string argument = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
    argument += c;
    if (c == '%') argument += '%';
  }
  argument += '"';
  std::string value;
  for (char c : argument) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// The path as one word of a shell script: in single quotes, each single
// quote in it closed, escaped and reopened.
std::string ShellWord(const std::string& path) {
  std::string word = "'";
  for (char c : path) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

std::vector<std::string> SplitAt(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + separator.size();
  }
}

std::string Join(const std::vector<std::string>& pieces, const std::string& value) {
  std::string text = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) text += value + pieces[i];
  return text;
}

std::string_view Template(const TDesktopFile& file) { return {reinterpret_cast<const char*>(file.data), file.size}; }

// The file's contents for the converter at `converter`.
std::string Render(const TDesktopFile& file, const std::string& converter) {
  if (file.quoting == TConverterQuoting::kNone) return std::string(Template(file));
  const std::string value =
      file.quoting == TConverterQuoting::kShell ? ShellWord(converter) : DesktopExecArgument(converter);
  return Join(SplitAt(Template(file), Placeholder(file.quoting)), value);
}

// True when `text` is the file exactly as RegisterDesktop writes it for a
// converter in some folder: the template with each placeholder replaced by
// one and the same text, which holds no line break.
bool IsOurs(const TDesktopFile& file, const std::string& text) {
  if (file.quoting == TConverterQuoting::kNone) return text == Template(file);
  const std::vector<std::string> pieces = SplitAt(Template(file), Placeholder(file.quoting));
  const std::string& head = pieces[0];
  if (text.compare(0, head.size(), head) != 0) return false;
  // The value ends where the text after the first placeholder begins; try
  // each place where that text occurs.
  for (size_t end = text.find(pieces[1], head.size()); end != std::string::npos; end = text.find(pieces[1], end + 1)) {
    const std::string value = text.substr(head.size(), end - head.size());
    if (value.find('\n') != std::string::npos) return false;
    if (Join(pieces, value) == text) return true;
  }
  return false;
}

// The contents of a regular file (not followed through a link), or false
// when it is none or cannot be read.
bool ReadRegularFile(const std::string& path, std::string& text) {
  return ReadWholeFile(path, text, TLinks::kRefuse) == 0;
}

// The record of the folders that the install made, one a line, in the
// program's own folder of the user's configuration, so that the uninstall
// removes those, and only those, that it leaves empty.
std::string CreatedFoldersRecord() { return ConfigFolder("kvd/desktop-folders"); }

std::set<std::string> ReadCreatedFolders() {
  std::set<std::string> folders;
  std::string text;
  if (!ReadRegularFile(CreatedFoldersRecord(), text)) return folders;
  for (const std::string& line : SplitAt(text, "\n")) {
    if (!line.empty() && line[0] == '/') folders.insert(line);
  }
  return folders;
}

[[noreturn]] void CannotCreate(const std::string& path, int err) { RaiseCannotCreate(path, ErrnoToSystemError(err)); }

// Writes a file whole or not at all (see whole_file.h), with the usual
// modes of the user's files, as the umask allows them; the folders made for
// it are added to `made`.
void WriteWhole(const std::string& path, const std::string& text, bool executable, std::set<std::string>& made) {
  std::vector<std::string> made_now;
  const int err = MakeFolders(path.substr(0, path.rfind('/')), 0777, &made_now);
  made.insert(made_now.begin(), made_now.end());
  if (err) CannotCreate(path, err);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (int write_err = WriteWholeFile(path, text, (executable ? 0777 : 0666) & ~mask, ".kvd-")) {
    CannotCreate(path, write_err);
  }
}

// The databases that file managers and launchers read instead of the files:
// the file types, and which programs open which type. Their tools, found on
// PATH, run with their output discarded; where one is missing nothing
// happens.
void RefreshDatabases(const std::string& data_home) {
  RunHelper({"update-mime-database", data_home + "/mime"});
  RunHelper({"update-desktop-database", data_home + "/applications"});
}

}  // namespace

void RegisterDesktop(const std::string& converter) {
  const std::string data_home = DataFolder();
  if (data_home.empty()) return;
  std::set<std::string> made;
  // The record is written when the first folder has been made, and again
  // after each file, so that a failure part way keeps what was made.
  std::set<std::string> recorded = ReadCreatedFolders();
  auto record = [&] {
    std::set<std::string> all = recorded;
    all.insert(made.begin(), made.end());
    if (all == recorded) return;
    std::string text;
    for (const std::string& folder : all) text += folder + "\n";
    std::set<std::string> record_folders;  // the configuration's own, never removed
    WriteWhole(CreatedFoldersRecord(), text, false, record_folders);
    recorded = all;
  };
  for (size_t i = 0; i < kDesktopFileCount; ++i) {
    const TDesktopFile& file = kDesktopFiles[i];
    const std::string path = data_home + "/" + file.path;
    const std::string text = Render(file, converter);
    std::string existing;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      // Someone else's file of that name stays as it is.
      if (!ReadRegularFile(path, existing) || !IsOurs(file, existing)) continue;
      if (existing == text) continue;
    }
    try {
      WriteWhole(path, text, file.executable, made);
    } catch (...) {
      record();
      throw;
    }
    record();
  }
  RefreshDatabases(data_home);
}

void UnregisterDesktop() {
  const std::string data_home = DataFolder();
  if (data_home.empty()) return;
  for (size_t i = 0; i < kDesktopFileCount; ++i) {
    const TDesktopFile& file = kDesktopFiles[i];
    const std::string path = data_home + "/" + file.path;
    std::string existing;
    if (ReadRegularFile(path, existing) && IsOurs(file, existing)) ::unlink(path.c_str());
  }
  RefreshDatabases(data_home);
  // The folders the install made, deepest first, each when it is empty
  // now; a folder that was there before is never touched.
  const std::set<std::string> made = ReadCreatedFolders();
  std::vector<std::string> deepest_first(made.begin(), made.end());
  std::sort(deepest_first.begin(), deepest_first.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : deepest_first) ::rmdir(folder.c_str());
  ::unlink(CreatedFoldersRecord().c_str());
  RemoveEmptyRegistryStore();
}
