// The system log lives in the hardware layer (hw/debuglog.h), below every
// library that writes it; the services include it by this name, with the
// debug service's message sinks.
#pragma once

#include "hw/debuglog.h"
#include "krnl0lib/frame/msgsink.h"
