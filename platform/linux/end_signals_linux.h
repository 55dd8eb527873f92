// The signals that end a program on Linux (SIGINT, SIGTERM, SIGHUP), held
// off while a temporary file is named or removed, and a handler that
// removes the named temporary files that exist when one arrives.
#pragma once

#include <signal.h>

#include <string>

// Holds the end signals off while it lives (in this thread).
class TEndSignalsHeld {
 public:
  TEndSignalsHeld();
  ~TEndSignalsHeld();
  TEndSignalsHeld(const TEndSignalsHeld&) = delete;
  TEndSignalsHeld& operator=(const TEndSignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

// Installs the handler, once: it removes the temporary files remembered
// below, then ends the program as the signal would. A signal the program
// was told to ignore (nohup) stays ignored.
void InstallEndSignalHandlers();

// Remembers the name of a temporary file for the handler. Call with the end
// signals held off. Returns the slot, or -1 when no slot is free or the
// name is too long to keep.
int RememberTemporary(const std::string& path);

// Forgets the file of the slot (none when -1), and sets the slot to -1.
// Call with the end signals held off.
void ForgetTemporary(int& slot);
