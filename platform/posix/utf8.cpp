// The length of a valid UTF-8 sequence (see utf8.h).
#include "platform/posix/utf8.h"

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
