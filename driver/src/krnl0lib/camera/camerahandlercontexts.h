// The handler slots of cameras and camera streams: each fills the context
// record its handler type delivers (the records are in camerarecords.h).
#pragma once

#include "kernel/krnlobject.h"
#include "krnl0lib/camera/camerarecords.h"

#include <cstdint>

namespace QXC {

// Type 3, on a camera: the last error the device reported.
class CameraErrorSlot : public OwnedCallContext {
 public:
  explicit CameraErrorSlot(KrnlObject* camera) : OwnedCallContext(kCameraHandlerError, camera) {}
  void* getContext(void* out) override;

  volatile int32_t code = 0;
};

// Type 8, on a camera: a camera event was queued.
class CameraEventSlot : public OwnedCallContext {
 public:
  explicit CameraEventSlot(KrnlObject* camera) : OwnedCallContext(kCameraHandlerEvent, camera) {}
  void* getContext(void* out) override;
};

// Type 1, on a stream: a filled buffer was delivered.
class CameraRecvImageSlot : public OwnedCallContext {
 public:
  explicit CameraRecvImageSlot(KrnlObject* stream) : OwnedCallContext(kCameraHandlerRecvImage, stream) {}
  void* getContext(void* out) override;

  KrnlObject* volatile camera = nullptr;
};

// Type 2, on a stream: a block was dropped (when no type 9 is installed).
class CameraDroppedImageSlot : public OwnedCallContext {
 public:
  explicit CameraDroppedImageSlot(KrnlObject* stream) : OwnedCallContext(kCameraHandlerDroppedImage, stream) {}
  void* getContext(void* out) override;

  KrnlObject* volatile camera = nullptr;
  volatile int64_t blockId = 0;
};

// Type 9, on a stream: a block was dropped, with the status that dropped it.
class CameraStreamErrorSlot : public OwnedCallContext {
 public:
  explicit CameraStreamErrorSlot(KrnlObject* stream) : OwnedCallContext(kCameraHandlerStreamError, stream) {}
  void* getContext(void* out) override;

  volatile int32_t code = 0;
  KrnlObject* volatile camera = nullptr;
  volatile int64_t blockId = 0;
};

}  // namespace QXC
