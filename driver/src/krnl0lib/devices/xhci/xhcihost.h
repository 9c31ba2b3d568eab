// The XHCI host of the running system: a PCI node whose device-table kind
// names an XHCI controller starts the controller when Windows starts the
// node and shows every connected USB device as a USB node below it; the
// host goes when the node stops.
#pragma once

#include <cstdint>

namespace QXC {

class PciNode;

constexpr uint32_t kDriverKindXhci = 0x39;

// 0 or the code of the failed start (reported); the node keeps the host.
int32_t _startXhciHost(PciNode* node);
// Withdraws the USB nodes and releases the controller; no-op without host.
void _stopXhciHost(PciNode* node);

}  // namespace QXC
