// The hive text: REGEDIT4 written and parsed, its bounds, and damaged text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/winapi/hive.h"
#include "test_support.h"

namespace {

using hive::Key;
using namespace std::string_literals;

// Given to both WriteHive and ParseHive. It heads the section names when writing, and a text whose
// sections name another hive is refused when reading.
constexpr std::string_view kRoot = "HKEY_CURRENT_USER";

// Lays the number out as REG_DWORD data, low byte first: byte i is n shifted right by 8 * i.
// Dword(0xA1B2C3D4) gives D4 C3 B2 A1, whatever the byte order of the machine running the test.
std::string Dword(uint32_t n) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return data;
}

// Equal trees: the same keys (names in the same case), the same values in
// the same order.
void ExpectSameTree(const Key& a, const Key& b, const std::string& where = "") {
  // Must be an ASSERT, because the loop below indexes both lists by a's size. It leaves this call
  // alone: a caller higher up the recursion goes on with its next subkey.
  ASSERT_EQ(a.values().size(), b.values().size()) << where;
  for (size_t i = 0; i < a.values().size(); ++i) {
    EXPECT_EQ(a.values()[i].name, b.values()[i].name) << where;
    EXPECT_EQ(a.values()[i].type, b.values()[i].type) << where << " " << a.values()[i].name;
    EXPECT_EQ(a.values()[i].data, b.values()[i].data) << where << " " << a.values()[i].name;
  }
  // The iterator into b is advanced without a check against its end, so the loop is sound only
  // once the sizes agree.
  ASSERT_EQ(a.subkeys().size(), b.subkeys().size()) << where;
  auto it = b.subkeys().begin();
  for (const auto& [name, sub] : a.subkeys()) {
    // Compared exactly, since looking the key up by name would ignore case and hide a changed
    // spelling.
    EXPECT_EQ(name, it->first) << where;
    ExpectSameTree(*sub, *it->second, where + "\\" + name);
    ++it;
  }
}

// The tree's text parses back to the same tree, which is written again as
// the same text.
void ExpectRoundTrip(const Key& root) {
  // Comparing the trees shows data lost on the way; comparing the texts shows that writing depends
  // on nothing but the tree. The ASSERT returns from this helper and not from the test, so a
  // caller that loops has to look at HasFailure itself.
  const std::string text = hive::WriteHive(root, kRoot);
  Key back;
  ASSERT_TRUE(hive::ParseHive(text, kRoot, back)) << text;
  ExpectSameTree(root, back);
  EXPECT_EQ(hive::WriteHive(back, kRoot), text);
}

// Values come out in the order they were set, but keys come out sorted: Empty is added after
// Example and written before it. Software holds no values and still gets a section.
TEST(HiveText, WritesWhatRegeditImports) {
  Key root;
  // The s suffix keeps the NUL inside the literal as part of the data. A registry string is stored
  // with its terminator, which the quoted form leaves out and the hex form spells as 00.
  root.AddSubkey(".kvd").SetValue("", REG_SZ, "T.kvd.file\0"s);
  Key& example = root.AddSubkey("Software").AddSubkey("Example");
  example.SetValue("Name", REG_SZ, "a \\ b \" c\0"s);
  example.SetValue("Flag", REG_DWORD, Dword(1));
  example.SetValue("Path", REG_EXPAND_SZ, "%T%\0"s);
  example.SetValue("List", REG_MULTI_SZ, "a\0b\0\0"s);
  example.SetValue("Raw", REG_BINARY, "\x01\xff"s);
  example.SetValue("Lines", REG_SZ, "a\r\n\0"s);      // no quoted form
  example.SetValue("Short", REG_DWORD, "\x01\x02"s);  // not a dword's size
  // A type without a form of its own is written as hex with the type number in hex digits. With no
  // data, nothing follows the colon.
  example.SetValue("Own type", 0x1234, ""s);
  root.AddSubkey("Software").AddSubkey("Empty");

  EXPECT_EQ(hive::WriteHive(root, kRoot),
            "REGEDIT4\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\.kvd]\r\n"
            "@=\"T.kvd.file\"\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Software]\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Software\\Empty]\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Software\\Example]\r\n"
            "\"Name\"=\"a \\\\ b \\\" c\"\r\n"
            "\"Flag\"=dword:00000001\r\n"
            "\"Path\"=hex(2):25,54,25,00\r\n"
            "\"List\"=hex(7):61,00,62,00,00\r\n"
            "\"Raw\"=hex:01,ff\r\n"
            "\"Lines\"=hex(1):61,0d,0a,00\r\n"
            "\"Short\"=hex(4):01,02\r\n"
            "\"Own type\"=hex(1234):\r\n"
            "\r\n");
}

