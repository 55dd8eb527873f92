// A bare X server of a test's own (Xvfb), on a display it picks, for the
// tests of programs' windows.
#pragma once

#include <sys/types.h>

#include <string>

namespace test {

class XServer {
 public:
  // Starts Xvfb from PATH; display() stays empty when it cannot start.
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":<number>", or "" when there is no server.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace test
