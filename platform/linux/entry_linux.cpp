// The entry of a program on Linux.
#include <csignal>

#include "platform/entry.h"
#include "platform/forms.h"

int main(int argc, char** argv) {
  // A write beyond the file-size limit must fail as a write, not end the
  // program by a signal that would skip the clean-up of a partial file.
  std::signal(SIGXFSZ, SIG_IGN);
  SetParams(std::vector<std::string>(argv, argv + argc));
  return RunProgram();
}