// The root's section appears only when the root has values; an empty tree is the header and a
// blank line.
TEST(HiveText, RootValuesGetASectionOfTheirOwn) {
  Key root;
  EXPECT_EQ(hive::WriteHive(root, kRoot), "REGEDIT4\r\n\r\n");
  // Four different bytes, so a wrong byte order would show: the data is D4 C3 B2 A1 and the text
  // has to read a1b2c3d4.
  root.SetValue("At root", REG_DWORD, Dword(0xA1B2C3D4));
  EXPECT_EQ(hive::WriteHive(root, kRoot), "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER]\r\n\"At root\"=dword:a1b2c3d4\r\n\r\n");
}

TEST(HiveText, LongHexDataIsWrappedAsRegeditWrapsIt) {
  Key root;
  std::string data;
  // 200 bytes at two digits and a comma each come to about 600 characters, far more than one line
  // of 80 can hold.
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i);
  root.AddSubkey("K").SetValue("Data", REG_BINARY, data);
  std::string text = hive::WriteHive(root, kRoot);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    // Cuts the text at its CRLFs. The walk counts on the text ending with one, as WriteHive's
    // output does.
    size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  // Header, blank, section, then the value over several lines, then blank.
  ASSERT_GT(lines.size(), 6u);
  EXPECT_EQ(lines[3].rfind("\"Data\"=hex:00,01,", 0), 0u);
  // The bound leaves out the closing blank line, so the last value line is the one with i + 2 ==
  // lines.size(). Lines before it must end in a comma and a backslash, and those after the first
  // must start with two blanks.
  for (size_t i = 3; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 80u) << lines[i];
    bool last = i + 2 == lines.size();
    if (!last) {
      EXPECT_EQ(lines[i].substr(lines[i].size() - 2), ",\\") << lines[i];
    }
    if (i > 3) {
      EXPECT_EQ(lines[i].substr(0, 2), "  ") << lines[i];
    }
  }
  // The wrapped form must also be readable: the parser has to join the lines and drop the
  // indentation to get the 200 bytes back.
  Key back;
  ASSERT_TRUE(hive::ParseHive(text, kRoot, back));
  ExpectSameTree(root, back);
}

TEST(HiveText, ReadsRegeditTextInItsVariousForms) {
  // Line feeds alone, comments, blanks around tokens, capital hex digits,
  // the hive's name in another case, a section given twice, keys whose
  // parents have no section, continued hex lines.
  const std::string text =
      "REGEDIT4\n"
      "\n"
      "; a comment\n"
      "[hkey_current_user\\Software\\A]\n"
      "\"One\" = \"1\"\n"
      "  \"Two\"=dword:0000000A\n"
      "\n"
      "[HKEY_CURRENT_USER]\n"
      "\"Top\"=\"t\"\n"
      "[HKEY_CURRENT_USER\\Software\\A]\r\n"
      "\"One\"=\"again\"\r\n"
      "\"Bin\"=hex: 01 , 0A,\\\n"
      "\t  FF\n"
      "\"Sz\"=hex(1):41,00\n"
      "@=\"default\"\n"
      "[HKEY_CURRENT_USER\\Deep\\Er\\Key]\n";
  Key root;
  ASSERT_TRUE(hive::ParseHive(text, kRoot, root));

  ASSERT_NE(root.FindValue("Top"), nullptr);
  // Looked up in lower case although the text spells the names Software and A, so the lookup has
  // to ignore case.
  const Key* a = root.FindSubkey("software")->FindSubkey("a");
  ASSERT_NE(a, nullptr);
  // Six value lines are given for this key over its two sections, but "One" comes twice, which
  // leaves five.
  ASSERT_EQ(a->values().size(), 5u);
  EXPECT_EQ(a->values()[0].name, "One");
  EXPECT_EQ(a->values()[0].data, "again\0"s);  // the later one wins, in the first one's place
  EXPECT_EQ(a->values()[1].type, REG_DWORD);
  EXPECT_EQ(a->values()[1].data, Dword(10));
  EXPECT_EQ(a->values()[2].type, REG_BINARY);
  // The list runs over two lines, with blanks around the bytes and a tab before the last one; none
  // of these reach the data.
  EXPECT_EQ(a->values()[2].data, "\x01\x0a\xff"s);
  EXPECT_EQ(a->values()[3].type, REG_SZ);
  // Here the NUL comes from the listed byte 00. For a quoted string such as "again" the parser
  // adds it.
  EXPECT_EQ(a->values()[3].data, "A\0"s);
  // The @ form stands for the value with the empty name.
  EXPECT_EQ(a->values()[4].name, "");
  EXPECT_EQ(a->values()[4].data, "default\0"s);
  // Deep and Er have no section of their own; the parser makes them on the way to Key.
  const Key* deep = root.FindSubkey("Deep");
  ASSERT_NE(deep, nullptr);
  ASSERT_NE(deep->FindSubkey("Er"), nullptr);
  EXPECT_NE(deep->FindSubkey("Er")->FindSubkey("Key"), nullptr);
}

