// The Yes/No question of the Linux side, for the converter's question and
// the message boxes alike: on the controlling terminal; without one, in a
// graphical session, in a window of the desktop's dialog program.
//
// Only Yes is Yes. Every other end of the question (No, Escape, the
// window's close box, end of input on the terminal, a dialog program that
// fails or is killed, no terminal and no window at all) leaves the caller
// with no consent: nothing is replaced or removed on it.
#pragma once

#include <string>

#include "platform/posix/desktop_dialog.h"

// kYes only when the user answered Yes; kNo when the user answered No (on
// the terminal, or in a window by its button, Escape or its close box);
// kNone for every end without an answer. Callers take anything but kYes as
// No.
TAnswer AskYesNo(const std::string& caption, const std::string& text, TDialogIcon icon);
