#include "platform/winapi/errors.h"

#include <cerrno>

namespace {

constexpr int kCustomerBit = 0x20000000;

struct ErrorPair {
  int err;
  int code;
};

// First match wins in both directions.
constexpr ErrorPair kErrors[] = {
    {ENOENT, 2},        // ERROR_FILE_NOT_FOUND
    {ENOTDIR, 3},       // ERROR_PATH_NOT_FOUND
    {EMFILE, 4},        // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},
    {EACCES, 5},        // ERROR_ACCESS_DENIED
    {EPERM, 5},
    {EROFS, 5},
    {EISDIR, 5},
    {EBADF, 6},         // ERROR_INVALID_HANDLE
    {ENOMEM, 8},        // ERROR_NOT_ENOUGH_MEMORY
    {EXDEV, 17},        // ERROR_NOT_SAME_DEVICE
    {EIO, 29},          // ERROR_WRITE_FAULT
    {EBUSY, 32},        // ERROR_SHARING_VIOLATION
    {ETXTBSY, 32},
    {EEXIST, 80},       // ERROR_FILE_EXISTS
    {EINVAL, 87},       // ERROR_INVALID_PARAMETER
    {ENOSPC, 112},      // ERROR_DISK_FULL
    {EFBIG, 112},
    {EDQUOT, 112},
    {ENAMETOOLONG, 206},  // ERROR_FILENAME_EXCED_RANGE
    {ENOTEMPTY, 145},   // ERROR_DIR_NOT_EMPTY
    {ELOOP, 1921},      // ERROR_CANT_RESOLVE_FILENAME
};

}  // namespace

int ErrnoToSystemError(int err) {
  for (const ErrorPair& pair : kErrors) {
    if (pair.err == err) return pair.code;
  }
  return kCustomerBit | err;
}

int SystemErrorToErrno(int code) {
  if (code & kCustomerBit) return code & ~kCustomerBit;
  for (const ErrorPair& pair : kErrors) {
    if (pair.code == code) return pair.err;
  }
  return 0;
}
