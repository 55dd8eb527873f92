// The processors of the web page's module: what its runtime reports.
#include "platform/processors.h"

int ProcessorsToRunOn() { return ProcessorsOfTheMachine(); }
