// The Windows shell reads the file type and its verbs from the registry:
// there is nothing more to write.
#include "platform/desktop.h"

void RegisterDesktop(const std::string& /*converter*/) {}

void UnregisterDesktop() {}
