// The system calls behind the platform's files (TInputFile, TOutputFile,
// TScratchFile), one version a platform (platform/linux/file_io_linux.cpp,
// platform/win32/file_io_win32.cpp).
// Errors are system error codes; 0 is success.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace file_io {

constexpr intptr_t kNoHandle = -1;

// Opens an existing file (not a folder) for reading and tells its size.
int OpenForReading(const std::string& path, bool deny_write, intptr_t& handle, uint64_t& size);
// Reads up to n bytes: the count read, 0 at the end of the file, or -1 with
// the error in `error`.
int64_t Read(intptr_t handle, void* data, size_t n, int& error);
int Seek(intptr_t handle, uint64_t position);
// Reads up to n bytes at `offset`, without moving the file position (on
// Windows it does move): the count read, 0 at the end of the file, or -1
// with the error in `error`.
int64_t ReadAt(intptr_t handle, uint64_t offset, void* data, size_t n, int& error);
// Writes all n bytes at `offset`.
int WriteAllAt(intptr_t handle, uint64_t offset, const unsigned char* data, size_t n);
// Creates a nameless file for the program's own data in the system's
// temporary folder, gone when closed.
int CreateScratch(intptr_t& handle);
// Closes the handle, if any, and forgets it.
int Close(intptr_t& handle);

// Every transfer of file data that the platform's files make (TInputFile,
// TOutputFile, TScratchFile) passes here: a read into `memory` from file
// position `position`, or a write from `memory` to it, of n bytes. Tests
// watch where the buffers lie; nobody else does (null).
using TTransferWatch = void (*)(bool write, const void* memory, uint64_t position, size_t n);
inline std::atomic<TTransferWatch> transfer_watch{nullptr};
inline void Watch(bool write, const void* memory, uint64_t position, size_t n) {
  if (TTransferWatch watch = transfer_watch.load(std::memory_order_relaxed)) watch(write, memory, position, n);
}

}  // namespace file_io
