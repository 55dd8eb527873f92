// The program object and the command line's arguments (ParamStr,
// ParamCount) and the splitting of a Windows command line into them.
#include "platform/forms.h"

#include "platform/sysutils.h"

namespace {
TApplication application;
std::vector<std::string> params;
}  // namespace

TApplication* Application = &application;

void SetParams(std::vector<std::string> args) { params = std::move(args); }

// The program itself is item 0 and does not count; an empty list, as before SetParams, gives 0
// rather than -1.
int ParamCount() { return params.empty() ? 0 : static_cast<int>(params.size()) - 1; }

std::string ParamStr(int index) {
  if (index < 0 || static_cast<size_t>(index) >= params.size()) return "";
  return params[static_cast<size_t>(index)];
}

std::vector<std::string> SplitCommandLine(const std::string& command_line) {
  std::vector<std::string> items;
  size_t i = 0;
  const size_t n = command_line.size();
  auto is_blank = [&](size_t k) { return static_cast<unsigned char>(command_line[k]) <= 32; };
  while (true) {
    // Blanks, and pairs of quotes at the start of an argument, vanish.
    while (i < n) {
      if (is_blank(i)) {
        ++i;
      } else if (i + 1 < n && command_line[i] == '"' && command_line[i + 1] == '"') {
        i += 2;
      } else {
        break;
      }
    }
    if (i >= n) break;
    std::string item;
    bool quoted = false;
    // An argument ends at a blank outside quotes, or at the end of the text when a quote stays
    // open: p "a b"c "" gives the two items p and a bc.
    while (i < n && (quoted || !is_blank(i))) {
      if (command_line[i] == '"') {
        quoted = !quoted;
      } else {
        item += command_line[i];
      }
      ++i;
    }
    items.push_back(std::move(item));
  }
  return items;
}
