// Installs the real-time core's answers to the layers below it
// (hw/realtimecore.h, krnl0lib/frame/realtimecalls.h): the composition root
// at the driver's start, the core itself when its task operations go in and
// whenever it makes a dispatcher.
#pragma once

namespace QXC {

void _offerRealTimeCoreCalls();

}  // namespace QXC
