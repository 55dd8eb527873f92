// The question and the failure report on Linux: the question on the
// controlling terminal, the report on standard error; without a terminal,
// in a graphical session, both in windows of the desktop's dialog program.
#include <unistd.h>

#include <string>

#include "platform/dialogs.h"
#include "platform/file_names.h"
#include "platform/posix/desktop_dialog.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/question.h"
#include "platform/posix/terminal.h"
#include "platform/posix/utf8.h"
#include "platform/sysutils.h"
#include "platform/winapi/winapi.h"

int MessageDlgYesNo(const std::string& text) {
  const TAnswer answer = AskYesNo("Warning", text, TDialogIcon::kWarning);
  return answer == TAnswer::kYes ? mrYes : answer == TAnswer::kNo ? mrNo : mrNone;
}

namespace {

// The full path of the file the program works on, or "".
std::string& FailureSubject() {
  static std::string path;
  return path;
}

}  // namespace

void NameFileInFailureReport(const std::string& path) { FailureSubject() = ExpandFileName(path); }

bool AtTerminal() { return HasTerminal(); }

void TellAtTerminal(const std::string& line, bool error) {
  if (!HasTerminal()) return;
  // Line by line: the line feeds of a text of several lines stay.
  std::string text;
  for (size_t start = 0; start <= line.size();) {
    size_t end = line.find('\n', start);
    if (end == std::string::npos) end = line.size();
    text += EscapeControlBytes(line.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  WriteFully(error ? STDERR_FILENO : STDOUT_FILENO, text.data(), text.size());
}

void ShowException(const Exception& e) {
  // The message may hold file names: their control bytes must not reach a
  // terminal as they are.
  std::string text =
      FailureReportText(e, EscapeControlBytes(ExtractFileName(ExecutablePath())), EscapeControlBytes(e.Message()));
  WriteFully(STDERR_FILENO, text.data(), text.size());
  // Started by a file manager, the program has nobody reading its standard
  // error: the desktop shows the report, and below it the file it was
  // working on, as the user may have started it on several at once.
  if (!HasTerminal()) {
    if (!FailureSubject().empty()) text += "\rFile: " + FailureSubject();
    ShowInWindow("Application Error", text, TDialogIcon::kError);
  }
}
