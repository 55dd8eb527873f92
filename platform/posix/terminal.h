// Questions and messages on the controlling terminal (/dev/tty), for the
// Linux side: the message boxes (MessageBoxA) and the converter's question
// are asked here.
#pragma once

#include <string>

#include "platform/posix/desktop_dialog.h"

// True when the program has a controlling terminal to ask on.
bool HasTerminal();

// Shows the caption and the text (a carriage return alone is a line break)
// and asks "[YES/no]" until the answer is Yes or No. Returns kYes or kNo;
// kNo without a terminal; kNone at end of input (the question closed
// without an answer).
TAnswer AskYesNoOnTerminal(const std::string& caption, const std::string& text);

// Shows the caption and the text on the terminal, else on standard error.
void ShowOnTerminal(const std::string& caption, const std::string& text);
