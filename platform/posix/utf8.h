// UTF-8 as the Linux side shows text: the length of a valid sequence, for
// the escaping of names on the terminal and of texts in a dialog window.
#pragma once

#include <cstddef>
#include <string>

// The length (1 to 4) of the valid UTF-8 sequence that starts at bytes[at]
// (of `size` bytes in all), or 0 when none does: a stray continuation byte,
// a sequence cut short, an overlong form, a surrogate, or a code point
// beyond U+10FFFF. Control characters count as valid here.
size_t Utf8SequenceLength(const unsigned char* bytes, size_t at, size_t size);

// The text with its control bytes (below 0x20, 0x7F and the C1 controls,
// raw or encoded in UTF-8) shown as \xHH, so that it cannot drive a
// terminal; valid UTF-8 stays as it is, and so do other bytes.
std::string EscapeControlBytes(const std::string& text);
