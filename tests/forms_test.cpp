// The program's arguments, split from a command line as Windows splits it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/forms.h"

namespace {

TEST(CommandLine, SplitsLikeWindows) {
  using V = std::vector<std::string>;
  const struct {
    const char* line;
    V expected;
  } cases[] = {
      {"KVD.exe", V{"KVD.exe"}},
      {"\"C:\\Program Files\\KVD\\KVD.exe\" \"C:\\pics\\my face.bmp\" /br",
       V{"C:\\Program Files\\KVD\\KVD.exe", "C:\\pics\\my face.bmp", "/br"}},
      {"a  \t b\x01"
       "c",
       V{"a", "b", "c"}},
      {"a \"\" b", V{"a", "b"}},            // an empty quoted argument vanishes
      {"a \"\"\"\"b c", V{"a", "b", "c"}},  // pairs of quotes at the start are skipped
      {"a b\"\"c", V{"a", "bc"}},           // inside an argument they are dropped
      {"a x\"y z\"w", V{"a", "xy zw"}},
      {"a \"unterminated b", V{"a", "unterminated b"}},
      {"a \\\"b\\\"", V{"a", "\\b\\"}},  // no escape character
      {"", V{}},
      {"   ", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, SplitCommandLine(c.line)) << c.line;
}

TEST(CommandLine, ParamStrBeyondTheLastIsEmpty) {
  SetParams({"KVD", "a.bmp", "/br"});
  EXPECT_EQ(2, ParamCount());
  EXPECT_EQ("a.bmp", ParamStr(1));
  EXPECT_EQ("/br", ParamStr(2));
  EXPECT_EQ("", ParamStr(3));
  EXPECT_EQ("", ParamStr(-1));
  SetParams({});
}

}  // namespace
