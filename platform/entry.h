// The program entry shared by both platforms (entry.cpp): the halves
// entry_linux.cpp and entry_win32.cpp set up the arguments and call it.
#pragma once

// Runs ProgramMain with the failure report around it; the exit code.
int RunProgram();
