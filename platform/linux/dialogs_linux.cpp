// The question and the failure report on Linux: the question on the
// controlling terminal, the report on standard error; without a terminal,
// in a graphical session, both in windows of the desktop's dialog program.
#include <unistd.h>

#include <string>

#include "platform/dialogs.h"
#include "platform/file_names.h"
#include "platform/sysutils.h"
#include "platform/winapi/desktop_dialog.h"
#include "platform/winapi/fd_io.h"
#include "platform/winapi/terminal.h"
#include "platform/winapi/winapi.h"

int MessageDlgYesNo(const std::string& text) {
  int answer = HasTerminal() ? -1 : AskYesNoInWindow("Warning", text, TDialogIcon::kWarning);
  if (answer < 0) answer = AskYesNoOnTerminal("Warning", text);
  return answer == IDYES ? mrYes : answer == IDNO ? mrNo : mrNone;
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
