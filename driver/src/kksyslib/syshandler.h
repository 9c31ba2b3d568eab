// The driver's Windows-side timer lives in the hardware layer
// (hw/syshandler.h), below every library that uses it; the others include it
// by this name.
#pragma once

#include "hw/syshandler.h"
