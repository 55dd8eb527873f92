/*
 * Runs Windows programs under Wine from a Linux test process, collects what they write, and turns
 * the dialog driver's output into dialogs, registry lines and attributes that tests can compare.
 * Program owns one child and its pipes: the constructor forks and executes the Wine loader,
 * Running reaps the child, Pump drains its output, and Wait hands back the Result. Run, DriverRun
 * and RunAnswering are built on it, and Fields splits the driver's output for the functions that
 * query it. The build under test is chosen once from the environment, and it decides which loader
 * and driver are used by default.
 */
#include "wine_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace wine {

namespace {

using Clock = std::chrono::steady_clock;

// The suite writes the registry: it runs only in a prefix made for it.
class WinePrefixCheck : public testing::Environment {
 public:
  // A fatal failure in a global environment's SetUp makes GoogleTest skip the tests, so nothing
  // touches a registry when either variable is missing. FAIL also returns at once: without a
  // prefix, the display is not looked at.
  void SetUp() override {
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix || !*prefix) {
      FAIL() << "WINEPREFIX is not set; run the Windows suite through scripts/test-windows";
    }
    if (!std::getenv("DISPLAY")) FAIL() << "DISPLAY is not set; the dialogs need a display (Xvfb)";
  }
};

// Registered by static initialisation, before main runs the tests. GoogleTest takes ownership of
// the environment and deletes it; the variable exists only for its initialiser.
[[maybe_unused]] testing::Environment* const prefix_check = testing::AddGlobalTestEnvironment(new WinePrefixCheck);

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false at end of file.
bool ReadSome(int fd, std::string& out) {
  // Reads until the pipe is empty, so the descriptor must be non-blocking: on a blocking one the
  // loop would hang after the last bytes. EAGAIN means "nothing more for now" and gives true; end
  // of file (0) and other errors give false, on which Pump closes the descriptor.
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

// The order matters: callers index the list, with [0] the 32-bit build and [1] the 64-bit one.
std::vector<Build> Builds() {
  return {{"mingw-i686", KVD_WIN32_BUILD, 0x14C, "KVD-1.0-win32.zip", KVD_WINE32},
          {"mingw-x64", KVD_WIN64_BUILD, 0x8664, "KVD-1.0-win64.zip", KVD_WINE64}};
}

// Read at the first call and kept, so changing KVD_WINDOWS_BUILD later has no effect. Unset or
// empty means mingw-x64; an unknown name ends the whole process with exit code 2 rather than
// testing the wrong build.
const Build& UnderTest() {
  static const Build build = [] {
    const char* name = std::getenv("KVD_WINDOWS_BUILD");
    const std::string wanted = name && *name ? name : "mingw-x64";
    for (const Build& b : Builds()) {
      if (b.name == wanted) return b;
    }
    std::cerr << "KVD_WINDOWS_BUILD names no Windows build: " << wanted << "\n";
    std::exit(2);
  }();
  return build;
}

std::string Bin() { return UnderTest().Bin(); }
// The driver has the bitness of the build under test, and so has the registry view it sees. A test
// that needs both views must start the 64-bit driver itself with that build's loader.
std::string Driver() { return UnderTest().folder + "/test-tools/dialog_driver.exe"; }
std::string LinuxConverter() { return KVD_LINUX_CONVERTER; }
std::string SourceRoot() { return KVD_ROOT; }

// Relies on Wine's usual Z: drive, which maps to the Unix root, so the path must be absolute:
// /tmp/a.kvd becomes Z:\tmp\a.kvd.
std::string WindowsPath(const std::string& linux_path) {
  std::string path = "Z:" + linux_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Goes through the prefix's dosdevices links, whose names are lower case: with the prefix /p,
// C:\Dir\a.txt becomes /p/dosdevices/c:/Dir/a.txt. A path without a drive letter and colon, or
// shorter than three characters, comes back unchanged, as does any path when no prefix is known.
std::string LinuxPath(const std::string& windows_path, const char* prefix) {
  if (!prefix) prefix = std::getenv("WINEPREFIX");
  if (!prefix || windows_path.size() < 3 || windows_path[1] != ':') return windows_path;
  std::string path = std::string(prefix) + "/dosdevices/" +
                     static_cast<char>(std::tolower(static_cast<unsigned char>(windows_path[0]))) + ":" +
                     windows_path.substr(2);
  // Starts after the prefix, so a backslash in the prefix's own Unix name is kept.
  for (size_t i = std::string(prefix).size(); i < path.size(); ++i) {
    if (path[i] == '\\') path[i] = '/';
  }
  return path;
}

// The command goes through the shell, so callers must quote paths with blanks. Only standard
// output is caught, and the exit status is dropped: a command that fails to start gives an empty
// string.
std::string Capture(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, n);
  return output;
}

// ------------------------------------------------------------------ Program

Program::Program(const std::string& exe, const std::vector<std::string>& args, const Options& options) {
  // Close-on-exec: no other program started meanwhile (a Wine server above
  // all) may keep a copy of these pipes, or the input would never end.
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.input_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);  // a group of its own, so that ending it ends what it started
    // dup2 does not copy the close-on-exec flag, so descriptors 0 to 2 survive execv while the
    // originals close. Without an input pipe the program reads end of file at once from /dev/null.
    int input = options.input_pipe ? in_pipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(input, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Failures before execv end the child with 126, a failed execv with 127. _exit is used so that
    // the parent's exit handlers and buffered output, copied by fork, do not run or appear twice.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    for (const std::string& setting : options.env) {
      const size_t equals = setting.find('=');
      ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
    // Groups go first and the user last: after setuid the process no longer has the right to
    // change its groups.
    if (options.user >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.user)) != 0 ||
                              ::setuid(static_cast<uid_t>(options.user)) != 0)) {
      ::_exit(126);
    }
    // Wine with its address space laid out as the kernel lays it out
    // unrandomised. Debian's 64-bit Wine loader sits at 0x7d000000, and
    // since Linux 6.9 the kernel puts a 64-bit program's heap anywhere in
    // the GiB above it, which takes in 0x7ff00000-0x7fff0000: where Wine
    // must map the shared user data. A process whose heap lands there ends
    // at once with exit code 1 ("failed to map the shared user data",
    // unseen with WINEDEBUG=-all): now and then, about once in four runs of
    // the suite. The programs started from this one keep the setting.
    ::personality(ADDR_NO_RANDOMIZE);
    // The arguments are the loader, the Windows program, then args. execv takes non-const
    // pointers, so the strings are copied into locals that must live until the call.
    std::vector<char*> argv;
    std::string wine = options.loader.empty() ? UnderTest().loader : options.loader;
    argv.push_back(wine.data());
    std::string program = exe;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(wine.c_str(), argv.data());
    ::_exit(127);
  }
  // The parent sets the group as well as the child, so it exists whichever of the two runs first
  // and Kill can signal it. The write ends are then closed here, since a copy held by the parent
  // would keep the pipes from ever reaching end of file.
  pid_ = pid;
  ::setpgid(pid, pid);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
  SetNonBlocking(out_);
  SetNonBlocking(err_);
  if (options.input_pipe) {
    ::close(in_pipe[0]);
    in_ = in_pipe[1];
  }
}

