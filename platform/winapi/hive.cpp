// The text of a registry hive file (see hive.h): parsing and writing.
#include "platform/winapi/hive.h"

#include <algorithm>
#include <cstdio>

namespace hive {

namespace {

// Turns REGEDIT4 text into a tree of keys and values, and such a tree back into text. ParseHive
// reads line by line: a section line selects the current key, creating it if needed, and the value
// lines after it go into that key. While parsing, a running tally holds the size the tree would
// have when written, and the parse fails once that passes kMaxFileSize. WriteHive walks the tree
// depth first. A failed parse leaves in the root whatever was added before the bad line.
constexpr std::string_view kHeader = "REGEDIT4\r\n\r\n";

// Folds ASCII letters only, whatever the locale; all other bytes compare exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsControl(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
  // as control characters.
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Also strips carriage returns, so lines ending in CR LF and in LF alone parse alike.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 1 to max_digits hex digits, the whole of s.
bool ParseHexNumber(std::string_view s, size_t max_digits, DWORD& out) {
  // Refusing an empty item is what makes "01,,02" and a trailing comma fail in ParseHexBytes.
  // Callers allow at most 8 digits, so the shifts below lose no bits of a DWORD.
  if (s.empty() || s.size() > max_digits) return false;
  DWORD value = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    value = (value << 4) | static_cast<DWORD>(d);
  }
  out = value;
  return true;
}

// A quoted string at the start of s, with \\ and \" as the only escapes.
// On success, s is left after the closing quote.
bool ParseQuoted(std::string_view& s, std::string& out) {
  if (s.empty() || s.front() != '"') return false;
  out.clear();
  size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // A backslash must be followed by another backslash or a quote; anything else, or the end of
      // the text, fails the whole string.
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
      c = s[i + 1];
      ++i;
    }
    out += c;
    ++i;
  }
  return false;
}

// Comma-separated bytes of one or two hex digits; blanks around them are
// allowed, and so is an empty list.
bool ParseHexBytes(std::string_view s, std::string& out) {
  out.clear();
  s = Trim(s);
  if (s.empty()) return true;
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = Trim(s.substr(0, comma));
    DWORD byte;
    if (!ParseHexNumber(item, 2, byte)) return false;
    // Tested before the byte is added, so the data can reach kMaxValueSize but not pass it.
    if (out.size() >= kMaxValueSize) return false;
    out += static_cast<char>(byte);
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// Splits the text into lines, dropping the line feeds.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  // The line is a view into the text, so the text must outlive it. A last line without a line feed
  // is still returned, and a line feed at the very end yields no extra empty line.
  bool Next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// What parsing has built so far, and the size of the text that WriteHive
// would make of it: a hive that parses can always be written back within
// the bounds, and its tree stays in proportion to that text.
struct ParseState {
  std::string_view root_name;
  Key* root = nullptr;
  size_t written = 0;
};

// "[" path "]" CR LF, the values, CR LF.
constexpr size_t kSectionOverhead = 6;

void WriteValue(std::string& out, const Value& value);

// Measures by really writing the value, so the tally cannot drift from what WriteValue produces.
size_t ValueLineSize(const Value& value) {
  std::string line;
  WriteValue(line, value);
  return line.size();
}

// "[<root>\a\b]": the key, created with its parents as needed.
Key* ParseSection(std::string_view line, ParseState& state) {
  const std::string_view root_name = state.root_name;
  if (line.size() < 2 || line.back() != ']') return nullptr;
  std::string_view path = line.substr(1, line.size() - 2);
  if (path.size() < root_name.size() || !SameName(path.substr(0, root_name.size()), root_name)) {
    return nullptr;
  }
  path.remove_prefix(root_name.size());
  Key* key = state.root;
  if (path.empty()) return key;
  // The root name must end at a separator: with root "R", "[Rx]" is refused although it starts
  // with "R".
  if (path.front() != '\\') return nullptr;
  path.remove_prefix(1);
  size_t depth = 0;
  size_t path_length = root_name.size();
  while (true) {
    size_t slash = path.find('\\');
    std::string_view name = path.substr(0, slash);
    // An empty name is invalid, so doubled or trailing backslashes fail here. Depth counts the
    // levels below the root.
    if (!IsValidKeyName(name) || ++depth > kMaxDepth) return nullptr;
    path_length += 1 + name.size();
    // Every key below the root gets a section of its own when written, even a parent created only
    // on the way. With root "R", "[R\a\b]" adds 3 + 6 for "R\a" and 5 + 6 for "R\a\b", 20 in all.
    // This has to come before AddSubkey, after which the key would always be found.
    if (!key->FindSubkey(name)) state.written += path_length + kSectionOverhead;
    key = &key->AddSubkey(name);
    if (slash == std::string_view::npos) return key;
    path.remove_prefix(slash + 1);
  }
}

// The data of a value line: after "=", up to the end of the logical line.
bool ParseData(std::string_view data, DWORD& type, std::string& bytes) {
  if (!data.empty() && data.front() == '"') {
    std::string text;
    if (!ParseQuoted(data, text) || !Trim(data).empty()) return false;
    // An equal size is refused too, because the NUL added below also counts towards the value.
    if (text.size() >= kMaxValueSize) return false;
    type = REG_SZ;
    bytes = std::move(text);
    bytes += '\0';
    return true;
  }
  constexpr std::string_view kDword = "dword:";
  if (data.substr(0, kDword.size()) == kDword) {
    DWORD number;
    if (!ParseHexNumber(Trim(data.substr(kDword.size())), 8, number)) return false;
    type = REG_DWORD;
    bytes.resize(4);
    // Stored lowest byte first, whatever the machine: dword:00000201 becomes 01 02 00 00.
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
    return true;
  }
  constexpr std::string_view kHex = "hex";
  if (data.substr(0, kHex.size()) != kHex) return false;
  data.remove_prefix(kHex.size());
  // Plain "hex:" means binary; a type in parentheses, itself in hex digits, replaces it, so
  // "hex(7):" gives type 7.
  type = REG_BINARY;
  if (!data.empty() && data.front() == '(') {
    size_t close = data.find(')');
    if (close == std::string_view::npos || !ParseHexNumber(data.substr(1, close - 1), 8, type)) return false;
    data.remove_prefix(close + 1);
  }
  if (data.empty() || data.front() != ':') return false;
  return ParseHexBytes(data.substr(1), bytes);
}

// One value line (continuations already joined) into the key.
bool ParseValueLine(std::string_view line, Key& key, ParseState& state) {
  std::string name;
  if (line.empty()) return false;
  // "@" leaves the name empty, which is the key's default value; a quoted empty name leads to the
  // same value.
  if (line.front() == '@') {
    line.remove_prefix(1);
  } else if (!ParseQuoted(line, name)) {
    return false;
  }
  if (!IsValidValueName(name)) return false;
  line = Trim(line);
  if (line.empty() || line.front() != '=') return false;
  line = Trim(line.substr(1));
  DWORD type;
  std::string data;
  if (!ParseData(line, type, data)) return false;
  // A repeated name replaces the earlier value, so the old line is taken off the tally first,
  // while its data is still there to measure. The root is a special case: WriteKey leaves out its
  // section while it has no values, so that section is counted only with its first value. Other
  // keys were counted in ParseSection.
  if (const Value* old = key.FindValue(name)) {
    state.written -= ValueLineSize(*old);
  } else if (&key == state.root && key.values().empty()) {
    state.written += state.root_name.size() + kSectionOverhead;  // the root's section appears
  }
  key.SetValue(name, type, std::move(data));
  state.written += ValueLineSize(*key.FindValue(name));
  return true;
}

// Starts a hex line that continues: "...,\" then "  ...".
constexpr std::string_view kContinuation = "\\\r\n  ";
constexpr size_t kHexLineWidth = 80;

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
}

