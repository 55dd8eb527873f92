// The modal question.
#pragma once

#include <string>

constexpr int mrNone = 0;  // closed without an answer
constexpr int mrYes = 6;
constexpr int mrNo = 7;

// A modal warning with the buttons Yes (the default) and No; Escape answers
// No. Returns mrYes, mrNo, or mrNone when it was closed without an answer.
// On Linux it is asked on the terminal; without one, the answer is No.
int MessageDlgYesNo(const std::string& text);
