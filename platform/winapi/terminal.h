// Questions on the controlling terminal (/dev/tty), for the Linux side:
// MessageBoxA asks its Yes/No boxes here, and so does the converter's
// question.
#pragma once

#include <string>

// True when the program has a controlling terminal to ask on.
bool HasTerminal();

// Shows the caption and the text (a carriage return alone is a line break)
// and asks "[YES/no]" until the answer is Yes or No. Returns IDYES or IDNO;
// IDNO without a terminal; 0 at end of input (the question closed without
// an answer).
int AskYesNoOnTerminal(const std::string& caption, const std::string& text);
