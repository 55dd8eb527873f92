// Small files read and written whole on Linux: a hive of the registry
// stand-in, a desktop file, a record of the desktop's folders. Errors are
// errno values (0: done).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class TLinks { kFollow, kRefuse };

// The contents of the regular file `path`, in `text`: ENOENT when there is
// none, ELOOP for a link under TLinks::kRefuse, EINVAL for anything but a
// regular file (a FIFO or a device is never waited on), EFBIG when it holds
// more than `max_size` bytes, else the error of the open or of a read. It is
// read to its end, whatever its size said when it was opened.
int ReadWholeFile(const std::string& path, std::string& text, TLinks links = TLinks::kFollow,
                  size_t max_size = SIZE_MAX);

// Puts `text` in place of the file `path` in one step, so that a crash
// leaves the old file or the new one, never a part: a temporary file in the
// same folder, named `temporary_prefix` and six random characters, with
// `mode` (exactly, whatever the umask), flushed to the disk, renamed over
// `path`, and the folder flushed after it. On a failure the temporary file
// is gone and `path` as it was.
int WriteWholeFile(const std::string& path, std::string_view text, mode_t mode, const std::string& temporary_prefix);
