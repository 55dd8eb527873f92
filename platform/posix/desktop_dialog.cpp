// Windows of the desktop's own dialog program (zenity, kdialog), for the
// message boxes and questions of a program started without a terminal.
//
// Both programs answer a Yes/No question with one exit code for Yes, one
// for No, and one that Escape and the window's close box share (a GTK
// dialog closes on Escape as through its close box; kdialog cancels on
// both). Escape must answer No, so a window closed through its close box
// answers No as well: nothing is replaced or removed without consent.
#include "platform/posix/desktop_dialog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/spawn.h"
#include "platform/posix/utf8.h"

namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The full path of an executable file named `name` in a folder of PATH, or "".
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder[0] != '/') continue;  // never the current folder
    std::string candidate = folder + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// XDG_CURRENT_DESKTOP is a list of names separated by colons ("KDE",
// "ubuntu:GNOME", ...).
bool OnKde() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return false;
  std::string list = desktops;
  for (char& c : list) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, "KDE") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool IsKdialog(const std::string& program) {
  return program.size() >= 7 && program.compare(program.size() - 7, 7, "kdialog") == 0;
}

// The text as a kdialog label takes it: as rich text, which shows what is
// escaped here as it is (a plain text that merely looks like markup would
// be taken for markup).
std::string KdialogText(const std::string& text) {
  std::string out = "<qt>";
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "<br/>";
        break;
      default:
        out += c;
    }
  }
  return out + "</qt>";
}

// The environment for the dialog program: ours, without the variables
// through which zenity lets its exit codes be changed.
std::vector<std::string> DialogEnvironment() {
  static const char* const kExitCodeVariables[] = {"ZENITY_OK",    "ZENITY_CANCEL",  "ZENITY_ESC",   "ZENITY_ERROR",
                                                   "ZENITY_EXTRA", "ZENITY_TIMEOUT", "DIALOG_OK",    "DIALOG_CANCEL",
                                                   "DIALOG_ESC",   "DIALOG_ERROR",   "DIALOG_EXTRA", "DIALOG_TIMEOUT"};
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string variable = *entry;
    std::string name = variable.substr(0, variable.find('='));
    bool drop = false;
    for (const char* code : kExitCodeVariables) drop = drop || name == code;
    if (!drop) env.push_back(variable);
  }
  return env;
}

// Runs the dialog program and waits for it. Its exit code, or -1 when it
// could not be started or did not end by itself.
int RunDialog(const std::vector<std::string>& command) {
  const std::vector<std::string> env = DialogEnvironment();
  // Its chatter (toolkit warnings) is no part of our output.
  THelperOptions options;
  options.environment = &env;
  return RunHelper(command, options);
}

}  // namespace

bool HasGraphicalSession() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"); }

std::string DialogProgram() {
  if (!HasGraphicalSession()) return "";
  const char* order[2] = {"zenity", "kdialog"};
  if (OnKde()) std::swap(order[0], order[1]);
  for (const char* name : order) {
    std::string program = FindOnPath(name);
    if (!program.empty()) return program;
  }
  return "";
}

std::string TextForWindow(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = bytes[i];
    if (c == '\r') {
      out += '\n';
      i += i + 1 < n && bytes[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    const size_t length = Utf8SequenceLength(bytes, i, n);
    bool valid = length > 0;
    if (valid && length == 2) valid = !(c == 0xC2 && bytes[i + 1] < 0xA0);  // the C1 controls
    if (valid && length == 1) valid = c == '\n' || (c >= 0x20 && c != 0x7F);
    if (!valid) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

TAnswer AskYesNoInWindow(const std::string& caption, const std::string& text, TDialogIcon icon) {
  const std::string program = DialogProgram();
  if (program.empty()) return TAnswer::kNone;
  const std::string shown = TextForWindow(text);
  std::vector<std::string> command;
  if (IsKdialog(program)) {
    // Exit code 0 Yes, 1 No, 2 Escape or closed.
    command = {program, "--title", caption, icon == TDialogIcon::kWarning ? "--warningyesno" : "--yesno",
               KdialogText(shown)};
  } else {
    // Exit code 0 Yes (the default button), 1 No, Escape or closed. (No
    // icon of our choice: the option that names it differs between
    // versions, and an option a version lacks fails the whole window.)
    command = {program,       "--question",     "--title=" + caption, "--text=" + shown,
               "--no-markup", "--ok-label=Yes", "--cancel-label=No"};
  }
  int code = RunDialog(command);
  if (code < 0) return TAnswer::kNone;
  return code == 0 ? TAnswer::kYes : TAnswer::kNo;
}

bool ShowInWindow(const std::string& caption, const std::string& text, TDialogIcon icon) {
  const std::string program = DialogProgram();
  if (program.empty()) return false;
  const std::string shown = TextForWindow(text);
  std::vector<std::string> command;
  if (IsKdialog(program)) {
    const char* kind = icon == TDialogIcon::kError ? "--error" : icon == TDialogIcon::kWarning ? "--sorry" : "--msgbox";
    command = {program, "--title", caption, kind, KdialogText(shown)};
  } else {
    const char* kind = icon == TDialogIcon::kError ? "--error" : icon == TDialogIcon::kWarning ? "--warning" : "--info";
    command = {program, kind, "--title=" + caption, "--text=" + shown, "--no-markup"};
  }
  return RunDialog(command) >= 0;
}
