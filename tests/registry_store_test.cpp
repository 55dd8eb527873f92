// The registry store behind the Win32 registry functions on Linux.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/winapi/hive.h"
#include "platform/winapi/registry_store.h"
#include "platform/winapi/winapi.h"
#include "store_fixture.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using test::KeyHolder;
using test::StoreTest;

using test::kHives;
// The hives' roots, in the order of kHives.
const HKEY kRoots[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};

// The path may start at a hive's root or at an open key. By default the new handle asks for full
// access, so a call that is to succeed on a read-only hive must pass a smaller access itself.
LONG Create(HKEY root, const char* path, HKEY* key, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  return RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key, disposition);
}

// The size counts the terminator that c_str() supplies: "x" is stored as two bytes, which is why
// the tests compare with "x\0"s.
LONG SetString(HKEY key, const char* name, const std::string& text, DWORD type = REG_SZ) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// Stores exactly the bytes given and adds no terminator. Data of a string type must bring its own,
// and embedded zeros go through unharmed.
LONG SetBytes(HKEY key, const char* name, DWORD type, const std::string& data) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

// The value's data and type; the call's result in *result.
std::string Query(HKEY key, const char* name, DWORD* type = nullptr, LONG* result = nullptr) {
  DWORD size = 0;
  DWORD kind = 0;
  // Asks without a buffer first, to learn the type and the size; the data is fetched by a second
  // call into a string of that size.
  LONG code = RegQueryValueExA(key, name, nullptr, &kind, nullptr, &size);
  std::string data;
  if (code == ERROR_SUCCESS) {
    data.resize(size);
    code = RegQueryValueExA(key, name, nullptr, &kind, reinterpret_cast<BYTE*>(data.data()), &size);
    // The second call sets the size again, so the string is fitted to what was really delivered.
    data.resize(size);
  }
  // A failed first call gives an empty string, just as a value without data does. A test that must
  // tell the two apart has to look at *result.
  if (type) *type = kind;
  if (result) *result = code;
  return data;
}

