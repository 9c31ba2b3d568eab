// The call contexts of the attach and detach handler slots of a camera
// interface: each holds the camera description that the discovery pass
// writes just before it signals the slot.
#pragma once

#include "kernel/krnlobject.h"
#include "krnl0lib/camera/camerarecords.h"

#include <cstdint>

namespace QXC {

// Handler types 6 and 7: the 404-byte camera description.
class CameraAttachDetachContext final : public OwnedCallContext {
 public:
  CameraAttachDetachContext(int32_t type, KrnlObject* controller) : OwnedCallContext(type, controller) {}
  // type, controller handle, the record (412 bytes).
  void* getContext(void* out) override;

  QXCameraInfo info{};
};

// Handler types 4 and 5: the 378-byte GigE Vision description.
class CameraGevAttachDetachContext final : public OwnedCallContext {
 public:
  CameraGevAttachDetachContext(int32_t type, KrnlObject* controller) : OwnedCallContext(type, controller) {}
  // type, controller handle, the record (386 bytes).
  void* getContext(void* out) override;

  QXCameraInfoGev info{};
};

}  // namespace QXC
