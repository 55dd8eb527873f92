// Whole writes to a file descriptor, for the Linux side.
#pragma once

#include <cstddef>

// Writes all `size` bytes, going on after interrupted and partial writes.
// Returns 0, or the errno value of the failure (ENOSPC when a write took
// nothing).
int WriteFully(int fd, const void* data, size_t size);
