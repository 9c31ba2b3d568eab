// The kernel object behind a camera stream handle: one opened stream of the
// camera, and per image buffer a record with the block information mapped
// into the application. Buffers are known under both addresses of their
// memory, the driver's and the application's.
#pragma once

#include "kernel/krnlobject.h"
#include "krnl0lib/camera/camerahandlercontexts.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/gentl.h"
#include "ktree.h"

#include <cstdint>

namespace QXC {

class KrnlCameraDevice;

struct CameraBufferRecord {
  uint64_t reserved = 0;
  GenTlBuffer* buffer = nullptr;
  QXCameraBlock* applicationBlock = nullptr;
  QXCameraBlock* driverBlock = nullptr;
};

class KrnlCameraStream : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeCameraStream;

  KrnlCameraStream(int32_t type, const _string<char>& name, uint32_t flags, KrnlCameraDevice* camera = nullptr);
  ~KrnlCameraStream() override;

  // Takes an opened stream over and hooks its two callbacks to this object.
  int32_t attachStream(GenTlStream* opened);

  int32_t allocBuffer(void** applicationAddress, void** driverAddress, int32_t size);
  // Either address of a buffer.
  int32_t queueBuffer(const void* address);
  // The oldest delivered buffer, in the application's or the driver's view;
  // blockRecord (may be null) receives its filled block information.
  int32_t receiveBuffer(void** image, void** blockRecord, bool applicationView);
  // Every buffer again at size bytes (0: the camera's payload size).
  int32_t reallocBuffers(int32_t size);
  // Leaves the camera's stream set, stops and empties the stream, frees
  // every buffer and deletes the stream.
  int32_t close();

  int32_t onBufferDelivered(GenTlStream* source);
  int32_t onStreamError(GenTlStream* source, GenTlErrorEvent* event);

  // The block information of a received buffer.
  static void fillBlock(GenTlBuffer* buffer, QXCameraBlock* block);

  KrnlCameraDevice* camera;
  GenTlStream* stream = nullptr;  // owned
  _Map<const void*, CameraBufferRecord*> buffers;
  CameraRecvImageSlot imageSlot;
  CameraDroppedImageSlot droppedSlot;
  CameraStreamErrorSlot errorSlot;

 private:
  void _enter(CameraBufferRecord* record);
  void _forget(CameraBufferRecord* record);
  static void _freeRecord(CameraBufferRecord* record);
};

}  // namespace QXC
