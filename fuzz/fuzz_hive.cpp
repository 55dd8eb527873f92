// Registry hive files, as the Linux registry store reads them.
//
// Any text parses or is refused without fault, within the parser's bounds.
// A hive that parses is written back; that text parses to the same keys and
// values, and writing those again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/winapi/hive.h"

namespace {

const char* const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

[[noreturn]] void Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "%s at \"%s\"\n", what, path.c_str());
  std::abort();
}

// Same subkeys (with the case of their names), same values in the same
// order, recursively.
void ExpectSameKey(const hive::Key& expected, const hive::Key& actual, const std::string& path) {
  const auto& values = expected.values();
  if (values.size() != actual.values().size()) Fail("value count differs", path);
  for (size_t i = 0; i < values.size(); ++i) {
    const hive::Value& a = values[i];
    const hive::Value& b = actual.values()[i];
    if (a.name != b.name || a.type != b.type || a.data != b.data) Fail("value differs", path + "\\" + a.name);
  }
  if (expected.subkeys().size() != actual.subkeys().size()) Fail("subkey count differs", path);
  auto a = expected.subkeys().begin();
  auto b = actual.subkeys().begin();
  for (; a != expected.subkeys().end(); ++a, ++b) {
    if (a->first != b->first) Fail("subkey name differs", path + "\\" + a->first);
    ExpectSameKey(*a->second, *b->second, path + "\\" + a->first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the hive, the rest is the file's text.
  if (size == 0) return 0;
  const std::string_view root_name = kRootNames[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  hive::Key parsed;
  if (!hive::ParseHive(text, root_name, parsed)) return 0;

  const std::string written = hive::WriteHive(parsed, root_name);
  hive::Key reparsed;
  if (!hive::ParseHive(written, root_name, reparsed)) Fail("written hive does not parse", std::string(root_name));
  ExpectSameKey(parsed, reparsed, std::string(root_name));
  if (hive::WriteHive(reparsed, root_name) != written) Fail("hive written twice differs", std::string(root_name));
  return 0;
}
