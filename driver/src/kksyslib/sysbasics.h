// The synchronisation basics (events, mutexes, timers, waitables) live in the hardware layer
// (hw/sysbasics.h), below every library that uses them; the others include them
// by this name.
#pragma once

#include "hw/sysbasics.h"
