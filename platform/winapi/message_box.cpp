// Message boxes (MessageBoxA) on Linux: on the controlling terminal, or,
// with none but a graphical session, in a window of the desktop's dialog
// program.
#include <string>

#include "platform/posix/desktop_dialog.h"
#include "platform/posix/question.h"
#include "platform/posix/terminal.h"
#include "platform/winapi/winapi_linux.h"

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  std::string body = text ? text : "";
  std::string title = caption ? caption : "Error";
  const bool window = !HasTerminal() && !DialogProgram().empty();
  const UINT icon = type & 0xF0;
  const TDialogIcon window_icon = icon == MB_ICONSTOP          ? TDialogIcon::kError
                                  : icon == MB_ICONEXCLAMATION ? TDialogIcon::kWarning
                                  : icon == 0                  ? TDialogIcon::kNone
                                                               : TDialogIcon::kInformation;
  if ((type & 0xF) == MB_YESNO) {
    // A Yes/No box has no close box: every end but Yes answers No.
    return AskYesNo(title, body, window_icon) == TAnswer::kYes ? IDYES : IDNO;
  }
  if (window && ShowInWindow(title, body, window_icon)) return IDOK;
  ShowOnTerminal(title, body);
  return IDOK;
}
