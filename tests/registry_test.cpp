// TRegistry: the registry class the setup program works with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>

#include "platform/registry.h"
#include "store_fixture.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using test::KeyHolder;
using test::StoreTest;

// The message of the ERegistryException that `action` raises ("" if none).
template <typename Action>
std::string RaisedMessage(Action action) {
  // Only ERegistryException is caught. An exception of another class leaves the helper, and gtest
  // fails the test that called it.
  try {
    action();
  } catch (const ERegistryException& e) {
    // This check is not fatal, so a wrong class name is reported and the message still reaches the
    // caller's own comparison.
    EXPECT_STREQ(e.ClassName(), "ERegistryException");
    return e.Message();
  }
  return "";
}

// Writes through the Reg functions instead of TRegistry, so a test can store types and
// unterminated data that the class's own write methods would not produce. A fatal assertion in
// here returns from this helper only; the calling test runs on, already marked as failed.
void SetBytes(HKEY root, const char* path, const char* name, DWORD type, const std::string& data) {
  KeyHolder key;
  ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr), ERROR_SUCCESS);
  // The size is exactly that of `data`, with no terminator added: "abc"s stores 3 bytes, "text\0"s
  // stores 5.
  ASSERT_EQ(RegSetValueExA(key.get(), name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
}

// The value as the store holds it: type and bytes.
std::pair<DWORD, std::string> Stored(HKEY root, const char* path, const char* name) {
  // A missing key and a missing value come back as different texts, so a failed comparison shows
  // which of the two was absent.
  KeyHolder key;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return {REG_NONE, "(no key)"};
  DWORD type = 0, size = 0;
  // Without a buffer this call only reports the type and the size in bytes. The string is then
  // made that long, and the second call fills it.
  if (RegQueryValueExA(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {REG_NONE, "(none)"};
  std::string data(size, '\0');
  RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  return {type, data};
}

// Opens without creating, so asking about a key can't bring it into being.
bool Exists(HKEY root, const char* path) {
  KeyHolder key;
  return RegOpenKeyExA(root, path, 0, KEY_READ, key.out()) == ERROR_SUCCESS;
}

TEST_F(StoreTest, TRegistryStartsInTheUsersHiveWithNoKeyOpen) {
  TRegistry registry;
  EXPECT_EQ(registry.RootKey(), HKEY_CURRENT_USER);
  EXPECT_EQ(registry.CurrentKey(), nullptr);
  EXPECT_EQ(registry.CurrentPath(), "");
  ASSERT_TRUE(registry.OpenKey("Software\\Test", true));
  registry.WriteString("v", "x");
  // The s suffix keeps the embedded nul, so the expected data is two bytes: the letter and the
  // terminator that WriteString stores with it.
  EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Software\\Test", "v"), std::make_pair(REG_SZ, "x\0"s));
}

TEST_F(StoreTest, SelectingAnotherHiveClosesTheOpenKey) {
  TRegistry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(registry.OpenKey("Software", true));
  registry.SetRootKey(HKEY_LOCAL_MACHINE);  // the same hive: the key stays open
  EXPECT_NE(registry.CurrentKey(), nullptr);
  EXPECT_EQ(registry.CurrentPath(), "Software");
  registry.SetRootKey(HKEY_CLASSES_ROOT);
  EXPECT_EQ(registry.RootKey(), HKEY_CLASSES_ROOT);
  EXPECT_EQ(registry.CurrentKey(), nullptr);
  EXPECT_EQ(registry.CurrentPath(), "");
  // With the key closed by the change of hive, the write has no target and must raise, not land in
  // the old hive or at the new one's root.
  EXPECT_EQ(RaisedMessage([&] { registry.WriteString("v", "x"); }), "Failed to set data for 'v'");
}

TEST_F(StoreTest, TRegistryOpensKeysFromTheRootOrFromTheOpenKey) {
  TRegistry registry;
  registry.SetRootKey(HKEY_CLASSES_ROOT);
  EXPECT_FALSE(registry.OpenKey("A", false));  // no such key, no create
  // The refused open must not have made the key on the way.
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, "A"));
  ASSERT_TRUE(registry.OpenKey("A\\B", true));
  EXPECT_EQ(registry.CurrentPath(), "A\\B");
  // Relative to the open key.
  ASSERT_TRUE(registry.OpenKey("C", true));
  EXPECT_EQ(registry.CurrentPath(), "A\\B\\C");
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, "A\\B\\C"));
  // A leading "\" starts at the hive's root.
  ASSERT_TRUE(registry.OpenKey("\\D", true));
  EXPECT_EQ(registry.CurrentPath(), "D");
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, "D"));
  // Rules out that "\D" was resolved below A\B\C, the key that was open at the time.
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, "A\\B\\C\\D"));
  ASSERT_TRUE(registry.OpenKey("\\A\\B", false));
  EXPECT_EQ(registry.CurrentPath(), "A\\B");
  // A failed open leaves the open key open.
  EXPECT_FALSE(registry.OpenKey("Missing", false));
  EXPECT_EQ(registry.CurrentPath(), "A\\B");
  registry.CloseKey();
  EXPECT_EQ(registry.CurrentKey(), nullptr);
  EXPECT_EQ(registry.CurrentPath(), "");
  // With no key open, a relative path starts at the root too.
  ASSERT_TRUE(registry.OpenKey("A", false));
  EXPECT_EQ(registry.CurrentPath(), "A");
}

