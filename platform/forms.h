// The application object, the program's arguments and its entry.
//
// A program defines ProgramMain(); the platform's entry (linked from the
// kvd_entry library) stores the arguments, runs it, and turns a failure
// into the failure report and exit code 1.
#pragma once

#include <string>
#include <vector>

class TApplication {
 public:
  void Initialize() {}
  // There is no main window, so the message loop has nothing to wait for.
  void Run() {}
};

extern TApplication* Application;

// The program's body, defined by each program.
void ProgramMain();

// Arguments after the program itself: ParamStr(1) is the first; one asked
// for beyond the last is empty.
int ParamCount();
std::string ParamStr(int index);
void SetParams(std::vector<std::string> args);

// Splits a Windows command line: characters up to 32 separate arguments,
// double quotes begin and end quoted stretches and are dropped, pairs of
// double quotes at the start of an argument are skipped, and there is no
// escape character. The first item is the program itself.
std::vector<std::string> SplitCommandLine(const std::string& command_line);
