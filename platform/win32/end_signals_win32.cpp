// Windows has no signals that end a program in the middle of a step: its
// temporary files are marked for deletion instead (see output_file_win32.cpp).
#include "platform/end_signals.h"

void WithEndSignalsBlocked(const std::function<void()>& run) { run(); }
