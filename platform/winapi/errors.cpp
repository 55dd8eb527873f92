// Linux errno values as Windows system error codes, and a failure of a
// Win32 stand-in function recorded as its last error (see errors.h).
#include "platform/winapi/errors.h"

#include <cerrno>

namespace {

// Both translations search one table from the top and stop at the first match, so the order of its
// rows decides what a shared code turns back into. Errno values the table lacks travel inside the
// code itself, under this bit, and come back unchanged. Fail and ErrnoCode build on the same
// lookup.
constexpr int kCustomerBit = 0x20000000;

struct ErrorPair {
  int err;
  int code;
};

// First match wins in both directions.
constexpr ErrorPair kErrors[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},      {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},       {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},        {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},       {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},      {EIO, ERROR_WRITE_FAULT},
    {EBUSY, ERROR_SHARING_VIOLATION},    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EEXIST, ERROR_FILE_EXISTS},         {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL},           {EFBIG, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},           {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
};

}  // namespace

int ErrnoToSystemError(int err) {
  for (const ErrorPair& pair : kErrors) {
    if (pair.err == err) return pair.code;
  }
  return kCustomerBit | err;
}

// Not an exact inverse: ENFILE becomes ERROR_TOO_MANY_OPEN_FILES, which comes back as EMFILE, the
// earlier row. The bit is tested first, since such codes are never in the table.
int SystemErrorToErrno(int code) {
  if (code & kCustomerBit) return code & ~kCustomerBit;
  for (const ErrorPair& pair : kErrors) {
    if (pair.code == code) return pair.err;
  }
  return 0;
}

int ErrnoCode() { return ErrnoToSystemError(errno); }

BOOL Fail(int err) {
  SetLastError(static_cast<DWORD>(ErrnoToSystemError(err)));
  return FALSE;
}
