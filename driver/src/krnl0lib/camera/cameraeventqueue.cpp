/*
 * Carries camera events from the driver to the application through a fixed pool of packets. put
 * takes a packet from the free list, fills it and appends it to the ready list; fetch hands out
 * the oldest ready one as a record; release finds it again by its driver address and returns it to
 * the free list. The mutex guards both lists and the count of packets handed out, and the gate
 * keeps resize apart from the other operations. put has packets to fill only after a resize has
 * succeeded, so create runs one before it returns a queue.
 */
#include "krnl0lib/camera/cameraeventqueue.h"

#include "cpl/errorreport.h"
#include "kksyslib/sysmemory.h"
#include "krnl0lib/camera/cameraerror.h"

#include <cstring>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/camera/cameraeventqueue";
constexpr int32_t kWaitForever = 0;

// Holds gate units for the life of a scope. A failed request is remembered as 0 units, so the
// destructor gives back only what was really taken.
class GateUnits {
 public:
  GateUnits(TaskSemaphore& gate, int32_t units) : gate_(gate), units_(gate.request(units, kWaitForever) == 0 ? units : 0) {}
  ~GateUnits() {
    if (units_ != 0) gate_.release(units_);
  }
  GateUnits(const GateUnits&) = delete;
  GateUnits& operator=(const GateUnits&) = delete;

 private:
  TaskSemaphore& gate_;
  int32_t units_;
};

// The same for the mutex. Declared after a GateUnits, it is destroyed first, so the mutex is free
// again before the gate unit goes back.
class MutexHold {
 public:
  explicit MutexHold(TaskMutex& mutex) : mutex_(mutex), held_(mutex.request(kWaitForever) == 0) {}
  ~MutexHold() {
    if (held_) mutex_.release();
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  TaskMutex& mutex_;
  bool held_;
};

}  // namespace

CameraEventQueue::CameraEventQueue() : gate(kGateUnits, kGateUnits) {}

CameraEventQueue::~CameraEventQueue() {
  _freePackets();
  _freeMappedMem(driverBlock);
}

CameraEventQueue* CameraEventQueue::create(int32_t* result) {
  auto* queue = new CameraEventQueue();
  *result = queue->resize();
  if (*result != 0) {
    delete queue;
    return nullptr;
  }
  return queue;
}

void CameraEventQueue::_freePackets() {
  // The map is the owner's list: it also reaches packets that are in neither list because the
  // application holds them.
  for (auto i = packets.begin(); i != packets.end(); i.increment()) delete i->value;
  packets.clear();
  freeList.clear();
  readyList.clear();
}

int32_t CameraEventQueue::resize() {
  // One unit after another: operations in flight finish, none starts.
  GateUnits first(gate, 1), second(gate, 1), third(gate, 1);
  MutexHold hold(mutex);
  // A fetched record points into the current block, so the block must stay until each fetched
  // packet has been released.
  if (outstanding >= 1) {
    return _reportError(CAMERA_NOT_QUEUED, "Cannot resize camera event queue, old event not queued.", kSource, __LINE__);
  }
  freeList.clear();
  readyList.clear();
  void* application = nullptr;
  void* driver = nullptr;
  // The new block is obtained before the old one is given up, so a failure leaves the old block
  // and its packets usable.
  if (!_allocMappedMem(&application, &driver, kBlockBytes)) {
    // Both lists are already empty here, so the free list is rebuilt from the map. Events that
    // were ready but not fetched are lost, as they are when the resize succeeds.
    for (auto i = packets.begin(); i != packets.end(); i.increment()) {
      i->value->free = 1;
      freeList.append(i->value);
    }
    return _reportError(CAMERA_QUEUE_NO_MEMORY, "Cannot resize camera event queue, allocation failed.", kSource, __LINE__);
  }
  _freePackets();
  _freeMappedMem(driverBlock);
  applicationBlock = static_cast<uint8_t*>(application);
  driverBlock = static_cast<uint8_t*>(driver);
  for (int32_t k = 0; k < kPacketCount; ++k) {
    auto* packet = new CameraEventPacket{};
    // Both mappings are cut at the same offsets: packet 2 starts at byte 1080 of each, and packet
    // 255 ends at 138240, the block's size.
    uint8_t* data = driverBlock + k * kPacketDataBytes;
    packet->capacity = kPacketDataBytes;
    packet->free = 1;
    packet->applicationData = applicationBlock + k * kPacketDataBytes;
    packet->driverData = data;
    // Keyed by a copy: the packed record's field is not aligned.
    packets.insert(data, packet);
    freeList.append(packet);
  }
  return 0;
}