// Lists the names in the order in which the store enumerates them, so that tests can check the
// order too.
std::vector<std::string> Subkeys(HKEY key) {
  std::vector<std::string> names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // The size goes in as the buffer's room and comes back as the name's length without its
    // terminator. It must be set anew for each index, or a short name would shrink the room for
    // the next one.
    DWORD size = sizeof name;
    LONG code = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (code == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(code, ERROR_SUCCESS);
    // There is no upper bound on the index, so an error that repeats for every index would keep
    // the loop running for ever without this exit.
    if (code != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

// ------------------------------------------------------------------ location

class StoreLocationTest : public StoreTest {
 protected:
  // HOME is saved because the test points it at a temporary folder. The flag keeps an unset HOME
  // apart from an empty one, which home_ alone could not do.
  void SetUp() override {
    StoreTest::SetUp();
    const char* home = std::getenv("HOME");
    had_home_ = home != nullptr;
    if (home) home_ = home;
  }
  void TearDown() override {
    if (had_home_) {
      ::setenv("HOME", home_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  bool had_home_ = false;
  std::string home_;
};

TEST_F(StoreLocationTest, HivesLieUnderTheConfigFolder) {
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  // An absolute XDG_CONFIG_HOME is taken as it is. Unset, empty and relative ones all fall back to
  // .config under HOME, so the last three cases share one folder.
  const struct {
    const char* xdg;  // nullptr: unset
    std::string folder;
  } cases[] = {
      {config_.path().c_str(), config_.path() + "/kvd/registry"},
      {nullptr, home.path() + "/.config/kvd/registry"},
      {"", home.path() + "/.config/kvd/registry"},
      {"relative/config", home.path() + "/.config/kvd/registry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    if (c.xdg) {
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(RegistryStoreFolder(), c.folder);
    for (size_t i = 0; i < 3; ++i) {
      KeyHolder key;
      // Creating a key is what brings the hive's file into being, and the folder with it. That is
      // why the file and the folder's mode are checked after this call.
      ASSERT_EQ(Create(kRoots[i], "Located", key.out()), ERROR_SUCCESS);
      EXPECT_TRUE(test::Exists(c.folder + "/" + kHives[i] + ".reg")) << kHives[i];
    }
    // The store's folder is the user's own.
    struct stat st;
    ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
    // The mask keeps the nine permission bits, since st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// ---------------------------------------------------------------- keys

TEST_F(StoreTest, AMissingHiveReadsEmptyAndReadingCreatesNothing) {
  KeyHolder key;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, key.out()), ERROR_FILE_NOT_FOUND);
  LONG result;
  Query(HKEY_LOCAL_MACHINE, "x", nullptr, &result);
  EXPECT_EQ(result, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Subkeys(HKEY_CLASSES_ROOT).empty());
  // Looks for the parent of the registry folder, so that not even an empty folder may have been
  // made by the reads above.
  EXPECT_FALSE(test::Exists(config_.path() + "/kvd"));
}

TEST_F(StoreTest, CreatesKeysWithTheirParentsAndOpensThemInAnyCase) {
  KeyHolder created;
  DWORD disposition = 0;
  // One call makes three levels. The disposition speaks of the last key in the path, so the second
  // call, in another case, must report an existing key.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Tolvane\\KVD", created.out(), KEY_ALL_ACCESS, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  KeyHolder again;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, "SOFTWARE\\tolvane\\kvd", again.out(), KEY_ALL_ACCESS, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  KeyHolder opened;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\TOLVANE", 0, KEY_READ, opened.out()), ERROR_SUCCESS);
  // Names come back in the case they were created with, not in the case used to open them.
  EXPECT_EQ(Subkeys(opened.get()), std::vector<std::string>{"KVD"});
  EXPECT_EQ(Subkeys(HKEY_CURRENT_USER), std::vector<std::string>{"Software"});

  // Relative to an open key, and an empty sub key names the key itself.
  KeyHolder below, same;
  // The parent handle was opened with KEY_READ alone, and creating a key below it is still
  // expected to work: the rights asked for here belong to the new handle.
  ASSERT_EQ(Create(opened.get(), "kvd\\Sub", below.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(below.get(), "", 0, KEY_ALL_ACCESS, same.out()), ERROR_SUCCESS);
  ASSERT_EQ(SetString(same.get(), "v", "deep"), ERROR_SUCCESS);

  hive::Key root;
  // Parses the hive's file directly, so the checks below do not rest on the registry functions
  // under test.
  ASSERT_TRUE(ParseHiveFile("HKEY_CURRENT_USER", root));
  const hive::Key* sub = root.FindSubkey("Software")->FindSubkey("Tolvane")->FindSubkey("KVD")->FindSubkey("Sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->FindValue("v")->data, "deep\0"s);
  // The section names the key as it was first created, "KVD", although Sub was made through the
  // path "kvd\Sub".
  EXPECT_NE(test::ReadFile(HiveFile("HKEY_CURRENT_USER")).find("[HKEY_CURRENT_USER\\Software\\Tolvane\\KVD\\Sub]\r\n"),
            std::string::npos);
}

TEST_F(StoreTest, RefusesBadNamesHandlesAndData) {
  KeyHolder key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, "K", key.out()), ERROR_SUCCESS);
  // Taken once K exists, so that the hive's file is part of the comparison at the end: no refused
  // call may have changed the store.
  const auto before = Snapshot();
  HKEY out = nullptr;
  const struct {
    const char* path;
    LONG expected;
  } paths[] = {
      {"\\K", ERROR_BAD_PATHNAME},
      {"K\\\\L", ERROR_BAD_PATHNAME},
      {"K\\", ERROR_BAD_PATHNAME},
      {"bad\x01name", ERROR_INVALID_PARAMETER},
  };
  // A leading, doubled or trailing backslash makes an empty name in the path, which is a bad path;
  // a control character makes a bad parameter. Creating and opening must judge each path alike.
  for (const auto& p : paths) {
    EXPECT_EQ(Create(HKEY_CURRENT_USER, p.path, &out), p.expected) << p.path;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, p.path, 0, KEY_READ, &out), p.expected) << p.path;
  }
  // One character more than the 255 that a registry key's name may have.
  std::string long_name(256, 'n');
  EXPECT_EQ(Create(HKEY_CURRENT_USER, long_name.c_str(), &out), ERROR_INVALID_PARAMETER);
  std::string too_deep;
  // The loop includes kMaxDepth itself, so the path has one level too many: a limit of 3 would
  // give d\d\d\d.
  for (size_t i = 0; i <= hive::kMaxDepth; ++i) too_deep += i ? "\\d" : "d";
  EXPECT_EQ(Create(HKEY_CURRENT_USER, too_deep.c_str(), &out), ERROR_INVALID_PARAMETER);

  EXPECT_EQ(SetString(key.get(), "bad\nname", "x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetBytes(key.get(), "big", REG_BINARY, std::string(hive::kMaxValueSize + 1, 'b')), ERROR_INVALID_PARAMETER);
  // A null pointer is refused here because the size claims four bytes behind it.
  EXPECT_EQ(RegSetValueExA(key.get(), "null", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);

  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_ALL_ACCESS, &closed), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  // The variable keeps its old value after the close, and the store must recognise it as stale. No
  // call from here to the last use of it opens a handle that could be given the same value.
  EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetString(closed, "v", "x"), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExA(closed, "", 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // the roots are always open

  EXPECT_EQ(Snapshot(), before);
}

TEST_F(StoreTest, HandlesKeepTheRightsTheyWereOpenedWith) {
  KeyHolder full;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, "K\\Sub", full.out()), ERROR_SUCCESS);
  ASSERT_EQ(SetString(full.get(), "v", "x"), ERROR_SUCCESS);

  // Each handle gets a single right. Listing subkeys needs yet another one, so the query handle is
  // refused there as well as for writing.
  KeyHolder query_only, set_only;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_QUERY_VALUE, query_only.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K\\Sub", 0, KEY_SET_VALUE, set_only.out()), ERROR_SUCCESS);
  EXPECT_EQ(SetString(query_only.get(), "v", "y"), ERROR_ACCESS_DENIED);
  char name[16];
  DWORD size = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(query_only.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  LONG result;
  Query(set_only.get(), "v", nullptr, &result);
  // Sub does have a value "v", so this result comes from the handle's missing right and not from a
  // missing value.
  EXPECT_EQ(result, ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetString(set_only.get(), "v", "z"), ERROR_SUCCESS);
  // The older handle sees what was written through the newer one.
  EXPECT_EQ(Query(full.get(), "v"), "z\0"s);
}

TEST_F(StoreTest, EnumeratesSubkeysInNameOrderAndTellsTheirSizes) {
  KeyHolder parent;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, "P", parent.out()), ERROR_SUCCESS);
  // Created out of order, so that the sorted list below cannot be the order of creation.
  for (const char* name : {"gamma", "Alpha", "beta-longest"}) {
    KeyHolder child;
    ASSERT_EQ(Create(parent.get(), name, child.out()), ERROR_SUCCESS);
  }
  // The empty name stands for the key's default value, which counts as a value like any other in
  // the totals below.
  ASSERT_EQ(SetString(parent.get(), "", "default value"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(parent.get(), "a longer name", "v"), ERROR_SUCCESS);
  EXPECT_EQ(Subkeys(parent.get()), (std::vector<std::string>{"Alpha", "beta-longest", "gamma"}));

  char small[5];
  DWORD size = sizeof small;
  // Index 1 is "beta-longest": its 12 characters and the terminator need 13 bytes, and the buffer
  // has 5.
  EXPECT_EQ(RegEnumKeyExA(parent.get(), 1, small, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // Set again, since the failed call may have changed it. Index 3 is one past the last subkey, and
  // the end is reported however small the buffer is.
  size = sizeof small;
  EXPECT_EQ(RegEnumKeyExA(parent.get(), 3, small, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  DWORD sub_keys = 0, longest_sub = 0, values = 0, longest_name = 0, largest = 0;
  ASSERT_EQ(RegQueryInfoKeyA(parent.get(), nullptr, nullptr, nullptr, &sub_keys, &longest_sub, nullptr, &values,
                             &longest_name, &largest, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 3u);
  // Lengths of names leave out the terminator: 12 for "beta-longest" and, below, 13 for "a longer
  // name". The largest data counts it: "default value" has 13 characters and takes 14 bytes.
  EXPECT_EQ(longest_sub, 12u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(longest_name, 13u);
  EXPECT_EQ(largest, 14u);
}

TEST_F(StoreTest, ValuesOfEveryTypeRoundTripThroughTheFile) {
  // The s suffix keeps the zeros inside the literals; without it each string would end at its
  // first zero, and the multi-string would lose all but its first entry.
  const test::RegistryValue cases[] = {
      {"", REG_SZ, "(default)\0"s},
      {"sz", REG_SZ, "C:\\Program Files\\\"KVD\"\0"s},
      {"sz empty", REG_SZ, "\0"s},
      {"sz lines", REG_SZ, "a\r\nb\0"s},
      {"expand", REG_EXPAND_SZ, "%TEMP%\\123.bmp\0"s},
      {"dword", REG_DWORD, "\x01\x00\x00\x00"s},
      {"dword max", REG_DWORD, "\xff\xff\xff\xff"s},
      {"multi", REG_MULTI_SZ, "\\??\\/a/b\0\0\\??\\/c\0\0\0"s},
      {"binary", REG_BINARY, test::EveryByte()},
      {"none", REG_NONE, ""s},
  };
  {
    KeyHolder key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Types", key.out()), ERROR_SUCCESS);
    for (const auto& c : cases) ASSERT_EQ(SetBytes(key.get(), c.name, c.type, c.data), ERROR_SUCCESS) << c.name;
  }
  // Read back through a new handle, so from the file.
  KeyHolder key;
  // The key is opened in another case than it was created in.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "TYPES", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  for (const auto& c : cases) {
    DWORD type = 0;
    LONG result = -1;
    EXPECT_EQ(Query(key.get(), c.name, &type, &result), c.data) << c.name;
    // Needed for the value without data, where an empty string would also be the outcome of a
    // failed query.
    EXPECT_EQ(result, ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  // A buffer too small gets the size needed; a missing value is not found.
  BYTE small[2];
  DWORD size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key.get(), "sz", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
  // cases[1] is "sz", so its place in the table matters. Its 22 characters and the terminator make
  // 23 bytes, against a buffer of 2.
  EXPECT_EQ(size, cases[1].data.size());
  LONG result;
  Query(key.get(), "no such value", nullptr, &result);
  EXPECT_EQ(result, ERROR_FILE_NOT_FOUND);

  const std::string text = test::ReadFile(HiveFile("HKEY_LOCAL_MACHINE"));
  // The default value is written as @, and quotes and backslashes in plain strings are escaped.
  // Other string types become hex bytes with the type's number, and the bytes 01 00 00 00 of a
  // dword become 00000001. The multi-string is checked as far as the two zeros after its first
  // entry.
  for (const char* line :
       {"[HKEY_LOCAL_MACHINE\\Types]\r\n", "@=\"(default)\"\r\n", "\"sz\"=\"C:\\\\Program Files\\\\\\\"KVD\\\"\"\r\n",
        "\"expand\"=hex(2):25,54,45,4d,50,25,5c,31,32,33,2e,62,6d,70,00\r\n", "\"dword\"=dword:00000001\r\n",
        "\"multi\"=hex(7):5c,3f,3f,5c,2f,61,2f,62,00,00,"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST_F(StoreTest, TheLargestValueRoundTrips) {
  // Exactly at the limit, and set on the hive's root without opening a key. The next call goes one
  // byte over.
  const std::string largest(hive::kMaxValueSize, '\x5a');
  ASSERT_EQ(SetBytes(HKEY_CURRENT_USER, "largest", REG_BINARY, largest), ERROR_SUCCESS);
  EXPECT_EQ(SetBytes(HKEY_CURRENT_USER, "too large", REG_BINARY, largest + 'x'), ERROR_INVALID_PARAMETER);
  DWORD type = 0;
  // Queried after the refusal, which must have left the stored value whole.
  EXPECT_EQ(Query(HKEY_CURRENT_USER, "largest", &type), largest);
  EXPECT_EQ(type, REG_BINARY);
}

TEST_F(StoreTest, DeletesKeysWithoutSubkeysAndValues) {
  KeyHolder key;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, "A\\B\\C", key.out()), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key.get(), "v", "x"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A\\B"), ERROR_ACCESS_DENIED);  // it has a subkey
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A\\Nothing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);  // the hive's root stays
  EXPECT_EQ(RegDeleteValueA(key.get(), "v"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key.get(), "v"), ERROR_FILE_NOT_FOUND);
  // Keys have to go from the deepest up, as one with a subkey is refused. That the handle "key" is
  // still open on C does not stop its deletion.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "a\\b\\c"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A\\B"), ERROR_SUCCESS);
  // Deleting a key leaves its parent in place, even when the parent is now empty.
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), std::vector<std::string>{"A"});
}

// An HKEY names a key path: it sees what others do to that key, reports a
// key deleted under it, and works again once the key is back.
TEST_F(StoreTest, OpenKeysFollowTheirPath) {
  KeyHolder held, other;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, "Shared\\Key", held.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Shared\\Key", 0, KEY_ALL_ACCESS, other.out()), ERROR_SUCCESS);

  // Another process sets a value.
  pid_t child = ::fork();
  // The child must leave through _exit: returning would run the rest of the test, and the clean-up
  // of the shared temporary folder, a second time. Its result travels in the exit code, since a
  // failure recorded in the child would not reach the parent.
  if (child == 0) {
    HKEY key = nullptr;
    bool ok = Create(HKEY_CURRENT_USER, "Shared\\Key", &key) == ERROR_SUCCESS &&
              SetString(key, "from child", "hello") == ERROR_SUCCESS;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The handle was opened before the child wrote, so the value must come from the store's present
  // state and not from a copy made at opening.
  EXPECT_EQ(Query(held.get(), "from child"), "hello\0"s);

  ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Shared\\Key"), ERROR_SUCCESS);
  LONG result;
  Query(held.get(), "from child", nullptr, &result);
  // A key that is gone has its own error, distinct from the ERROR_FILE_NOT_FOUND of a missing
  // value.
  EXPECT_EQ(result, ERROR_KEY_DELETED);
  EXPECT_EQ(SetString(held.get(), "v", "x"), ERROR_KEY_DELETED);
  HKEY out = nullptr;
  // Creating below the deleted key must fail; otherwise it would bring the parent back unasked.
  EXPECT_EQ(Create(held.get(), "Below", &out), ERROR_KEY_DELETED);

  KeyHolder again;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, "Shared\\Key", again.out()), ERROR_SUCCESS);
  // Neither "held" nor "other" was opened anew; creating the same path again is enough to revive
  // both.
  EXPECT_EQ(SetString(held.get(), "v", "back"), ERROR_SUCCESS);
  EXPECT_EQ(Query(other.get(), "v"), "back\0"s);
}

// ---------------------------------------------------------- protection

TEST_F(StoreTest, AHiveWithoutWritePermissionIsReadOnlyForEveryone) {
  WriteHive("HKEY_LOCAL_MACHINE", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n\"v\"=\"x\"\r\n\r\n");
  // The test makes no exception for root, whom the kernel lets write to such a file: the refusal
  // is expected from the permission bits.
  ASSERT_EQ(::chmod(HiveFile("HKEY_LOCAL_MACHINE").c_str(), 0444), 0);
  const auto before = Snapshot();

  HKEY out = nullptr;
  // The key exists, but the default access includes writing, so the refusal comes when the handle
  // is asked for and not at the first change.
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, "Software", &out), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\New", &out), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_ALL_ACCESS, &out), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_SET_VALUE, &out), ERROR_ACCESS_DENIED);
  // A root needs no opening, so here the writing call itself has to refuse.
  EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, "at root", "x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(AppendMultiStringValue(HKEY_LOCAL_MACHINE, "Software", "list", {"a"}), ERROR_ACCESS_DENIED);

  // Reading works, and the other hives are not affected.
  KeyHolder read;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, read.out()), ERROR_SUCCESS);
  EXPECT_EQ(Query(read.get(), "v"), "x\0"s);
  DWORD disposition = 0;
  KeyHolder read_via_create;
  // Creating a key that exists amounts to opening it, and with read access that asks nothing of
  // the file.
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, "Software", read_via_create.out(), KEY_READ, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(Snapshot(), before);  // not even a lock file

  KeyHolder user;
  EXPECT_EQ(Create(HKEY_CURRENT_USER, "Software", user.out()), ERROR_SUCCESS);
}

// Gives n zero bytes as a hive file spells them: 3 becomes "00,00,00", and 0 an empty string.
std::string HexBytes(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += i ? ",00" : "00";
  return text;
}

// A hive that cannot be read as a hive is an error for every call that
// needs it, and is left exactly as it is.
TEST_F(StoreTest, ADamagedHiveIsReportedAndLeftAsItWas) {
  // An empty file counts as damaged, unlike a missing one, which reads as an empty hive. The file
  // that is too large passes the limit by the ten bytes of its first line, and the value that is
  // too large by one byte.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not a hive", "this is not a hive\n"},
      {"empty", ""},
      {"cut off in a value", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n\"v\"=\"unfinished"},
      {"another hive's keys", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n"},
      {"binary junk", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n\x00\xff\x01"s},
      {"too large", "REGEDIT4\r\n" + std::string(hive::kMaxFileSize, ';')},
      {"a value too large", "REGEDIT4\r\n[HKEY_CURRENT_USER\\K]\r\n\"v\"=hex:" + HexBytes(hive::kMaxValueSize + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHive("HKEY_CURRENT_USER", c.text);
    // Taken anew in each round, because the hive is rewritten and the key Fine at the end adds a
    // second hive to the store.
    const auto before = Snapshot();
    HKEY out = nullptr;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, "K", &out), ERROR_BADDB);
    // Even a new key is refused: the store must not start a fresh hive over the damaged one.
    EXPECT_EQ(Create(HKEY_CURRENT_USER, "New", &out), ERROR_BADDB);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_READ, &out), ERROR_BADDB);
    EXPECT_EQ(SetString(HKEY_CURRENT_USER, "v", "x"), ERROR_BADDB);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "K"), ERROR_BADDB);
    EXPECT_EQ(AppendMultiStringValue(HKEY_CURRENT_USER, "K", "list", {"a"}), ERROR_BADDB);
    LONG result;
    Query(HKEY_CURRENT_USER, "v", nullptr, &result);
    EXPECT_EQ(result, ERROR_BADDB);
    char name[16];
    DWORD size = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(HKEY_CURRENT_USER, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_BADDB);
    EXPECT_EQ(Snapshot(), before);
    // The other hives go on working.
    KeyHolder fine;
    EXPECT_EQ(Create(HKEY_CLASSES_ROOT, "Fine", fine.out()), ERROR_SUCCESS);
  }
}

TEST_F(StoreTest, AHiveThatIsNoFileIsAnError) {
  // Built by hand, one level at a time, because mkdir makes no parents and no registry call has
  // created the folder yet.
  ASSERT_EQ(::mkdir((config_.path() + "/kvd").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
  // A folder takes the place of the hive's file. The last check sees that nothing was put into it.
  ASSERT_EQ(::mkdir(HiveFile("HKEY_CLASSES_ROOT").c_str(), 0700), 0);
  HKEY out = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "K", 0, KEY_READ, &out), ERROR_BADDB);
  EXPECT_EQ(SetString(HKEY_CLASSES_ROOT, "v", "x"), ERROR_BADDB);
  EXPECT_TRUE(test::ListDir(HiveFile("HKEY_CLASSES_ROOT")).empty());
}

// ---------------------------------------------------------- concurrency

// Writers in several processes at once: every change of each survives.
TEST_F(StoreTest, ConcurrentWritersLoseNoChange) {
  constexpr int kWriters = 3;
  constexpr int kChanges = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t child = ::fork();
    if (child == 0) {
      bool ok = true;
      for (int i = 0; i < kChanges && ok; ++i) {
        HKEY key = nullptr;
        std::string sub = "Shared\\Writer" + std::to_string(w);
        // Every round changes a key of the writer's own and the root that all writers share, so
        // the processes keep meeting in one file.
        ok = Create(HKEY_CURRENT_USER, sub.c_str(), &key) == ERROR_SUCCESS &&
             SetString(key, ("w" + std::to_string(w) + "_" + std::to_string(i)).c_str(), "x") == ERROR_SUCCESS &&
             RegCloseKey(key) == ERROR_SUCCESS &&
             SetString(HKEY_CURRENT_USER, ("root" + std::to_string(w) + "_" + std::to_string(i)).c_str(), "y") ==
                 ERROR_SUCCESS;
      }
      ::_exit(ok ? 0 : 1);
    }
    // The parent alone gets here. It starts all the writers before it waits for any, or they would
    // run one after the other.
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  hive::Key root;
  ASSERT_TRUE(ParseHiveFile("HKEY_CURRENT_USER", root));
  // 3 writers with 25 changes each make 75 values. A writer that saved over a stale copy of the
  // hive would leave fewer.
  EXPECT_EQ(root.values().size(), static_cast<size_t>(kWriters * kChanges));
  const hive::Key* shared = root.FindSubkey("Shared");
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(shared->subkeys().size(), static_cast<size_t>(kWriters));
  for (const auto& [name, writer] : shared->subkeys()) EXPECT_EQ(writer->values().size(), size_t{kChanges}) << name;
}

// A writer killed at any moment, over and over: every hive still parses,
// and holds each change whole, in the order made, up to the last one.
TEST_F(StoreTest, HivesSurviveWritersKilledInTheMiddleOfAChange) {
  constexpr int kRounds = 8;
  constexpr int kChangesBeforeKill = 15;
  int next = 0;  // the changes 0 .. next-1 are in the store
  for (int round = 0; round < kRounds; ++round) {
    // The child sends one byte for each finished change, which tells the parent when enough of
    // them are done.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      // Change i sets "v<i>" = i in hive i % 3, and says so.
      for (int i = next;; ++i) {
        HKEY key = nullptr;
        if (Create(kRoots[i % 3], "Sequence", &key) != ERROR_SUCCESS) ::_exit(1);
        std::string name = "v" + std::to_string(i);
        auto data = static_cast<DWORD>(i);
        if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), 4) != ERROR_SUCCESS) {
          ::_exit(1);
        }
        RegCloseKey(key);
        char done = 1;
        // Sent after the value was set, so a byte received stands for a change that must survive
        // the kill.
        if (::write(pipe_fds[1], &done, 1) != 1) ::_exit(1);
      }
    }
    ::close(pipe_fds[1]);
    // Let it make some changes, then kill it wherever it is.
    char done;
    // The parent has closed its own writing end, so if the child gives up early the read returns 0
    // and the test fails instead of waiting for ever.
    for (int i = 0; i < kChangesBeforeKill; ++i) ASSERT_EQ(::read(pipe_fds[0], &done, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died by the signal; an exit of its own would mean that one of its calls
    // failed.
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(pipe_fds[0]);

    // Every hive parses; the change in progress is there whole or not at all.
    int highest = -1;
    hive::Key roots[3];
    for (int h = 0; h < 3; ++h) {
      ASSERT_TRUE(ParseHiveFile(kHives[h], roots[h])) << kHives[h] << " round " << round;
      const hive::Key* sequence = roots[h].FindSubkey("Sequence");
      ASSERT_NE(sequence, nullptr);
      // Drops the leading "v": "v17" gives 17. The highest number over the three hives is the last
      // change that reached the store.
      for (const hive::Value& value : sequence->values()) highest = std::max(highest, std::stoi(value.name.substr(1)));
    }
    // The bytes read vouch for 15 changes, so the first round must reach at least 14. It may reach
    // more, as the child went on until it was killed.
    ASSERT_GE(highest, next + kChangesBeforeKill - 1);
    // If the interrupted change did not arrive, its number is used again by the next child, so the
    // sequence stays without gaps.
    next = highest + 1;
    for (int h = 0; h < 3; ++h) {
      const hive::Key* sequence = roots[h].FindSubkey("Sequence");
      std::vector<std::string> expected;
      // Hive h holds every third change from h on: with next at 17, hive 2 must hold v2, v5, v8,
      // v11 and v14. A lost change shows up as a wrong count.
      for (int i = h; i < next; i += 3) expected.push_back("v" + std::to_string(i));
      ASSERT_EQ(sequence->values().size(), expected.size()) << kHives[h];
      for (size_t k = 0; k < expected.size(); ++k) {
        const hive::Value& value = sequence->values()[k];
        EXPECT_EQ(value.name, expected[k]);
        ASSERT_EQ(value.type, REG_DWORD);
        ASSERT_EQ(value.data.size(), 4u);
        int number = 0;
        std::memcpy(&number, value.data.data(), 4);
        // Name and data were set by one call, so they must agree; a mismatch would mean a change
        // was stored in part.
        EXPECT_EQ("v" + std::to_string(number), value.name);
      }
    }
  }
  // The next change in each hive clears what a killed writer left behind.
  for (HKEY root : kRoots) ASSERT_EQ(SetString(root, "after", "x"), ERROR_SUCCESS);
  // The loop above changed all three hives, so none of them may still have a temporary file here.
  // Other files in the folder are let pass.
  for (const std::string& name : test::ListDir(Folder())) {
    EXPECT_EQ(name.find(".reg.tmp."), std::string::npos) << name;
  }
}

// ----------------------------------------------------- multi-string append

TEST_F(StoreTest, AppendsToAMultiStringAsOneChange) {
  const char* const kKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  // The key does not exist yet, so the first append creates it along with its parents and the
  // value.
  ASSERT_EQ(AppendMultiStringValue(HKEY_LOCAL_MACHINE, kKey, "List", {"\\??\\/a", ""}), ERROR_SUCCESS);
  ASSERT_EQ(AppendMultiStringValue(HKEY_LOCAL_MACHINE, kKey, "List", {"\\??\\/b", ""}), ERROR_SUCCESS);
  KeyHolder key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, key.out()), ERROR_SUCCESS);
  DWORD type = 0;
  // The empty string is kept as an entry, a lone zero. The second append goes in before the zero
  // that ends the list, so two zeros follow the first text and three the last: its terminator, the
  // empty entry and the end.
  EXPECT_EQ(Query(key.get(), "List", &type), "\\??\\/a\0\0\\??\\/b\0\0\0"s);
  EXPECT_EQ(type, REG_MULTI_SZ);

  // A value of another type is not overwritten.
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, "Text", "keep"), ERROR_SUCCESS);
  // The empty path names the hive's root, where Text was just set.
  EXPECT_EQ(AppendMultiStringValue(HKEY_LOCAL_MACHINE, "", "Text", {"x"}), ERROR_INVALID_DATA);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Text"), "keep\0"s);
}

}  // namespace
