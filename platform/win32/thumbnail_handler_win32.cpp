// Which thumbnail handler DLLs this system loads: a 64-bit Explorer only a
// 64-bit one, from the 64-bit view of the classes; 32-bit programs (their
// file dialogs) a 32-bit one, from the 32-bit view.
#include "platform/thumbnail_handler.h"

namespace {

const char kHandler32[] = "KVDThumbnail32.dll";
const char kHandler64[] = "KVDThumbnail64.dll";

// True for a 32-bit process on 64-bit Windows.
bool RunsUnderWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

}  // namespace

std::vector<TThumbnailHandler> ThumbnailHandlers() {
  if (sizeof(void*) == 8) return {{kHandler64, KEY_WOW64_64KEY}};
  if (!RunsUnderWow64()) return {{kHandler32, 0}};
  return {{kHandler32, KEY_WOW64_32KEY}, {kHandler64, KEY_WOW64_64KEY}};
}

std::vector<std::string> ThumbnailHandlerFiles() { return {kHandler32, kHandler64}; }