TEST(HiveText, ValuesOfEveryTypeRoundTrip) {
  // Many of these have data that does not fit their type, such as a string without a terminator or
  // a dword of one byte. The registry keeps a type beside arbitrary bytes, so both have to survive
  // as they are.
  const test::RegistryValue cases[] = {
      {"", REG_SZ, "default\0"s},
      {"sz", REG_SZ, "plain text\0"s},
      {"sz escapes", REG_SZ, "C:\\dir\\\"quoted\"\\\0"s},
      {"sz high bytes", REG_SZ, "caf\xe9 \xff\0"s},
      {"sz empty", REG_SZ, "\0"s},
      {"sz no data", REG_SZ, ""s},
      {"sz unterminated", REG_SZ, "abc"s},
      {"sz inner nul", REG_SZ, "a\0b\0"s},
      {"sz line breaks", REG_SZ, "one\r\ntwo\n\0"s},
      {"sz tab", REG_SZ, "a\tb\0"s},
      {"expand", REG_EXPAND_SZ, "%SystemRoot%\\x\0"s},
      {"dword", REG_DWORD, Dword(0xFFFFFFFF)},
      {"dword zero", REG_DWORD, Dword(0)},
      {"dword short", REG_DWORD, "\x07"s},
      {"multi", REG_MULTI_SZ, "one\0two\0\0"s},
      {"multi empty entries", REG_MULTI_SZ, "\\??\\/x\0\0\0"s},
      {"binary", REG_BINARY, test::EveryByte()},
      {"binary empty", REG_BINARY, ""s},
      {"none", REG_NONE, "\x01"s},
      {"odd type", 0xFFFFFFFF, "xyz"s},
      {"name \"with\" \\ and ] [", REG_SZ, "v\0"s},
      {"@", REG_SZ, "not the default\0"s},
      {"caf\xe9", REG_DWORD, Dword(7)},
  };
  Key root;
  // The brackets and the quote belong to the name, so a parser that ended the section at the first
  // ] would lose part of it.
  Key& key = root.AddSubkey("Key ] with [ odd \" chars");
  // The cases share one key, so their names must differ by more than case; otherwise a later case
  // would replace an earlier one and that one would go untested.
  for (const auto& c : cases) key.SetValue(c.name, c.type, c.data);
  ExpectRoundTrip(root);
}

// Random trees of random values: what is written parses back to the same
// tree and the same text.
TEST(HiveText, RandomTreesRoundTrip) {
  // A fixed seed: the standard defines the output of mt19937 exactly, so a failing tree comes back
  // on the next run.
  std::mt19937 random(20261215);
  // Gives 0 to n - 1, so n must be at least 1.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto random_name = [&](bool key) {
    std::string name;
    // From 1 to 12 characters. Zero is left out because the parser refuses an empty key name.
    int length = 1 + pick(12);
    for (int i = 0; i < length; ++i) {
      // Covers 32 to 255, which leaves out the control characters the parser refuses in names. 127
      // is replaced as well, and so is a backslash in a key name, where it would separate two
      // keys.
      char c = static_cast<char>(32 + pick(224));
      if (c == 127 || (key && c == '\\')) c = 'x';
      name += c;
    }
    return name;
  };
  for (int round = 0; round < 50; ++round) {
    Key root;
    // A parent is picked from the keys made so far, so the tree grows both wide and deep. The
    // pointers are kept while siblings are added, which needs AddSubkey to leave existing keys
    // where they are. A repeated name merely lists the same key twice.
    std::vector<Key*> keys = {&root};
    for (int i = 0; i < 30; ++i) {
      Key* parent = keys[static_cast<size_t>(pick(static_cast<int>(keys.size())))];
      keys.push_back(&parent->AddSubkey(random_name(true)));
    }
    for (int i = 0; i < 60; ++i) {
      Key* key = keys[static_cast<size_t>(pick(static_cast<int>(keys.size())))];
      std::string data;
      int length = pick(120);
      for (int j = 0; j < length; ++j) data += static_cast<char>(pick(256));
      const DWORD types[] = {REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_MULTI_SZ, REG_BINARY, REG_NONE, 0x20};
      DWORD type = types[pick(7)];
      // Half of the strings become printable text with a terminator, which can take the quoted
      // form. Purely random bytes would rarely do so.
      if (type == REG_SZ && pick(2)) data = random_name(false) + '\0';
      // Half of the dwords are cut or padded with zeros to four bytes, so both the dword: form and
      // the hex(4) form are met.
      if (type == REG_DWORD && pick(2)) data.resize(4);
      // About one value in eight goes to the key's default value. A name used again replaces the
      // earlier value, so a key may end up with fewer values than were set.
      key->SetValue(pick(8) == 0 ? "" : random_name(false), type, data);
    }
    ExpectRoundTrip(root);
    // Stops at the first bad tree, as the checks in ExpectRoundTrip do not end this test by
    // themselves.
    if (HasFailure()) return;
  }
}

