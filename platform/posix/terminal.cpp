// The controlling terminal, where the Linux side asks its questions and
// shows its messages.
#include "platform/posix/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/posix/fd_io.h"

namespace {

// Holds one descriptor for /dev/tty from construction to destruction, so each function below that
// makes one opens the terminal afresh and leaves nothing open on any return path.
class Terminal {
 public:
  // Without a controlling terminal the open fails and fd_ stays negative, which Present() reports.
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  Terminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Present() const { return fd_ >= 0; }

  void Write(const std::string& text) { WriteFully(fd_, text.data(), text.size()); }
  // One line without its line feed; false at end of input.
  bool ReadLine(std::string& line) {
    line.clear();
    char c;
    while (true) {
      // One byte at a time: nothing past the line break is taken, so input typed ahead is still
      // there for the next reader.
      ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      // Characters read before the end of input or an error still count as a line; false comes
      // only when there were none.
      if (n <= 0) return !line.empty();
      if (c == '\n' || c == '\r') return true;
      line += c;
    }
  }

 private:
  int fd_;
};

// A carriage return alone is a line break in a dialog's text.
std::string ForTerminal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the line feed of a pair, so "a\r\nb" and "a\rb" both become "a\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes from 0x80 up are where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool HasTerminal() { return Terminal().Present(); }

TAnswer AskYesNoOnTerminal(const std::string& caption, const std::string& text) {
  Terminal tty;
  if (!tty.Present()) return TAnswer::kNo;
  tty.Write("\n" + caption + "\n" + ForTerminal(text) + "\n");
  std::string line;
  while (true) {
    tty.Write("[YES/no] ");
    if (!tty.ReadLine(line)) {
      tty.Write("\n");
      return TAnswer::kNone;
    }
    // A line that begins with the Escape character counts as No, whatever follows it.
    if (!line.empty() && line[0] == '\x1b') return TAnswer::kNo;
    std::string answer = Lower(line);
    // Enter alone is Yes, the choice in capitals in the prompt; an unknown answer asks again.
    if (answer.empty() || answer == "y" || answer == "yes") return TAnswer::kYes;
    if (answer == "n" || answer == "no") return TAnswer::kNo;
  }
}

void ShowOnTerminal(const std::string& caption, const std::string& text) {
  Terminal tty;
  std::string shown = "\n" + caption + "\n" + ForTerminal(text) + "\n";
  if (tty.Present()) {
    tty.Write(shown);
  } else {
    WriteFully(STDERR_FILENO, shown.data(), shown.size());
  }
}
