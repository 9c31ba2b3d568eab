// The registry classes and the configuration readers live in the hardware layer
// (hw/sysreg.h), below every library that uses them; the others include them
// by this name.
#pragma once

#include "hw/sysreg.h"
