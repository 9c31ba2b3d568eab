// The kernel object through which a process names an XHCI host controller:
// the controller's PCI node, on which the camera service seeks USB3 Vision
// cameras. The object does not own the controller; the node's host lives as
// long as Windows keeps the node started.
#pragma once

#include "kernel/krnlobject.h"

#include <cstdint>

namespace QXC {

class PciNode;

// The object type of an XHCI host controller.
constexpr int32_t kTypeXhciController = 100;

class KrnlXhciController final : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeXhciController;

  KrnlXhciController(int32_t type, const _string<char>& name, uint32_t flags, PciNode* controllerNode)
      : KrnlHandle(type, name, flags), node(controllerNode) {}

  PciNode* node;
};

}  // namespace QXC
