// Starting a helper program (the dialog program, xdg-open, the desktop's
// database tools): with its standard streams on /dev/null and no other
// descriptor of ours, whatever this program inherited or has open in
// other threads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct THelperOptions {
  // The helper's environment, "NAME=value" each; nullptr: ours.
  const std::vector<std::string>* environment = nullptr;
  // The folder it starts in; empty: ours.
  std::string folder;
  // In a session of its own, so that it outlives us (a viewer).
  bool own_session = false;
};

// Starts command[0] (a path, or a name looked up on PATH) with the rest as
// its arguments. Its pid, or -1 with errno set when it could not be started
// (no such program, a folder that cannot be entered, ...).
pid_t StartHelper(const std::vector<std::string>& command, const THelperOptions& options = {});

// Waits for a started helper: its exit code, or -1 when a signal ended it or
// it could not be waited for.
int WaitForHelper(pid_t pid);

// Starts a helper and waits for it: its exit code, or -1 when it could not
// be started or did not end by itself.
int RunHelper(const std::vector<std::string>& command, const THelperOptions& options = {});
