/*
 * Turns desktop entry text and Exec values into data a test can compare, and runs installed
 * desktop tools. Escapes are undone in two layers: ParseKeyFile removes those of the key file, and
 * ExecCommand then applies the quoting rules and field codes to an Exec value. On the tool side,
 * ContentType goes through RunTool, which finds the program with Tool before starting it. Nothing
 * is kept between calls.
 */
#include "desktop_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace desktop {

KeyFile ParseKeyFile(const std::string& text) {
  KeyFile file;
  std::string group;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // For "[Desktop Entry]" the closing bracket is at 14, so 13 characters are taken. Keys
      // before the first header land in the group "".
      group = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value;
    const std::string raw = line.substr(eq + 1);
    for (size_t i = 0; i < raw.size(); ++i) {
      // A backslash that ends the line has nothing to escape and is kept.
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        value += raw[i];
        continue;
      }
      switch (raw[++i]) {
        case 's':
          value += ' ';
          break;
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case '\\':
          value += '\\';
          break;
        default:
          // An unknown escape keeps its backslash, so "\;" stays as written for a later reader to
          // interpret.
          value += '\\';
          value += raw[i];
      }
    }
    file[group][line.substr(0, eq)] = value;
  }
  return file;
}

std::vector<std::string> ExecCommand(const std::string& exec, const std::string& file) {
  std::vector<std::string> args;
  std::string arg;
  // Tells an empty quoted argument from no argument: "" must yield one empty string, while
  // repeated spaces yield nothing.
  bool in_arg = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ') {
      if (in_arg) args.push_back(arg);
      arg.clear();
      in_arg = false;
    } else if (c == '"') {
      // A quoted argument: a backslash escapes ", `, $ and itself.
      in_arg = true;
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\') {
          if (++i == exec.size()) return {};
          if (std::string("\"`$\\").find(exec[i]) == std::string::npos) return {};
        }
        arg += exec[i];
      }
      if (i == exec.size()) return {};
    } else {
      in_arg = true;
      arg += c;
    }
  }
  if (in_arg) args.push_back(arg);
  // Field codes, in every argument.
  for (std::string& a : args) {
    // Codes are expanded after the split, so a file name with spaces or quotes stays within one
    // argument. Building a new string keeps a "%" in the file name from being expanded again.
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != '%' || i + 1 == a.size()) {
        out += a[i];
      } else if (a[++i] == 'f') {
        out += file;
      } else if (a[i] == '%') {
        out += '%';
      } else {
        return {};
      }
    }
    a = out;
  }
  return args;
}

std::string Tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

test::RunResult RunTool(const std::string& name, const std::vector<std::string>& args,
                        const test::RunOptions& options) {
  const std::string path = Tool(name);
  if (path.empty()) {
    ADD_FAILURE() << name << " is not installed (see .ci/packages-desktop)";
    return {};
  }
  return test::Run(path, args, options);
}

std::string ContentType(const std::string& file, const std::string& data_home, const std::string& data_dirs) {
  test::RunOptions options;
  options.env = {"XDG_DATA_HOME=" + data_home, "XDG_DATA_DIRS=" + data_dirs};
  const test::RunResult result = RunTool("gio", {"info", "-a", "standard::content-type", file}, options);
  const std::string key = "standard::content-type: ";
  const size_t at = result.output.find(key);
  if (result.exit_code != 0 || at == std::string::npos) return "(gio: " + result.error + ")";
  const size_t start = at + key.size();
  // Without a newline the count still exceeds what remains, and substr stops at the end.
  return result.output.substr(start, result.output.find('\n', start) - start);
}

}  // namespace desktop
