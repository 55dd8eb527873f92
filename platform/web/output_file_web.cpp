// Output files in a browser (see output_file.h): the worker gives the
// target a file of its own, in the page's private file system or in its
// memory, that the user sees only once it is complete (as a download made
// of it), and drops it otherwise.
#include <emscripten.h>

#include <string>

#include "platform/file_io.h"
#include "platform/output_file.h"

// NOLINTBEGIN: the bodies are JavaScript.
EM_JS(int, kvd_web_create_target, (const char* name), { return Module.kvdFiles.createTarget(UTF8ToString(name)); });
EM_JS(int, kvd_web_commit_target, (int handle), { return Module.kvdFiles.commitTarget(handle); });
EM_JS(void, kvd_web_discard_target, (int handle), { Module.kvdFiles.discardTarget(handle); });
// NOLINTEND

// The worker keeps all there is of the file.
struct TOutputFile::TSystemSide {};

void TOutputFile::TSystemSideFree::operator()(TSystemSide* side) const { delete side; }

int TOutputFile::CreateTemporary() {
  const int created = kvd_web_create_target(target_.c_str());
  if (created < 0) return -created;
  handle_ = created;
  return 0;
}

int TOutputFile::PutInPlace() {
  const int code = kvd_web_commit_target(static_cast<int>(handle_));
  handle_ = file_io::kNoHandle;
  return code;
}

void TOutputFile::RemoveTemporary() {
  if (handle_ != file_io::kNoHandle) kvd_web_discard_target(static_cast<int>(handle_));
  handle_ = file_io::kNoHandle;
}

// The page's files grow as they are written, and say so when they cannot.
int TOutputFile::EnsureRoom(uint64_t) { return 0; }
bool TOutputFile::TakeRoom(uint64_t, uint64_t) const { return false; }
void TOutputFile::GiveBackRoom() {}
