// Exception kinds, the failure report and the I/O error messages.
//
// Every failure in the programs is an exception derived from Exception.
// The program's entry catches them, reports the failure (see ShowException
// in dialogs.h) and ends the program with exit code 1. The few other places
// that catch one each have their reason and say it there: those that clean
// up and throw it on (a shown picture's empty folder, the desktop's record
// of its folders), those whose failure is no failure of the program
// (setup's folder removal, the BMP transparency note), the second pass of
// a read that was first tried in any order (graphics.cpp), the workers
// that hand a failure to the thread that waits for them (block_work.cpp),
// and the C API of the codec's library, which returns error codes.
#pragma once

#include <string>

class Exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  virtual ~Exception() = default;
  const std::string& Message() const { return message_; }
  // The kind as the failure report names it.
  virtual const char* ClassName() const { return "Exception"; }

 private:
  std::string message_;
};

// The names are class names, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KVD_EXCEPTION_KIND(Name, Base)                       \
  class Name : public Base {                                 \
   public:                                                   \
    using Base::Base;                                        \
    const char* ClassName() const override { return #Name; } \
  };

KVD_EXCEPTION_KIND(EStreamError, Exception)
KVD_EXCEPTION_KIND(EReadError, EStreamError)
KVD_EXCEPTION_KIND(EWriteError, EStreamError)
KVD_EXCEPTION_KIND(EFOpenError, EStreamError)
KVD_EXCEPTION_KIND(EFCreateError, EStreamError)
KVD_EXCEPTION_KIND(EInvalidGraphic, Exception)
KVD_EXCEPTION_KIND(ERegistryException, Exception)
KVD_EXCEPTION_KIND(EOutOfMemory, Exception)
KVD_EXCEPTION_KIND(EOSError, Exception)
#undef KVD_EXCEPTION_KIND
// NOLINTEND(bugprone-macro-parentheses)

// The I/O failure of the record files. Its message depends only on the code.
class EInOutError : public Exception {
 public:
  explicit EInOutError(int code);
  const char* ClassName() const override { return "EInOutError"; }
  int ErrorCode() const { return code_; }

 private:
  int code_;
};

// I/O error codes of our own, beside the system's error codes (which keep
// their ERROR_* names): the runtime's numbers, which no system code uses in
// this sense.
constexpr int kErrorReadBeyondEnd = 100;
constexpr int kErrorDiskFull = 101;
constexpr int kErrorInvalidNumericInput = 106;

// "File not found", "Disk full", ... or "I/O error <code>".
std::string InOutErrorMessage(int code);

// The system's error code of the last failed call.
int LastSystemError();
// Whether a write stopped for lack of space.
bool IsDiskFullError(int code);
// The system's message text for a system error code.
std::string SysErrorMessage(int code);
// The same without the blanks and full stops at its end, to stand inside a
// sentence of ours.
std::string TrimmedSysErrorMessage(int code);
// Raises EFCreateError: Cannot create file "<path>". <the system's message>
[[noreturn]] void RaiseCannotCreate(const std::string& path, int code);

// Raises EOSError: Cannot show file "<path>". <the system's message>, when
// the shell could start nothing to show the file.
[[noreturn]] void RaiseCannotShow(const std::string& path, int code);

// "Exception <kind> in module <exe> at <address>.\r\n<message>.\r\n"
std::string FailureReportText(const Exception& e, const std::string& module_name);
// The same with the message given (the failure's own, made fit to show).
std::string FailureReportText(const Exception& e, const std::string& module_name, std::string message);

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