Program::~Program() {
  if (!done_) Kill();
  CloseInput();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// poll ignores negative descriptors, so a closed stream is skipped; with both closed the call is
// merely a sleep of the given time, which keeps the waiting loops from spinning.
void Program::Pump(int milliseconds) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  ::poll(fds, 2, milliseconds);
  if (out_ >= 0 && !ReadSome(out_, result_.output)) {
    ::close(out_);
    out_ = -1;
  }
  if (err_ >= 0 && !ReadSome(err_, result_.error)) {
    ::close(err_);
    err_ = -1;
  }
}

// A child can be reaped only once, so its status is stored and later calls answer from done_. An
// error other than EINTR also counts as ended, since there is then no child left to wait for.
bool Program::Running() {
  if (done_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    done_ = true;
    status_ = status;
  } else if (r < 0 && errno != EINTR) {
    done_ = true;
  }
  return !done_;
}

// Returns early for a reaped child, whose process number may already belong to another process.
// The negative number signals the whole group, so programs it started end too, and waitpid leaves
// no zombie.
void Program::Kill() {
  if (done_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  done_ = true;
  status_ = -1;
}

void Program::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Searches everything written so far, so text that came before the call counts. It gives up early
// only when the program has ended and its output is closed, because a program it started may still
// write to the same pipe.
bool Program::WaitForOutput(const std::string& text, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (result_.output.find(text) == std::string::npos) {
    if (Clock::now() > deadline || (!Running() && out_ < 0)) return false;
    Pump(50);
  }
  return true;
}

Result Program::Wait(int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  // Pumping while waiting is needed: a program that fills a pipe nobody reads would block and
  // never end.
  while (Running()) {
    if (Clock::now() > deadline) {
      Kill();
      break;
    }
    Pump(50);
  }
  // What it wrote before it ended is in the pipes; a program it started may
  // hold them open, so take what is there rather than wait for their end.
  if (out_ >= 0) ReadSome(out_, result_.output);
  if (err_ >= 0) ReadSome(err_, result_.error);
  // Only a normal exit gives its own code. An end by a signal, or Kill's status of -1 after the
  // time ran out, gives -1.
  result_.exit_code = status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  return result_;
}

Result Run(const std::string& exe, const std::vector<std::string>& args, const Options& options) {
  return Program(exe, args, options).Wait();
}

// ------------------------------------------------------------------- driver

std::vector<std::pair<std::string, std::string>> Fields(const std::string& output) {
  // Each field is "name length value" and a line end. In "icon 5 shown" the blanks are at 4 and 6,
  // the value is the 5 characters from 7, and the next field starts at 13. The length lets values
  // hold blanks and line breaks. Parsing stops where two blanks can no longer be found; a length
  // that is no number throws.
  std::vector<std::pair<std::string, std::string>> fields;
  size_t i = 0;
  while (i < output.size()) {
    size_t space = output.find(' ', i);
    if (space == std::string::npos) break;
    size_t space2 = output.find(' ', space + 1);
    if (space2 == std::string::npos) break;
    size_t length = std::stoul(output.substr(space + 1, space2 - space - 1));
    fields.emplace_back(output.substr(i, space - i), output.substr(space2 + 1, length));
    i = space2 + 1 + length + 1;  // and the line's end
  }
  return fields;
}

std::vector<std::string> FieldValues(const std::string& output, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [field, value] : Fields(output)) {
    if (field == name) values.push_back(value);
  }
  return values;
}