TEST_F(StoreTest, OpeningReturnsFalseInsteadOfRaising) {
  WriteHive("HKEY_LOCAL_MACHINE", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n\"v\"=\"x\"\r\n\r\n");
  // The file stays readable but not writable. Were the mode not set, the refusals expected below
  // would have no cause, hence the fatal assertion.
  ASSERT_EQ(::chmod(HiveFile("HKEY_LOCAL_MACHINE").c_str(), 0444), 0);
  WriteHive("HKEY_CLASSES_ROOT", "damaged");
  TRegistry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(registry.OpenKey("Software", true));   // full rights refused
  EXPECT_FALSE(registry.OpenKey("Software", false));  // even without create
  EXPECT_FALSE(registry.OpenKey("New", true));
  EXPECT_FALSE(registry.OpenKeyReadOnly("Missing"));
  // The key that OpenKey just refused is still found: asking whether it exists does not need the
  // full rights that OpenKey asks for.
  EXPECT_TRUE(registry.KeyExists("Software"));
  ASSERT_TRUE(registry.OpenKeyReadOnly("Software"));
  EXPECT_EQ(registry.ReadString("v"), "x");
  EXPECT_EQ(RaisedMessage([&] { registry.WriteString("v", "y"); }), "Failed to set data for 'v'");
  // The leading backslash matters because Software is the open key: without it the path would mean
  // Software\Software, and false would prove nothing about the write protection.
  EXPECT_FALSE(registry.DeleteKey("\\Software"));

  registry.SetRootKey(HKEY_CLASSES_ROOT);
  EXPECT_FALSE(registry.OpenKey(".kvd", true));
  EXPECT_FALSE(registry.OpenKeyReadOnly(".kvd"));
  EXPECT_FALSE(registry.KeyExists(".kvd"));
  // No key is open here, since the change of hive closed Software and both opens failed. Reading
  // then gives "" where writing would raise.
  EXPECT_EQ(registry.ReadString(""), "");
  // The open with create must not replace an unreadable hive with a fresh one.
  EXPECT_EQ(test::ReadFile(HiveFile("HKEY_CLASSES_ROOT")), "damaged");
}

TEST_F(StoreTest, OpenKeyReadOnlyReadsAHiveThatMayNotBeChanged) {
  WriteHive("HKEY_CURRENT_USER", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n@=\"d\"\r\n\r\n");
  ASSERT_EQ(::chmod(HiveFile("HKEY_CURRENT_USER").c_str(), 0400), 0);
  TRegistry registry(KEY_ALL_ACCESS);
  ASSERT_TRUE(registry.OpenKeyReadOnly("K"));
  EXPECT_EQ(registry.ReadString(""), "d");
  // A handle opened read-only may not write, whatever the class was made with.
  EXPECT_EQ(RaisedMessage([&] { registry.WriteInteger("n", 1); }), "Failed to set data for 'n'");
}

TEST_F(StoreTest, ReadStringTakesStringsAndRaisesForOtherTypes) {
  const struct {
    const char* name;
    DWORD type;
    std::string data;
    std::string read;  // what ReadString returns
    bool raises;
  } cases[] = {
      {"", REG_SZ, "default\0"s, "default", false},
      {"sz", REG_SZ, "text\0"s, "text", false},
      {"sz to first nul", REG_SZ, "one\0two\0"s, "one", false},
      {"sz unterminated", REG_SZ, "abc"s, "abc", false},
      {"sz empty", REG_SZ, "\0"s, "", false},
      {"expand", REG_EXPAND_SZ, "%TEMP%\\x\0"s, "%TEMP%\\x", false},  // not expanded
      {"dword", REG_DWORD, "\x01\x00\x00\x00"s, "", true},
      {"binary", REG_BINARY, "ab\0"s, "", true},
      {"multi", REG_MULTI_SZ, "a\0b\0\0"s, "", true},
      {"none", REG_NONE, "x"s, "", true},
      {"binary empty", REG_BINARY, ""s, "", false},  // an empty value reads as ""
  };
  // All cases are stored under one key, so their names must differ; "" is the key's default value.
  for (const auto& c : cases) SetBytes(HKEY_CURRENT_USER, "Values", c.name, c.type, c.data);
  TRegistry registry;
  EXPECT_EQ(registry.ReadString("sz"), "");  // no key open
  ASSERT_TRUE(registry.OpenKey("Values", false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker stays in place if ReadString raises, which keeps that outcome apart from a value
    // that reads as "".
    std::string read = "(raised)";
    std::string message = RaisedMessage([&] { read = registry.ReadString(c.name); });
    if (c.raises) {
      EXPECT_EQ(message, "Invalid data type for '"s + c.name + "'");
    } else {
      EXPECT_EQ(message, "");
      EXPECT_EQ(read, c.read);
    }
  }
  // An absent value gives the same "" as an empty one, so callers can't tell them apart by
  // ReadString.
  EXPECT_EQ(registry.ReadString("absent"), "");
}

TEST_F(StoreTest, WritesStringsExpandStringsAndIntegers) {
  TRegistry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(registry.OpenKey("W", true));
  registry.WriteString("", "default");
  // The backslash and the quotes must come back unchanged from the store.
  registry.WriteString("sz", "C:\\a \"b\"");
  registry.WriteExpandString("expand", "\"/x y/setup\" /u");
  registry.WriteInteger("one", 1);
  registry.WriteInteger("minus", -2);
  EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, "W", ""), std::make_pair(REG_SZ, "default\0"s));
  EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, "W", "sz"), std::make_pair(REG_SZ, "C:\\a \"b\"\0"s));
  EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, "W", "expand"), std::make_pair(REG_EXPAND_SZ, "\"/x y/setup\" /u\0"s));
  EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, "W", "one"), std::make_pair(REG_DWORD, "\x01\x00\x00\x00"s));
  // -2 as 32 bits is 0xFFFFFFFE, stored with the lowest byte first: fe ff ff ff.
  EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, "W", "minus"), std::make_pair(REG_DWORD, "\xfe\xff\xff\xff"s));
}

