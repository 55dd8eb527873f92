// The system calls behind the platform's files in a browser (see
// file_io.h): the page's worker keeps the files, and the module reaches
// them through the functions it gives the module (web/worker.js). A file
// to read is one the user chose, read a piece at a time; a scratch file is
// a file of the page's private file system, or memory of the worker's;
// files written are the user's targets (see output_file_web.cpp).
#include <emscripten.h>

#include <string>

#include "platform/file_io.h"

// NOLINTBEGIN: the bodies are JavaScript.
EM_JS(int, kvd_web_open, (const char* name, double* size),
      { return Module.kvdFiles.open(UTF8ToString(name), size, HEAPF64); });
EM_JS(double, kvd_web_read, (int handle, void* data, double n),
      { return Module.kvdFiles.read(handle, data, n, HEAPU8); });
EM_JS(int, kvd_web_seek, (int handle, double position), { return Module.kvdFiles.seek(handle, position); });
EM_JS(double, kvd_web_read_at, (int handle, double offset, void* data, double n),
      { return Module.kvdFiles.readAt(handle, offset, data, n, HEAPU8); });
EM_JS(int, kvd_web_write_at, (int handle, double offset, const void* data, double n),
      { return Module.kvdFiles.writeAt(handle, offset, data, n, HEAPU8); });
EM_JS(int, kvd_web_scratch, (void), { return Module.kvdFiles.scratch(); });
EM_JS(int, kvd_web_close, (int handle), { return Module.kvdFiles.close(handle); });
// NOLINTEND

namespace file_io {

int OpenForReading(const std::string& path, bool /*deny_write: the page's files do not change*/, intptr_t& handle,
                   uint64_t& size) {
  double bytes = 0;
  const int opened = kvd_web_open(path.c_str(), &bytes);
  if (opened < 0) return -opened;
  handle = opened;
  size = static_cast<uint64_t>(bytes);
  return 0;
}

int64_t Read(intptr_t handle, void* data, size_t n, int& error) {
  const double got = kvd_web_read(static_cast<int>(handle), data, static_cast<double>(n));
  if (got < 0) {
    error = static_cast<int>(-got);
    return -1;
  }
  return static_cast<int64_t>(got);
}

int Seek(intptr_t handle, uint64_t position) {
  return kvd_web_seek(static_cast<int>(handle), static_cast<double>(position));
}

int64_t ReadAt(intptr_t handle, uint64_t offset, void* data, size_t n, int& error) {
  const double got =
      kvd_web_read_at(static_cast<int>(handle), static_cast<double>(offset), data, static_cast<double>(n));
  if (got < 0) {
    error = static_cast<int>(-got);
    return -1;
  }
  return static_cast<int64_t>(got);
}

int WriteAllAt(intptr_t handle, uint64_t offset, const unsigned char* data, size_t n) {
  return kvd_web_write_at(static_cast<int>(handle), static_cast<double>(offset), data, static_cast<double>(n));
}

int CreateScratch(intptr_t& handle) {
  const int created = kvd_web_scratch();
  if (created < 0) return -created;
  handle = created;
  return 0;
}

int Close(intptr_t& handle) {
  int code = 0;
  if (handle != kNoHandle) code = kvd_web_close(static_cast<int>(handle));
  handle = kNoHandle;
  return code;
}

}  // namespace file_io
