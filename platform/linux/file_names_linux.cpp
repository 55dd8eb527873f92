// File names on Linux: whether a file is there, absolute paths, the running
// executable (/proc/self/exe), and names shown escaped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/file_names.h"
#include "platform/posix/paths.h"
#include "platform/posix/utf8.h"

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool RegularFileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Not readable: whether it is a file decides, so that reading it fails
    // with a report as it would for any unreadable file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

std::string EscapeControlBytes(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char value) {
    out += "\\x";
    out += kHex[value >> 4];
    out += kHex[value & 15];
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A valid UTF-8 sequence stays whole, except the C1 controls U+0080 to
    // U+009F (C2 80 to C2 9F); any other byte of 0x80 and above stands for
    // itself, and the raw C1 bytes 0x80 to 0x9F are escaped.
    const size_t length = Utf8SequenceLength(bytes, i, n);
    if (length == 0) {
      if (c <= 0x9F) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    } else if (c == 0xC2 && bytes[i + 1] <= 0x9F) {
      escape(c);
      escape(bytes[i + 1]);
      i += 2;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string FileNameForDisplay(const std::string& path) { return EscapeControlBytes(path); }

std::string ExpandFileName(const std::string& path) { return AbsolutePath(path); }

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}
