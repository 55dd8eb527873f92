// The exception kinds' messages, the raising of the common failures, and
// the text of the failure report.
#include "platform/sysutils.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "platform/winapi/winapi.h"

// The base is built before code_ is set, so the message is made from the parameter, not the
// member.
EInOutError::EInOutError(int code) : Exception(InOutErrorMessage(code)), code_(code) {}

// Only the two system codes count here; kErrorDiskFull, the runtime's own number, gives false.
bool IsDiskFullError(int code) { return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL; }

// A message of nothing but blanks and full stops comes back empty.
std::string TrimmedSysErrorMessage(int code) {
  std::string message = SysErrorMessage(code);
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
  return message;
}

void RaiseCannotCreate(const std::string& path, int code) {
  throw EFCreateError(Format("Cannot create file \"%s\". %s", path.c_str(), TrimmedSysErrorMessage(code).c_str()));
}

void RaiseCannotShow(const std::string& path, int code) {
  // Code 0 means success, whose system text would contradict the failure being reported.
  if (code == 0) code = ERROR_NO_ASSOCIATION;
  throw EOSError(Format("Cannot show file \"%s\". %s", path.c_str(), TrimmedSysErrorMessage(code).c_str()));
}

std::string InOutErrorMessage(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "File not found";
    case ERROR_PATH_NOT_FOUND:
      return "Invalid filename";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "Too many open files";
    case ERROR_ACCESS_DENIED:
      return "File access denied";
    case kErrorReadBeyondEnd:
      return "Read beyond end of file";
    case kErrorDiskFull:
      return "Disk full";
    case kErrorInvalidNumericInput:
      return "Invalid numeric input";
    default:
      // Any other code keeps its number in the text: 999 gives "I/O error 999".
      return Format("I/O error %d", code);
  }
}

std::string FailureReportText(const Exception& e, const std::string& module_name) {
  return FailureReportText(e, module_name, e.Message());
}

std::string FailureReportText(const Exception& e, const std::string& module_name, std::string message) {
  // The message is a copy, so the exception keeps its own text; an empty one becomes a lone full
  // stop.
  if (message.empty() || message.back() != '.') message += '.';
  // The address is only a marker for the reader of the report: the low
  // 32 bits of the failure object's address.
  auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&e));
  return Format("Exception %s in module %s at %08X.\r\n", e.ClassName(), module_name.c_str(),
                static_cast<unsigned>(address)) +
         message + "\r\n";
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // Measuring uses up an argument list, so it gets a copy and args stays fresh for the writing
  // pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // A negative n, a formatting error, yields an empty string.
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminating null: "I/O error 5" measures 11 and needs 12.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}
