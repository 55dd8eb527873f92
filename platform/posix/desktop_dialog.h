// Windows of the desktop's own dialog program, for a program that has no
// terminal but runs in a graphical session (as when a file manager starts
// it): zenity on GTK desktops, kdialog on KDE, whichever is installed. The
// program runs with its arguments as an argument vector (no shell), and
// the text goes to it as plain text, never as markup.
#pragma once

#include <string>

// The icon a window shows.
enum class TDialogIcon { kNone, kWarning, kError, kInformation };

// The answer to a Yes/No question, on a terminal or in a window: kNone when
// none was given (the question closed at end of input, or no window could
// be shown).
enum class TAnswer { kNone, kYes, kNo };

// True when a graphical session is there (DISPLAY or WAYLAND_DISPLAY set).
bool HasGraphicalSession();

// The dialog program to use: the desktop's own first (kdialog where
// XDG_CURRENT_DESKTOP names KDE, else zenity), else the other one; its full
// path, found on PATH, or "" when there is none or no graphical session.
std::string DialogProgram();

// Asks a question with the buttons Yes (the default) and No in a window
// captioned `caption`; a carriage return in the text is a line break.
// Returns kYes or kNo (Escape and closing the window: see the .cpp), or
// kNone when no window could be shown.
TAnswer AskYesNoInWindow(const std::string& caption, const std::string& text, TDialogIcon icon);

// Shows the text with an OK button and waits until it is closed. False
// when no window could be shown.
bool ShowInWindow(const std::string& caption, const std::string& text, TDialogIcon icon);

// The text as the dialog programs get it: line breaks for carriage
// returns, and every byte that is not valid UTF-8, or is a control
// character other than the line break, as \xHH.
std::string TextForWindow(const std::string& text);
