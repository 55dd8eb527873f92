// The Yes/No question: a window where the program has no terminal, else
// the terminal.
#include "platform/posix/question.h"

#include "platform/posix/terminal.h"

TAnswer AskYesNo(const std::string& caption, const std::string& text, TDialogIcon icon) {
  if (!HasTerminal()) {
    // A window that could not be shown, or whose program failed or was
    // killed, is no answer: with no terminal either, nobody agreed.
    const TAnswer answer = AskYesNoInWindow(caption, text, icon);
    return answer == TAnswer::kNone ? TAnswer::kNo : answer;
  }
  return AskYesNoOnTerminal(caption, text);
}
