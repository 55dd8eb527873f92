// The question and the failure report on Linux: the question on the
// controlling terminal, the report on standard error.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/sysutils.h"
#include "platform/winapi/terminal.h"
#include "platform/winapi/winapi.h"

int MessageDlgYesNo(const std::string& text) {
  int answer = AskYesNoOnTerminal("Warning", text);
  return answer == IDYES ? mrYes : answer == IDNO ? mrNo : mrNone;
}

void ShowException(const Exception& e) {
  std::string text = FailureReportText(e, ExtractFileName(ExecutablePath()));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}
