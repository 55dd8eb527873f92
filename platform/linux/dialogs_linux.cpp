// The question and the failure report on Linux: the question on the
// controlling terminal, the report on standard error; without a terminal,
// in a graphical session, both in windows of the desktop's dialog program.
#include <unistd.h>

#include <string>

#include "platform/dialogs.h"
#include "platform/file_names.h"
#include "platform/sysutils.h"
#include "platform/posix/desktop_dialog.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/terminal.h"
#include "platform/posix/utf8.h"
#include "platform/winapi/winapi.h"

int MessageDlgYesNo(const std::string& text) {
  TAnswer answer = HasTerminal() ? TAnswer::kNone : AskYesNoInWindow("Warning", text, TDialogIcon::kWarning);
  if (answer == TAnswer::kNone) answer = AskYesNoOnTerminal("Warning", text);
  return answer == TAnswer::kYes ? mrYes : answer == TAnswer::kNo ? mrNo : mrNone;
}

void ShowException(const Exception& e) {
  // The message may hold file names: their control bytes must not reach a
  // terminal as they are.
  std::string text =
      FailureReportText(e, EscapeControlBytes(ExtractFileName(ExecutablePath())), EscapeControlBytes(e.Message()));
  WriteFully(STDERR_FILENO, text.data(), text.size());
  // Started by a file manager, the program has nobody reading its standard
  // error: the desktop shows the report.
  if (!HasTerminal()) ShowInWindow("Application Error", text, TDialogIcon::kError);
}
