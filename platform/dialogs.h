// The modal question and the failure report, the two things a user ever
// sees of the programs (dialogs_linux.cpp, dialogs_win32.cpp).
#pragma once

#include <string>

class Exception;

constexpr int mrNone = 0;  // closed without an answer
constexpr int mrYes = 6;
constexpr int mrNo = 7;

// A modal warning with the buttons Yes (the default) and No; Escape answers
// No. Returns mrYes, mrNo, or mrNone when it was closed without an answer.
// On Linux it is asked on the terminal; without one, the answer is No.
int MessageDlgYesNo(const std::string& text);

// Shows the failure report (standard error on Linux, and a window without a
// terminal in a graphical session; a message box on Windows).
void ShowException(const Exception& e);