// A REG_SZ value that a quoted string can hold: text ending in one NUL, with
// no other NUL and no control character. Anything else is written as hex(1).
bool IsPlainString(std::string_view data) {
  // Empty data is not plain: it lacks the final NUL, and a quoted string would read back with one.
  // It is written as an empty hex(1) list instead, which keeps it apart from an empty string.
  if (data.empty() || data.back() != '\0') return false;
  data.remove_suffix(1);
  return std::none_of(data.begin(), data.end(), [](char c) { return c == '\0' || IsControl(c); });
}

// Picks the readable form only when it reads back to the same type and bytes. A REG_DWORD that is
// not 4 bytes long therefore falls through to hex(4).
void WriteValue(std::string& out, const Value& value) {
  size_t line_start = out.size();
  if (value.name.empty()) {
    out += '@';
  } else {
    out += '"';
    AppendEscaped(out, value.name);
    out += '"';
  }
  out += '=';
  const std::string& data = value.data;
  char buf[32];
  if (value.type == REG_SZ && IsPlainString(data)) {
    out += '"';
    AppendEscaped(out, std::string_view(data).substr(0, data.size() - 1));
    out += '"';
  } else if (value.type == REG_DWORD && data.size() == 4) {
    DWORD number = 0;
    for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
    std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(number));
    out += buf;
  } else {
    if (value.type == REG_BINARY) {
      out += "hex:";
    } else {
      std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(value.type));
      out += buf;
    }
    // Includes the name and the type prefix, so a long name makes the first line break early. The
    // first byte stays on that line however long it is.
    size_t column = out.size() - line_start;
    for (size_t i = 0; i < data.size(); ++i) {
      if (i > 0) {
        out += ',';
        ++column;
        // Room for "xx," and the "\" that continues the line.
        if (column + 4 > kHexLineWidth - 1) {
          out += kContinuation;
          // The two spaces of indent already stand on the new line.
          column = 2;
        }
      }
      static constexpr char kDigits[] = "0123456789abcdef";
      auto byte = static_cast<unsigned char>(data[i]);
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
      column += 2;
    }
  }
  out += "\r\n";
}

