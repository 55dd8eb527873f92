// The system calls behind TInputFile and TOutputFile, one version a
// platform (platform/linux/files_linux.cpp, platform/win32/files_win32.cpp).
// Errors are system error codes; 0 is success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace file_io {

constexpr intptr_t kNoHandle = -1;

// Opens an existing file (not a folder) for reading and tells its size.
int OpenForReading(const std::string& path, bool deny_write, intptr_t& handle, uint64_t& size);
// Reads up to n bytes: the count read, 0 at the end of the file, or -1 with
// the error in `error`.
int64_t Read(intptr_t handle, void* data, size_t n, int& error);
int Seek(intptr_t handle, uint64_t position);
// Writes all n bytes.
int WriteAll(intptr_t handle, const unsigned char* data, size_t n);
// Closes the handle, if any, and forgets it.
int Close(intptr_t& handle);
// Runs `run` with the signals that end a program (SIGINT, SIGTERM, SIGHUP)
// held off on Linux; a thread started meanwhile keeps them blocked for
// good. On Windows it just runs it.
void WithEndSignalsBlocked(const std::function<void()>& run);

}  // namespace file_io