TEST_F(StoreTest, WritingWithoutAnOpenKeyOrIntoAFailingHiveRaises) {
  TRegistry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  const struct {
    const char* what;
    std::function<void()> write;
    const char* message;
  } writes[] = {
      {"string", [&] { registry.WriteString("DisplayIcon", "x"); }, "Failed to set data for 'DisplayIcon'"},
      {"expand string", [&] { registry.WriteExpandString("UninstallString", "x"); },
       "Failed to set data for 'UninstallString'"},
      {"integer", [&] { registry.WriteInteger("NoModify", 1); }, "Failed to set data for 'NoModify'"},
      {"default", [&] { registry.WriteString("", "x"); }, "Failed to set data for ''"},
  };
  // The lambdas hold `registry` by reference, so the same table serves twice: here with no key
  // open, and below with K open.
  for (const auto& w : writes) {
    EXPECT_EQ(RaisedMessage(w.write), w.message) << w.what << ", no key open";
  }

  // A key opened, then its hive damaged behind its back.
  ASSERT_TRUE(registry.OpenKey("K", true));
  // The handle was obtained while the hive was still good, so the failures that follow come from
  // the writes themselves and not from opening.
  test::WriteFile(HiveFile("HKEY_LOCAL_MACHINE"), "not a hive");
  for (const auto& w : writes) {
    EXPECT_EQ(RaisedMessage(w.write), w.message) << w.what << ", damaged hive";
  }
  EXPECT_EQ(test::ReadFile(HiveFile("HKEY_LOCAL_MACHINE")), "not a hive");
}

TEST_F(StoreTest, KeyExistsAndDeleteKeyWithAllItsSubkeys) {
  for (const char* path :
       {"T.kvd.file\\DefaultIcon", "T.kvd.file\\Shell\\Open\\Command", "T.kvd.file\\Shell\\Conv\\Command",
        "T.kvd.file\\Shell\\Print\\Command\\Deeper", "T.kvd.filex\\Shell", ".kvd"}) {
    // Creating a path also creates the keys leading to it, so T.kvd.file exists although it is not
    // listed. T.kvd.filex begins with the same letters and must survive the deletion of
    // T.kvd.file.
    SetBytes(HKEY_CLASSES_ROOT, path, "", REG_SZ, "v\0"s);
  }
  TRegistry registry;
  registry.SetRootKey(HKEY_CLASSES_ROOT);
  EXPECT_TRUE(registry.KeyExists("T.kvd.file"));
  // Key names match whatever their case, and a leading backslash is accepted here as in OpenKey.
  EXPECT_TRUE(registry.KeyExists("\\t.KVD.file\\shell\\OPEN"));
  EXPECT_FALSE(registry.KeyExists("T.kvd.file\\Shell\\Missing"));

  // RegDeleteKey on Windows refuses a key that has subkeys, so the class has to remove the whole
  // tree itself, here down to Shell\Print\Command\Deeper.
  EXPECT_TRUE(registry.DeleteKey("T.kvd.file"));
  EXPECT_FALSE(registry.KeyExists("T.kvd.file"));
  EXPECT_TRUE(registry.KeyExists("T.kvd.filex\\Shell"));
  EXPECT_TRUE(registry.KeyExists(".kvd"));
  EXPECT_FALSE(registry.DeleteKey("T.kvd.file"));  // gone already: false, no raise

  // Relative to the open key.
  ASSERT_TRUE(registry.OpenKey("T.kvd.filex", false));
  EXPECT_TRUE(registry.KeyExists("Shell"));
  EXPECT_TRUE(registry.DeleteKey("Shell"));
  EXPECT_FALSE(registry.KeyExists("Shell"));
  // Deleting a subkey leaves the open key it was named from in place.
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, "T.kvd.filex"));
}

}  // namespace