// `path` is one buffer shared by the whole walk: each level appends its name and cuts it off
// again, so it must be unchanged on return. Keys without values are still written, or they would
// be lost on reading; only the root may be left out, since it exists anyway.
void WriteKey(std::string& out, const Key& key, std::string& path, bool is_root) {
  if (!is_root || !key.values().empty()) {
    out += '[';
    out += path;
    out += "]\r\n";
    for (const Value& value : key.values()) WriteValue(out, value);
    out += "\r\n";
  }
  for (const auto& [name, subkey] : key.subkeys()) {
    size_t length = path.size();
    path += '\\';
    path += name;
    WriteKey(out, *subkey, path, false);
    path.resize(length);
  }
}

}  // namespace

// Two names come out equivalent here exactly when SameName holds, as "Run" and "RUN" do; a change
// to one needs the same change in the other. A name sorts before any longer one it begins.
bool NameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsValidKeyName(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyNameLength) return false;
  // A backslash would split the name in two when the section line is read back, and a line break
  // would end that line.
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '\\' || IsControl(c); });
}

bool IsValidValueName(std::string_view name) {
  // Unlike a key name, this may be empty (the default value) and may hold backslashes, which are
  // escaped on writing.
  if (name.size() > kMaxValueNameLength) return false;
  return std::none_of(name.begin(), name.end(), IsControl);
}

Key* Key::FindSubkey(std::string_view name) const {
  auto it = subkeys_.find(name);
  return it == subkeys_.end() ? nullptr : it->second.get();
}

// Does not check the name; ParseSection does so beforehand. A key that already exists keeps the
// spelling it was created with.
Key& Key::AddSubkey(std::string_view name) {
  auto it = subkeys_.find(name);
  if (it == subkeys_.end()) it = subkeys_.emplace(std::string(name), std::make_unique<Key>()).first;
  return *it->second;
}

bool Key::RemoveSubkey(std::string_view name) {
  auto it = subkeys_.find(name);
  if (it == subkeys_.end()) return false;
  subkeys_.erase(it);
  return true;
}

// The pointer leads into the list of values, so don't keep it across a SetValue or RemoveValue.
const Value* Key::FindValue(std::string_view name) const {
  auto it = value_index_.find(name);
  return it == value_index_.end() ? nullptr : &values_[it->second];
}

// The index maps each name to its position in the list, and both must change together. Overwriting
// keeps the value's place and the first spelling of its name.
void Key::SetValue(std::string_view name, DWORD type, std::string data) {
  auto it = value_index_.find(name);
  if (it != value_index_.end()) {
    values_[it->second].type = type;
    values_[it->second].data = std::move(data);
    return;
  }
  // Must run before the push_back, while the size is still the position the new value will take.
  value_index_.emplace(std::string(name), values_.size());
  values_.push_back(Value{std::string(name), type, std::move(data)});
}

bool Key::RemoveValue(std::string_view name) {
  auto it = value_index_.find(name);
  if (it == value_index_.end()) return false;
  size_t removed = it->second;
  value_index_.erase(it);
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(removed));
  // Closes the gap in the index: with values at 0, 1 and 2, removing 1 moves the last to 1. The
  // order of the rest stays.
  for (auto& [other, index] : value_index_) {
    if (index > removed) --index;
  }
  return true;
}

// A line ending in "\" continues on the next one: `line` becomes the whole
// of it, held in `joined`. False for one that runs past the end or grows too
// long.
namespace {
// The caller makes sure that `line` ends in a backslash, which is dropped, as are the indents:
// "hex:01,\" and "  02" give "hex:01,02". Afterwards `line` is a view of `joined` and holds only
// until that is next changed.
bool JoinContinued(LineReader& reader, std::string_view& line, std::string& joined) {
  joined.assign(line.substr(0, line.size() - 1));
  while (true) {
    std::string_view next;
    if (!reader.Next(next)) return false;
    next = Trim(next);
    bool more = !next.empty() && next.back() == '\\';
    if (more) next.remove_suffix(1);
    if (joined.size() + next.size() > kMaxLineLength) return false;
    joined += next;
    if (!more) break;
  }
  line = joined;
  return true;
}
}  // namespace

bool ParseHive(std::string_view text, std::string_view root_name, Key& root) {
  if (text.size() > kMaxFileSize) return false;
  LineReader reader(text);
  std::string_view line;
  if (!reader.Next(line) || Trim(line) != "REGEDIT4") return false;
  ParseState state{root_name, &root, kHeader.size()};
  // Stays null until the first section, so a value line before any section fails the parse.
  Key* key = nullptr;
  std::string joined;
  while (reader.Next(line)) {
    if (line.size() > kMaxLineLength) return false;
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      key = ParseSection(line, state);
      if (!key || state.written > kMaxFileSize) return false;
      continue;
    }
    if (!key) return false;
    // The line is known not to be empty here, as back() requires.
    if (line.back() == '\\' && !JoinContinued(reader, line, joined)) return false;
    if (!ParseValueLine(line, *key, state) || state.written > kMaxFileSize) return false;
  }
  return true;
}

// Nothing is checked here: names must already satisfy IsValidKeyName and IsValidValueName for the
// text to parse again.
std::string WriteHive(const Key& root, std::string_view root_name) {
  std::string out(kHeader);
  std::string path(root_name);
  WriteKey(out, root, path, true);
  return out;
}

}  // namespace hive
