// The modal question and the failure report, the two things a user ever
// sees of the programs (dialogs_linux.cpp, dialogs_win32.cpp).
#pragma once

#include <string>

class Exception;

constexpr int mrNone = 0;  // closed without an answer
constexpr int mrYes = 6;
constexpr int mrNo = 7;

// A modal warning with the buttons Yes (the default) and No; Escape answers
// No. Returns mrYes, mrNo, or mrNone when it was closed without an answer
// (the close box, end of input). Only mrYes is consent: a caller takes
// every other answer as No. On Linux it is asked on the terminal; without
// one, in a graphical session, in a window; with neither, the answer is No.
int MessageDlgYesNo(const std::string& text);

// The file the program works on, which a failure report shown in a window
// names below its own text (on Linux: a window shown for a file manager,
// where the user may have started several at once). Nothing on Windows.
void NameFileInFailureReport(const std::string& path);

// True when a user at a terminal started the program: on Linux, when it
// has a controlling terminal; never on Windows, whose programs here have
// no console.
bool AtTerminal();

// A line (or lines) for the user at a terminal, on standard output (or
// standard error, with `error`), its control bytes but the line feeds
// escaped; nothing when
// AtTerminal() is false.
void TellAtTerminal(const std::string& line, bool error);

// Shows the failure report (standard error on Linux, and a window without a
// terminal in a graphical session; a message box on Windows).
void ShowException(const Exception& e);
