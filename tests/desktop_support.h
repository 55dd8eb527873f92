// Helpers for tests of the converter on the Linux desktop: reading desktop
// entries as launchers read them, running the desktop's own tools.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace desktop {

// A key file (desktop entry): group -> key -> value, with the string
// escapes (\s \n \t \r \\) undone.
using KeyFile = std::map<std::string, std::map<std::string, std::string>>;
KeyFile ParseKeyFile(const std::string& text);

// The command line a launcher runs for an Exec value and one file: the
// value split into arguments by its quoting rules, "%f" replaced by the
// file and "%%" by "%". An empty vector when the value is malformed.
std::vector<std::string> ExecCommand(const std::string& exec, const std::string& file);

// The full path of a program on PATH, or "" when there is none.
std::string Tool(const std::string& name);

// Runs a tool found on PATH (failing the test when there is none).
test::RunResult RunTool(const std::string& name, const std::vector<std::string>& args,
                        const test::RunOptions& options = {});

// The file type that the desktop's own lookup (GIO, over the shared MIME
// database) gives a file, with `data_dirs` as XDG_DATA_DIRS and `data_home`
// as XDG_DATA_HOME.
std::string ContentType(const std::string& file, const std::string& data_home, const std::string& data_dirs);

using test::Snapshot;

}  // namespace desktop
