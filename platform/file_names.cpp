// File names: composing and taking apart paths, and the escaping of names
// shown on a terminal.
#include "platform/file_names.h"

#include <cstddef>

namespace {

bool IsNameDelimiter(char c) {
#ifdef _WIN32
  // A path typed with forward slashes still has its folders split there, so
  // that a new extension never lands in another folder.
  return c == '\\' || c == '/' || c == ':';
#else
  return c == '/';
#endif
}

}  // namespace

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '.') return path.substr(0, i) + ext;
    if (IsNameDelimiter(path[i])) break;
  }
  return path + ext;
}

std::string ExtractFileName(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (IsNameDelimiter(path[i])) return path.substr(i + 1);
  }
  return path;
}

std::string ExtractFileDir(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !IsNameDelimiter(path[i - 1])) --i;
  if (i == 0) return "";
  // i is just past the last delimiter. Keep it when the folder is a root:
  // "/" on Linux, "C:\" or "C:" on Windows.
  std::string dir = path.substr(0, i);
  if (dir.size() == 1 && dir[0] == kPathDelim) return dir;
#ifdef _WIN32
  if (dir.back() == ':') return dir;
  if (dir.size() == 3 && dir[1] == ':') return dir;
#endif
  dir.pop_back();
  return dir;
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
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = bytes[i];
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
    size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool valid = length > 0 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    if (valid && length == 3) {
      unsigned char d = bytes[i + 1];
      valid = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);  // overlong, surrogates
    }
    if (valid && length == 4) {
      unsigned char d = bytes[i + 1];
      valid = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);  // overlong, beyond U+10FFFF
    }
    if (!valid) {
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
