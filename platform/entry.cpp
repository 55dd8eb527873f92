// Runs the program's body with the failure report around it (entry.h).
#include "platform/entry.h"

#include <new>

#include "platform/dialogs.h"
#include "platform/forms.h"
#include "platform/sysutils.h"

int RunProgram() {
  try {
    ProgramMain();
  } catch (const Exception& e) {
    ShowException(e);
    return 1;
  } catch (const std::bad_alloc&) {
    ShowException(EOutOfMemory("Out of memory"));
    return 1;
  }
  return 0;
}