int32_t CameraEventQueue::put(int32_t eventId, int64_t timestamp, int64_t blockId, int32_t channelIndex,
                              const void* data, int32_t length) {
  GateUnits unit(gate, 1);
  MutexHold hold(mutex);
  if (freeList.size() == 0) {
    return _reportError(QXERROR_NO_MEMORY, "Cannot recv camera event, no packets in input queue.", kSource, __LINE__);
  }
  CameraEventPacket* packet = *freeList.begin();
  // Lengths 0 to 540 pass. The packet leaves the free list only after this test, so a refused
  // event costs no packet.
  if (length < 0 || packet->capacity < length) {
    return _reportError(QXERROR_NO_MEMORY, "Cannot recv camera event, event data too large (%d).", kSource, __LINE__,
                        length);
  }
  freeList.erase(freeList.begin());
  packet->eventId = eventId;
  packet->timestamp = timestamp;
  packet->blockId = blockId;
  packet->channelIndex = channelIndex;
  packet->dataLength = length;
  if (length > 0 && data != nullptr) std::memcpy(packet->driverData, data, size_t(length));
  readyList.append(packet);
  return 0;
}

int32_t CameraEventQueue::fetch(QXCameraEvent* record) {
  GateUnits unit(gate, 1);
  CameraEventPacket* packet = nullptr;
  {
    MutexHold hold(mutex);
    if (readyList.size() == 0) return QXERROR_NO_DATA;
    packet = *readyList.begin();
    readyList.erase(readyList.begin());
    ++outstanding;
    // Cleared under the mutex, so that a release cannot see the packet taken
    // and still free.
    packet->free = 0;
  }
  // Filled outside the mutex: the packet is now in neither list, so put cannot reuse it, and the
  // gate unit held here keeps resize from deleting it.
  record->structSize = sizeof(QXCameraEvent);
  record->eventId = packet->eventId;
  record->timestamp = packet->timestamp;
  record->blockId = packet->blockId;
  record->streamChannel = packet->channelIndex;
  record->dataLength = packet->dataLength;
  record->data = reinterpret_cast<uint64_t>(packet->applicationData);
  record->driverData = reinterpret_cast<uint64_t>(packet->driverData);
  return 0;
}

int32_t CameraEventQueue::release(const QXCameraEvent* record) {
  GateUnits unit(gate, 1);
  MutexHold hold(mutex);
  // Only the driver address identifies the packet; the record's other fields are ignored. An
  // address that is not exactly the start of a packet's data is not found.
  auto found = packets.find(reinterpret_cast<const uint8_t*>(record->driverData));
  if (found == packets.end()) {
    return _reportError(QXERROR_BAD_PARAMETER, "Cannot release camera event, invalid event data pointer.", kSource,
                        __LINE__);
  }
  CameraEventPacket* packet = found->value;
  // Tested under the mutex: two releases of one record cannot both pass.
  if (packet->free != 0) {
    return _reportError(QXERROR_BAD_PARAMETER, "Cannot release camera event, event already queued.", kSource,
                        __LINE__);
  }
  --outstanding;
  packet->free = 1;
  freeList.append(packet);
  return 0;
}

}  // namespace QXC
