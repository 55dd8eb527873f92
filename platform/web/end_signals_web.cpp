// In a browser nothing ends the module by a signal (see end_signals.h).
#include "platform/end_signals.h"

void WithEndSignalsBlocked(const std::function<void()>& run) { run(); }
