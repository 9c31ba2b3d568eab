// The I/O port access and bus data live in the hardware layer
// (hw/sysioport.h), below every library that uses them; the others include them
// by this name.
#pragma once

#include "hw/sysioport.h"
