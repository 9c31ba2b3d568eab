// The kernel object through which a process names an XHCI host controller:
// the controller's PCI node, on which the camera service seeks USB3 Vision
// cameras. The object does not own the controller; it holds a reference on
// the node, so that the node stays valid for as long as the handle lives
// even when Windows removes the device meanwhile.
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

  // Takes a reference on controllerNode (the caller holds one of its own).
  KrnlXhciController(int32_t type, const _string<char>& name, uint32_t flags, PciNode* controllerNode);
  ~KrnlXhciController() override;
  KrnlXhciController(const KrnlXhciController&) = delete;
  KrnlXhciController& operator=(const KrnlXhciController&) = delete;

  PciNode* const node;
};

}  // namespace QXC