TEST(HiveText, NamesIgnoreCaseAndKeepTheirFirstCase) {
  Key root;
  Key& first = root.AddSubkey("Software");
  // The addresses are compared: adding the name in another case must give back the same key, not
  // an equal one.
  EXPECT_EQ(&root.AddSubkey("SOFTWARE"), &first);
  EXPECT_EQ(root.FindSubkey("software"), &first);
  ASSERT_EQ(root.subkeys().size(), 1u);
  EXPECT_EQ(root.subkeys().begin()->first, "Software");

  first.SetValue("Name", REG_SZ, "1\0"s);
  first.SetValue("Other", REG_SZ, "2\0"s);
  // Replaces the type and data of the first value but keeps its place and its spelling "Name".
  first.SetValue("NAME", REG_DWORD, Dword(3));
  ASSERT_EQ(first.values().size(), 2u);
  EXPECT_EQ(first.values()[0].name, "Name");
  EXPECT_EQ(first.values()[0].type, REG_DWORD);

  // Removing a value keeps the others findable.
  first.SetValue("Third", REG_SZ, "3\0"s);
  // "Name" was the first of three, so the other two move up a place, and lookups by name have to
  // follow them.
  EXPECT_TRUE(first.RemoveValue("name"));
  EXPECT_FALSE(first.RemoveValue("name"));
  ASSERT_NE(first.FindValue("third"), nullptr);
  EXPECT_EQ(first.FindValue("third")->data, "3\0"s);
  EXPECT_EQ(first.FindValue("OTHER")->data, "2\0"s);
  EXPECT_TRUE(root.RemoveSubkey("SoftWare"));
  EXPECT_TRUE(root.subkeys().empty());
}

// A section line for a key depth levels below the root, the root not counted: Section(2) is
// [HKEY_CURRENT_USER\k\k].
std::string Section(size_t depth) {
  std::string section = "[HKEY_CURRENT_USER";
  for (size_t i = 0; i < depth; ++i) section += "\\k";
  return section + "]\r\n";
}

// The data of a hex value of n zero bytes on one line: HexBytes(3) is 00,00,00, and n bytes take
// 3n - 1 characters.
std::string HexBytes(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += i ? ",00" : "00";
  return text;
}

