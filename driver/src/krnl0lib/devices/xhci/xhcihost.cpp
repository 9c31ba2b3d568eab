// Starting and stopping the XHCI host of a PCI node.
#include "krnl0lib/devices/xhci/xhcihost.h"

#include "cpl/errorreport.h"
#include "kernel/pcinode.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/xhciprotocol";
}

int32_t _startXhciHost(PciNode* node) {
  if (node->xhciHost != nullptr) return 0;
  XhciController* controller = nullptr;
  const int32_t code = XhciController::create(node, &controller);
  if (code != 0) return _reportError(code, "Failed to start XHCI controller", kSource, __LINE__);
  node->xhciHost = controller;
  // Devices already connected are handled here before the event thread exists, so this call and
  // the thread's own updatePorts do not overlap.
  controller->updatePorts();
  controller->startEventHandling();
  return 0;
}

void _stopXhciHost(PciNode* node) {
  XhciController* controller = node->xhciHost;
  if (controller == nullptr) return;
  node->xhciHost = nullptr;
  // Event handling ends first: its thread runs updatePorts, which could otherwise work on a port
  // while the loop detaches it. Ports count from 1.
  controller->stopEventHandling();
  for (uint32_t port = 1; port <= 32; ++port) controller->detachPort(port);
  controller->release();
}

}  // namespace QXC
