// Declarations only, for the macOS syntax check: the system's <fcntl.h> plus
// the flag that macOS documents for open(2) and this system's header lacks.
#pragma once

#include_next <fcntl.h>

#ifndef O_EVTONLY
#define O_EVTONLY 0x00008000  // descriptor requested for event notifications only
#endif
