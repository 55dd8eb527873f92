// The scaled decoder is libkvd's (libkvd/kvd_thumbnail.h); this name of it
// stays for the code that includes it from here.
#pragma once

#include "libkvd/kvd_thumbnail.h"
