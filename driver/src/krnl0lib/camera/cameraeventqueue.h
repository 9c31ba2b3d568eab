// The queue through which a camera's device events reach the application:
// 256 packets of 540 data bytes in one block mapped into the application,
// a free list to fill from and a ready list to fetch from. Operations run
// side by side (one unit of the three-unit gate each); a resize takes all
// three units and so runs alone.
#pragma once

#include "kernel/tasksync.h"
#include "klist.h"
#include "krnl0lib/camera/camerarecords.h"
#include "ktree.h"

#include <cstdint>

namespace QXC {

#pragma pack(push, 1)
struct CameraEventPacket {
  int32_t capacity;  // always kPacketDataBytes
  uint8_t free;      // 1: in the free list or not handed out; 0: held by the application
  int32_t eventId;
  int64_t timestamp;
  int64_t blockId;
  int32_t channelIndex;
  int32_t dataLength;
  uint8_t* applicationData;
  uint8_t* driverData;
};
#pragma pack(pop)

class CameraEventQueue {
 public:
  static constexpr int32_t kPacketCount = 256;
  static constexpr int32_t kPacketDataBytes = 540;
  static constexpr uint32_t kBlockBytes = kPacketCount * kPacketDataBytes;
  static constexpr int32_t kGateUnits = 3;

  CameraEventQueue();
  ~CameraEventQueue();
  CameraEventQueue(const CameraEventQueue&) = delete;
  CameraEventQueue& operator=(const CameraEventQueue&) = delete;

  // A zeroed queue, then resized; null with the resize's error in *result.
  static CameraEventQueue* create(int32_t* result);

  int32_t resize();
  int32_t put(int32_t eventId, int64_t timestamp, int64_t blockId, int32_t channelIndex, const void* data,
              int32_t length);
  int32_t fetch(QXCameraEvent* record);
  int32_t release(const QXCameraEvent* record);

  TaskSemaphore gate;
  uint8_t* applicationBlock = nullptr;
  uint8_t* driverBlock = nullptr;
  // Driver address of a packet's data -> the packet; holds every packet.
  _Map<const uint8_t*, CameraEventPacket*> packets;
  _List<CameraEventPacket*> freeList;
  _List<CameraEventPacket*> readyList;
  TaskMutex mutex;
  int32_t outstanding = 0;

 private:
  void _freePackets();
};

}  // namespace QXC
