// UTF-8 as the Linux side shows text (see utf8.h): the length of a valid
// sequence, and the escaping of control bytes.
#include "platform/posix/utf8.h"

#include <string>

size_t Utf8SequenceLength(const unsigned char* bytes, size_t at, size_t size) {
  const unsigned char c = bytes[at];
  if (c < 0x80) return 1;
  const size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (length == 0 || at + length > size) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((bytes[at + k] & 0xC0) != 0x80) return 0;
  }
  const unsigned char d = bytes[at + 1];
  if (length == 3 && ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0))) return 0;  // overlong, surrogates
  if (length == 4 && ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))) return 0;  // overlong, beyond U+10FFFF
  return length;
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
