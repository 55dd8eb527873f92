// Running the Windows programs under Wine from a Linux test, and the dialog
// driver (tests/windows/driver), which answers their dialogs and reads back
// the registry and their resources from inside Wine.
//
// The suite runs in the Wine prefix that WINEPREFIX names (scripts/
// test-windows makes a fresh one) and refuses to run without one: the tests
// write the registry of the prefix they run in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wine {

// How long a program or a dialog may take under Wine before a test gives up
// on it. Only a guard against hangs: Wine on a busy machine is slow.
constexpr int kPatience = 90;

// A Windows build: its preset, its folder and what its files must be.
struct Build {
  std::string name;    // the preset: "mingw-x64", "mingw-i686"
  std::string folder;  // the build folder: bin/ (what ships), test-tools/
  uint16_t machine;    // the executables' machine type
  std::string zip;     // the shipped zip, in the build folder
  std::string loader;  // the Wine loader of the same bitness
  std::string Bin() const { return folder + "/bin"; }
};

// Both builds, the shipped 32-bit one first.
std::vector<Build> Builds();
// The build whose programs run in this run of the suite: the environment
// variable KVD_WINDOWS_BUILD names its preset (scripts/test-windows runs the
// suite once for each build); mingw-x64 when it is not set.
const Build& UnderTest();
// The programs under test (KVD.exe, setup.exe), and the dialog driver of
// the same build, so of the same bitness: a 32-bit program and the driver
// see the same view of the registry.
std::string Bin();
std::string Driver();
std::string LinuxConverter();
std::string SourceRoot();

// The Windows path of a Linux path (drive Z: is the Linux root).
std::string WindowsPath(const std::string& linux_path);
// The Linux path of a Windows path on one of the drives of a prefix (by
// default the suite's).
std::string LinuxPath(const std::string& windows_path, const char* prefix = nullptr);

// What a Linux command (through the shell) writes to its standard output;
// "" when it cannot be started.
std::string Capture(const std::string& command);

struct Result {
  int exit_code = -1;  // -1 when it was ended after the time allowed
  std::string output;
  std::string error;
};

struct Options {
  std::string cwd;                    // Linux folder to start in; empty: the test's
  bool input_pipe = false;            // standard input a pipe (see CloseInput), else empty
  int user = -1;                      // run as this user and group id (needs root), else as the caller
  std::string loader = {};            // the Wine loader; empty: that of the build under test
  std::vector<std::string> env = {};  // "NAME=value": set for the program (WINEPREFIX, HOME, ...)
};

// A Windows program under Wine, started from Linux; ended when the object
// goes, if it still runs.
class Program {
 public:
  Program(const std::string& exe, const std::vector<std::string>& args, const Options& options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Waits for the end; ends the program after `seconds`.
  Result Wait(int seconds = kPatience);
  // Reads standard output until it holds `text`; false after `seconds` or
  // at its end.
  bool WaitForOutput(const std::string& text, int seconds = kPatience);
  bool Running();
  void Kill();
  void CloseInput();

 private:
  void Pump(int milliseconds);

  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int in_ = -1;
  int status_ = -1;
  bool done_ = false;
  Result result_;
};

Result Run(const std::string& exe, const std::vector<std::string>& args, const Options& options = {});

// The fields the driver prints, in order: ("static", "a.kvd already ..."), ...
std::vector<std::pair<std::string, std::string>> Fields(const std::string& output);
std::vector<std::string> FieldValues(const std::string& output, const std::string& name);

// A dialog as the driver found it, and how it was answered.
struct Dialog {
  bool shown = false;
  std::string caption;
  std::vector<std::string> texts;    // the static texts, in order
  std::string icon;                  // "shown", "empty", "" for no icon control
  std::vector<std::string> buttons;  // "<id> <text>"
  std::string default_id;            // "" when it has none
  bool centred = false;
  bool within_work_area = false;       // all of it on the screen's work area
  std::vector<std::string> text_fits;  // per static text: "yes", or why not
  bool closed = false;                 // gone after the answer
  std::string driver_log;              // what the driver said, for failure messages
  std::string Text() const;            // the static texts, joined by "\n"
};

// Waits for a window with this caption and answers it (see the driver's
// "answer" command for the actions).
Dialog Answer(const std::string& caption, const std::string& action);

struct Reply {
  std::string caption;
  std::string action;
};

struct Session {
  Result program;
  std::vector<Dialog> dialogs;  // one per reply, in order
};

// Runs a program and, side by side, answers the dialogs it is expected to
// show, one after the other. A dialog that never comes is left "not shown"
// once the program has ended.
Session RunAnswering(const std::string& exe, const std::vector<std::string>& args, const std::vector<Reply>& replies,
                     const Options& options = {});

// Checks the failure report box that the session's reply `index` answered
// ("Exception <kind> in module <module> at <address>.", the stop icon, OK)
// and exit code 1; returns the failure's message, with its full stop.
std::string ExpectReport(const Session& session, size_t index, const std::string& kind,
                         const std::string& module = "KVD.exe");

// The driver's other commands.
Result DriverRun(const std::vector<std::string>& args, const Options& options = {});
// The key's tree: "key <path>" and "<name>=<type>:<data>" lines, subkeys
// after values, in the registry's order.
std::vector<std::string> RegDump(const std::string& root, const std::string& key);
void RegSet(const std::string& root, const std::string& key, const std::string& name, const std::string& type,
            const std::string& data);
void RegDelete(const std::string& root, const std::string& key);
void RegUnset(const std::string& root, const std::string& key, const std::string& name);
uint32_t Attributes(const std::string& linux_path);
void SetAttributes(const std::string& linux_path, uint32_t attributes);
// The system's message text for an error code, as the programs get it.
std::string SystemMessage(int code);

}  // namespace wine
