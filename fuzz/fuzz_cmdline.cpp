// Windows command lines, as both programs split theirs.
//
// Any bytes split without fault. The items can be written back as a command
// line that splits into the same items: each item in double quotes. That
// holds for every item but an empty one, since a pair of quotes at the start
// of an argument vanishes; an empty item can only arise from a lone quote at
// the very end of the line (a quote followed by anything else begins an item
// with that character in it), so it is the last item and is written back as
// a lone quote.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/forms.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "%s; command line of %zu bytes\n", what, line.size());
  std::abort();
}

std::string Join(const std::vector<std::string>& items) {
  std::string line;
  for (const std::string& item : items) {
    if (!line.empty()) line += ' ';
    line += item.empty() ? "\"" : "\"" + item + "\"";
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> items = SplitCommandLine(line);

  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].find('"') != std::string::npos) Fail("an item kept a quote", line);
    if (items[i].empty() && i + 1 != items.size()) Fail("an empty item before the last", line);
  }
  const std::string joined = Join(items);
  if (SplitCommandLine(joined) != items) Fail("the quoted items split differently", line);
  return 0;
}
