// The kernel object behind a camera stream handle: one opened stream of the
// camera, and per image buffer a record with the block information mapped
// into the application. Buffers are known under both addresses of their
// memory, the driver's and the application's.
#pragma once

#include "kernel/handle.h"
#include "kernel/krnlobject.h"
#include "kernel/tasksync.h"
#include "klock.h"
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
  // Either address of a buffer. Any level; kHandleTerminated once close has
  // begun.
  int32_t queueBuffer(const void* address);
  // The oldest delivered buffer, in the application's or the driver's view;
  // blockRecord (may be null) receives its filled block information. Any
  // level; kHandleTerminated once close has begun.
  int32_t receiveBuffer(void** image, void** blockRecord, bool applicationView);
  // Runs use on the stream while no announce, realloc or close runs (task
  // level): use's result, or kHandleTerminated once close has begun.
  template <typename Use>
  int32_t useStream(Use use) {
    _ChangeGuard change(this);
    if (closing || stream == nullptr) return kHandleTerminated;
    return use(stream);
  }
  // Runs look on the buffer map under its lock, unless close has begun
  // (then false without running it).
  template <typename Look>
  bool lookAtBuffers(Look look) {
    _BufferGuard guard(this);
    if (closing) return false;
    look(buffers);
    return true;
  }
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
  // The image path (queue, receive, the chunk lookup) runs on the caller's
  // own thread at any level, beside announce, realloc and close at task
  // level: the map, closing and replacing change only under this lock, and
  // the image path does its whole work on the stream under it.
  SpinLock bufferLock;
  // Announce, realloc and close one at a time: each may block in between.
  TaskMutex changeMutex;
  // Set under bufferLock when close begins: the image path no longer
  // touches the stream.
  uint8_t closing = 0;
  // A realloc is replacing the buffers: the image path finds none.
  uint8_t replacing = 0;
  CameraRecvImageSlot imageSlot;
  CameraDroppedImageSlot droppedSlot;
  CameraStreamErrorSlot errorSlot;

 private:
  class _BufferGuard {
   public:
    explicit _BufferGuard(KrnlCameraStream* owner) : lock_(owner->bufferLock), held_(lock_.request()) {}
    ~_BufferGuard() {
      if (held_) lock_.release();
    }
    _BufferGuard(const _BufferGuard&) = delete;
    _BufferGuard& operator=(const _BufferGuard&) = delete;

   private:
    SpinLock& lock_;
    bool held_;
  };
  // Holds changeMutex for a scope where a task runs it (a destructor on a
  // Windows thread finds nothing left to change).
  class _ChangeGuard {
   public:
    explicit _ChangeGuard(KrnlCameraStream* owner);
    ~_ChangeGuard() {
      if (held_) mutex_.release();
    }
    _ChangeGuard(const _ChangeGuard&) = delete;
    _ChangeGuard& operator=(const _ChangeGuard&) = delete;

   private:
    TaskMutex& mutex_;
    bool held_;
  };

  void _enter(CameraBufferRecord* record);
  void _forget(CameraBufferRecord* record);
  // Drops the camera's chunk registrations into buffer before it is freed.
  void _forgetChunks(GenTlBuffer* buffer);
  static void _freeRecord(CameraBufferRecord* record);
};

}  // namespace QXC
