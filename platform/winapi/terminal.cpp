// The controlling terminal, where the Linux side asks its questions and
// shows its message boxes (MessageBoxA); without one, in a graphical
// session, the desktop's dialog program shows them in windows.
#include "platform/winapi/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/winapi/desktop_dialog.h"
#include "platform/winapi/fd_io.h"
#include "platform/winapi/winapi_linux.h"

namespace {

class Terminal {
 public:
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
      ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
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
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool HasTerminal() { return Terminal().Present(); }

int AskYesNoOnTerminal(const std::string& caption, const std::string& text) {
  Terminal tty;
  if (!tty.Present()) return IDNO;
  tty.Write("\n" + caption + "\n" + ForTerminal(text) + "\n");
  std::string line;
  while (true) {
    tty.Write("[YES/no] ");
    if (!tty.ReadLine(line)) {
      tty.Write("\n");
      return 0;
    }
    if (!line.empty() && line[0] == '\x1b') return IDNO;
    std::string answer = Lower(line);
    if (answer.empty() || answer == "y" || answer == "yes") return IDYES;
    if (answer == "n" || answer == "no") return IDNO;
  }
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  std::string body = text ? text : "";
  std::string title = caption ? caption : "Error";
  const bool window = !HasTerminal() && !DialogProgram().empty();
  const UINT icon = type & 0xF0;
  const TDialogIcon window_icon = icon == MB_ICONSTOP          ? TDialogIcon::kError
                                  : icon == MB_ICONEXCLAMATION ? TDialogIcon::kWarning
                                  : icon == 0                  ? TDialogIcon::kNone
                                                               : TDialogIcon::kInformation;
  if ((type & 0xF) == MB_YESNO) {
    // A Yes/No box has no close box: end of input answers No, and so does
    // a window closed without an answer.
    int answer = window ? AskYesNoInWindow(title, body, window_icon) : -1;
    if (answer < 0) answer = AskYesNoOnTerminal(title, body);
    return answer == IDYES ? IDYES : IDNO;
  }
  if (window && ShowInWindow(title, body, window_icon)) return IDOK;
  Terminal tty;
  std::string shown = "\n" + title + "\n" + ForTerminal(body) + "\n";
  if (tty.Present()) {
    tty.Write(shown);
  } else {
    ssize_t ignored = ::write(STDERR_FILENO, shown.data(), shown.size());
    (void)ignored;
  }
  return IDOK;
}