TEST(HiveText, RefusesDamagedOrForeignText) {
  // Valid by itself, as the cases of the next test show, so a case that appends a line to it is
  // refused on account of that line.
  const std::string head = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n";
  // The size cases sit just past their limits. The string has kMaxValueSize characters, and its
  // terminating NUL makes the data one byte too large; the comment line is one longer than
  // kMaxLineLength because of its semicolon.
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"no header", "[HKEY_CURRENT_USER\\K]\r\n"},
      {"other header", "REGEDIT5\r\n"},
      {"unicode export header", "Windows Registry Editor Version 5.00\r\n"},
      {"value before any key", "REGEDIT4\r\n\"a\"=\"b\"\r\n"},
      {"another hive", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\K]\r\n"},
      {"hive name run on", "REGEDIT4\r\n[HKEY_CURRENT_USERS\\K]\r\n"},
      {"section not closed", "REGEDIT4\r\n[HKEY_CURRENT_USER\\K\r\n"},
      {"empty key name", "REGEDIT4\r\n[HKEY_CURRENT_USER\\a\\\\b]\r\n"},
      {"trailing separator", "REGEDIT4\r\n[HKEY_CURRENT_USER\\a\\]\r\n"},
      {"control character in key name", "REGEDIT4\r\n[HKEY_CURRENT_USER\\a\x01]\r\n"},
      {"key name too long", "REGEDIT4\r\n[HKEY_CURRENT_USER\\" + std::string(256, 'k') + "]\r\n"},
      {"too deep", "REGEDIT4\r\n" + Section(hive::kMaxDepth + 1)},
      {"deleting a key", "REGEDIT4\r\n[-HKEY_CURRENT_USER\\K]\r\n"},
      {"deleting a value", head + "\"a\"=-\r\n"},
      {"string not closed", head + "\"a\"=\"b\r\n"},
      {"name not closed", head + "\"a=\"b\"\r\n"},
      {"unknown escape", head + "\"a\"=\"b\\n\"\r\n"},
      {"text after string", head + "\"a\"=\"b\" c\r\n"},
      {"no equals sign", head + "\"a\" \"b\"\r\n"},
      {"bare name", head + "a=\"b\"\r\n"},
      {"unknown data", head + "\"a\"=text\r\n"},
      {"dword without digits", head + "\"a\"=dword:\r\n"},
      {"dword of nine digits", head + "\"a\"=dword:000000001\r\n"},
      {"dword not hex", head + "\"a\"=dword:0000000g\r\n"},
      {"hex byte not hex", head + "\"a\"=hex:0g\r\n"},
      {"hex byte of three digits", head + "\"a\"=hex:001\r\n"},
      {"hex list with a hole", head + "\"a\"=hex:01,,02\r\n"},
      {"hex type not closed", head + "\"a\"=hex(2:01\r\n"},
      {"hex type not hex", head + "\"a\"=hex(z):01\r\n"},
      {"hex type too big", head + "\"a\"=hex(100000000):01\r\n"},
      {"hex without colon", head + "\"a\"=hex 01\r\n"},
      {"continued past the end", head + "\"a\"=hex:01,\\\r\n"},
      {"control character in value name", head + "\"a\x02\"=\"b\"\r\n"},
      {"value name too long", head + "\"" + std::string(hive::kMaxValueNameLength + 1, 'n') + "\"=\"b\"\r\n"},
      {"value too large", head + "\"a\"=hex:" + HexBytes(hive::kMaxValueSize + 1) + "\r\n"},
      {"string too large", head + "\"a\"=\"" + std::string(hive::kMaxValueSize, 's') + "\"\r\n"},
      {"line too long", head + ";" + std::string(hive::kMaxLineLength, 'c') + "\r\n"},
      {"continued line too long", head + "\"a\"=hex:" +
                                      [] {
                                        // 4000 lines of 306 characters, CRLF included, make
                                        // 1,224,000 characters for just 4001 bytes of data. The
                                        // individual lines are short, so it is the joined line
                                        // that has to be measured.
                                        std::string lines;
                                        // Blanks inside the list count; trimmed ends do not.
                                        for (int i = 0; i < 4000; ++i)
                                          lines += "00" + std::string(300, ' ') + ",\\\r\n";
                                        return lines;
                                      }() +
                                      "00\r\n"},
      {"file too large", "REGEDIT4\r\n" + std::string(hive::kMaxFileSize, '\n')},
  };
  for (const auto& c : cases) {
    Key root;
    // Only the refusal is checked; what a refused text leaves in root is not settled here.
    EXPECT_FALSE(hive::ParseHive(c.text, kRoot, root)) << c.why;
  }
}

TEST(HiveText, TakesTextUpToItsBounds) {
  const std::string head = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n";
  // The counterparts of the size cases above, exactly at the limits. The string leaves one byte
  // for its NUL, and the header line takes 10 bytes of the largest file. A limit that is moved or
  // compared differently fails one of the two tests.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"deepest key", "REGEDIT4\r\n" + Section(hive::kMaxDepth)},
      {"longest key name", "REGEDIT4\r\n[HKEY_CURRENT_USER\\" + std::string(255, 'k') + "]\r\n"},
      {"longest value name", head + "\"" + std::string(hive::kMaxValueNameLength, 'n') + "\"=\"b\"\r\n"},
      {"largest value", head + "\"a\"=hex:" + HexBytes(hive::kMaxValueSize) + "\r\n"},
      {"largest string", head + "\"a\"=\"" + std::string(hive::kMaxValueSize - 1, 's') + "\"\r\n"},
      {"largest file", "REGEDIT4\r\n" + std::string(hive::kMaxFileSize - 10, '\n')},
  };
  for (const auto& c : cases) {
    Key root;
    EXPECT_TRUE(hive::ParseHive(c.text, kRoot, root)) << c.what;
  }
}

}  // namespace
