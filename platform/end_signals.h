// The signals that end a program (on Linux SIGINT, SIGTERM, SIGHUP) and the
// threads of the platform's own: those threads never take them, so that the
// main thread can hold them off while it names or removes a temporary file
// (platform/linux/end_signals_linux.cpp; on Windows there are none).
#pragma once

#include <functional>

// Runs `run` with the end signals held off in this thread; a thread started
// meanwhile keeps them blocked for good.
void WithEndSignalsBlocked(const std::function<void()>& run);
