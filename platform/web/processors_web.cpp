// The processors of the web page's module: what its runtime reports.
#include <thread>

#include "platform/processors.h"

int ProcessorsToRunOn() {
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? static_cast<int>(all) : 1;
}