std::string Dialog::Text() const {
  std::string text;
  for (const std::string& t : texts) text += (text.empty() ? "" : "\n") + t;
  return text;
}

// Checks with EXPECT and ADD_FAILURE because ASSERT cannot be used in a function that returns a
// value. The result is the report's message line, or "" when there is no report or it has another
// form.
std::string ExpectReport(const Session& session, size_t index, const std::string& kind, const std::string& module) {
  EXPECT_EQ(1, session.program.exit_code);
  if (index >= session.dialogs.size() || !session.dialogs[index].shown) {
    ADD_FAILURE() << "no failure report; the program said: " << session.program.error
                  << (index < session.dialogs.size() ? "; " + session.dialogs[index].driver_log : "");
    return "";
  }
  const Dialog& box = session.dialogs[index];
  EXPECT_EQ("Application Error", box.caption);
  EXPECT_EQ("shown", box.icon) << "the stop icon";
  EXPECT_EQ(std::vector<std::string>{"1 OK"}, box.buttons);
  EXPECT_TRUE(box.closed);
  // The dots of the module name are escaped so that they match only dots. The last group cannot
  // cross a line break, so the message must be one line; "Exception EBad in module a.exe at
  // 0040ABCD." followed by the line "no file" gives the kind EBad and returns "no file".
  const std::regex report("Exception (\\w+) in module " + std::regex_replace(module, std::regex("\\."), "\\.") +
                          " at [0-9A-F]{8}\\.\r\n(.*)\r\n");
  std::smatch match;
  const std::string text = box.Text();
  if (!std::regex_match(text, match, report)) {
    ADD_FAILURE() << "not a failure report: " << text;
    return "";
  }
  EXPECT_EQ(kind, match[1].str());
  return match[2].str();
}

namespace {

// Fields that may repeat are gathered in the driver's order; for the others the last one wins.
// Without a "window" field, shown stays as Dialog sets it, and driver_log tells why.
Dialog ParseDialog(const Result& result) {
  Dialog dialog;
  dialog.driver_log = "driver exit code " + std::to_string(result.exit_code) + ": " + result.error;
  for (const auto& [field, value] : Fields(result.output)) {
    if (field == "window") {
      dialog.shown = true;
      dialog.caption = value;
    } else if (field == "static") {
      dialog.texts.push_back(value);
    } else if (field == "icon") {
      dialog.icon = value;
    } else if (field == "button") {
      dialog.buttons.push_back(value);
    } else if (field == "default") {
      dialog.default_id = value;
    } else if (field == "centred") {
      dialog.centred = value == "yes";
    } else if (field == "within-work-area") {
      dialog.within_work_area = value == "yes";
    } else if (field == "text-fits") {
      dialog.text_fits.push_back(value);
    } else if (field == "closed") {
      dialog.closed = true;
    }
  }
  return dialog;
}

std::vector<std::string> AnswerArgs(const Reply& reply) {
  return {"answer", reply.caption, reply.action, std::to_string(kPatience)};
}

}  // namespace

