// A registry store of its own for each test: XDG_CONFIG_HOME points into a
// fresh temporary folder, so the store lies in <temp>/kvd/registry.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/winapi/hive.h"
#include "platform/winapi/winapi.h"
#include "test_support.h"

namespace test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1); }

  std::string Folder() const { return config_.path() + "/kvd/registry"; }
  std::string HiveFile(const std::string& hive) const { return Folder() + "/" + hive + ".reg"; }

  // Writes a hive file as a user or another tool would.
  void WriteHive(const std::string& hive, const std::string& text) {
    ::mkdir((config_.path() + "/kvd").c_str(), 0700);
    ::mkdir(Folder().c_str(), 0700);
    WriteFile(HiveFile(hive), text);
  }

  // Every file in the store's folder with its bytes.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : ListDir(Folder())) files[name] = ReadFile(Folder() + "/" + name);
    return files;
  }

  // The hive as its file holds it now.
  bool ParseHiveFile(const std::string& hive, hive::Key& root) const {
    return hive::ParseHive(ReadFile(HiveFile(hive)), hive, root);
  }

  TempDir config_;
};

// Closes a key when it goes.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() {
    if (key_) RegCloseKey(key_);
  }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace test
