// The failures' texts: the I/O error messages and the failure report.
#include <string>

#include <gtest/gtest.h>

#include "platform/sysutils.h"
#include "platform/winapi/winapi.h"

namespace {

// Checks each code twice, through the function and through the exception built from it, so the two
// cannot drift apart. Codes 32 and 0 have no text of their own here and fall back to "I/O error "
// with the number, so even success yields a message.
TEST(Failures, InOutErrorMessages) {
  const std::pair<int, const char*> cases[] = {{ERROR_FILE_NOT_FOUND, "File not found"},
                                               {ERROR_PATH_NOT_FOUND, "Invalid filename"},
                                               {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
                                               {ERROR_ACCESS_DENIED, "File access denied"},
                                               {kErrorReadBeyondEnd, "Read beyond end of file"},
                                               {kErrorDiskFull, "Disk full"},
                                               {kErrorInvalidNumericInput, "Invalid numeric input"},
                                               {ERROR_SHARING_VIOLATION, "I/O error 32"},
                                               {ERROR_SUCCESS, "I/O error 0"}};
  for (auto [code, message] : cases) {
    EXPECT_EQ(message, InOutErrorMessage(code));
    EXPECT_EQ(message, EInOutError(code).Message());
  }
}

TEST(Failures, ReportText) {
  std::string text = FailureReportText(EInOutError(ERROR_ACCESS_DENIED), "KVD");
  ASSERT_EQ(0u, text.find("Exception EInOutError in module KVD at "));
  // The opening is 10 + 11 + 11 + 3 + 4 = 39 characters long, so the eight hex digits, which may
  // differ from run to run, lie at 39 to 46 and the rest begins at 47.
  std::string address = text.substr(39, 8);
  EXPECT_EQ(std::string::npos, address.find_first_not_of("0123456789ABCDEF")) << address;
  EXPECT_EQ(".\r\nFile access denied.\r\n", text.substr(47));
  // A message that ends in a full stop gets no second one.
  std::string ends = FailureReportText(ERegistryException("Done."), "setup");
  EXPECT_EQ("Done.\r\n", ends.substr(ends.find("\r\n") + 2));
}

}  // namespace