Dialog Answer(const std::string& caption, const std::string& action) {
  return ParseDialog(Run(Driver(), AnswerArgs({caption, action})));
}

// Replies are handled in order, one driver each, so dialogs[i] belongs to replies[i] even when no
// window came.
Session RunAnswering(const std::string& exe, const std::vector<std::string>& args, const std::vector<Reply>& replies,
                     const Options& options) {
  Session session;
  Program program(exe, args, options);
  for (const Reply& reply : replies) {
    Program driver(Driver(), AnswerArgs(reply));
    // Once the program has ended, its windows are gone: the driver gets a
    // moment to finish what it saw, then is stopped.
    auto ended_at = Clock::time_point::max();
    while (driver.Running()) {
      if (!program.Running() && ended_at == Clock::time_point::max()) ended_at = Clock::now();
      // While the program runs, ended_at is the largest time point and the difference is negative,
      // so the limit cannot be reached. Each driver has its own five seconds, also one started
      // after the program has ended.
      if (Clock::now() - ended_at > std::chrono::seconds(5)) driver.Kill();
      ::usleep(50000);
    }
    // For a driver that was killed, Wait still collects what it had written, so a dialog that was
    // seen but not closed is recorded as such.
    session.dialogs.push_back(ParseDialog(driver.Wait()));
  }
  session.program = program.Wait();
  return session;
}

Result DriverRun(const std::vector<std::string>& args, const Options& options) { return Run(Driver(), args, options); }

// The driver's reading and writing of the registry and of attributes, with
// which the tests set the scene and look at it, each run once: a failure
// gives the driver's exit code and error.
std::vector<std::string> RegDump(const std::string& root, const std::string& key) {
  // The exit code is not looked at: a driver that fails without output gives an empty list.
  std::vector<std::string> lines;
  for (const auto& [field, value] : Fields(DriverRun({"reg-dump", root, key}).output)) {
    lines.push_back(field == "key" ? "key " + value : value);
  }
  return lines;
}

void RegSet(const std::string& root, const std::string& key, const std::string& name, const std::string& type,
            const std::string& data) {
  Result r = DriverRun({"reg-set", root, key, name, type, data});
  if (r.exit_code != 0) {
    throw std::runtime_error("reg-set failed, exit code " + std::to_string(r.exit_code) + ": " + r.error);
  }
}

void RegDelete(const std::string& root, const std::string& key) {
  Result r = DriverRun({"reg-delete", root, key});
  if (r.exit_code != 0) {
    throw std::runtime_error("reg-delete failed, exit code " + std::to_string(r.exit_code) + ": " + r.error);
  }
}

void RegUnset(const std::string& root, const std::string& key, const std::string& name) {
  Result r = DriverRun({"reg-unset", root, key, name});
  if (r.exit_code != 0) {
    throw std::runtime_error("reg-unset failed, exit code " + std::to_string(r.exit_code) + ": " + r.error);
  }
}

// Judged by the field rather than the exit code. The value is hexadecimal, as SetAttributes sends
// it: 0x21 travels as "21".
uint32_t Attributes(const std::string& linux_path) {
  Result r = DriverRun({"attributes", WindowsPath(linux_path)});
  auto values = FieldValues(r.output, "attributes");
  if (values.empty()) throw std::runtime_error("no attributes: " + r.error);
  return static_cast<uint32_t>(std::stoul(values[0], nullptr, 16));
}

void SetAttributes(const std::string& linux_path, uint32_t attributes) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", attributes);
  Result r = DriverRun({"set-attributes", WindowsPath(linux_path), hex});
  if (r.exit_code != 0) {
    throw std::runtime_error("set-attributes failed, exit code " + std::to_string(r.exit_code) + ": " + r.error);
  }
}

std::string SystemMessage(int code) {
  auto values = FieldValues(DriverRun({"message", std::to_string(code)}).output, "message");
  return values.empty() ? "" : values[0];
}

}  // namespace wine
