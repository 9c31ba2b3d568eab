// The GenTL data stream module (DS_HANDLE): the consumer's buffers through
// announce, queue, fill from the backend's images, the new-buffer event,
// revoke; the stream register map with the stream's counters.
#pragma once

#include "ZvGenTLEvent.h"
#include "ZvGenTLModuleBase.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace NXI {
// Declared without their definitions: references, pointers and shared_ptr members need no more, so
// users of this header are spared nxi/nxi.h.
class DataStreamInterface;
class EventListenerWrapper;
class Frame;
class ModuleInterface;
struct CallbackUserData;
}  // namespace NXI

class ZvGevRemoteDevice;

// One announced buffer; the consumer's BUFFER_HANDLE is its address.
class ZvGevBuffer final : public ZvGenTLEventBuffer {
 public:
  // Does not take ownership of memory or user; null memory makes a buffer that borrows driver
  // images.
  ZvGevBuffer(void* memory, size_t size, void* user);
  BUFFER_HANDLE Handle() override { return this; }
  void* UserPointer() override { return user_; }
  void ClearQueued() override;
  GC_ERROR GetInfo(BUFFER_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size);

 private:
  friend class ZvGevDataStream;
  std::mutex lock_;
  // The consumer's memory, or the address of the borrowed image, which is null while nothing is
  // borrowed.
  void* memory_;
  size_t size_;
  void* user_;
  uint64_t timestamp_ = 0;
  uint8_t newData_ = 0;
  // Stays 1 from queuing through delivery, so it does not mean that the buffer is still in input_.
  uint8_t queued_ = 0;
  uint8_t acquiring_ = 0;
  uint64_t sizeFilled_ = 0;
  uint64_t width_ = 0;
  uint64_t height_ = 0;
  uint64_t frameID_ = 0;
  uint8_t imagePresent_ = 0;
  uint64_t pixelFormat_ = 0;
  // Fixed at construction: 1 makes onEvent copy the image, 0 makes it lend the frame.
  uint8_t consumerMemory_;
  // The driver image a buffer without memory of its own borrows until it is queued again.
  std::shared_ptr<NXI::Frame> borrowed_;
};

// Lies in the range below -10000 that GenTL leaves to producers for their own codes.
constexpr GC_ERROR kZvErrResourceNotProvided = -10001;

class ZvGevDataStream final : public ZvGenTLModuleBase {
 public:
  ZvGevDataStream(ZvGevRemoteDevice* remote, uint32_t index, ZvGenTLModuleBase* device);
  ~ZvGevDataStream() override;
  // To be checked after construction, because a failed backend creation is not thrown.
  bool Created() const { return stream_ != nullptr; }

  bool HasPort() override { return true; }
  GC_ERROR ReadPort(uint64_t address, void* buffer, size_t* size) override;
  GC_ERROR WritePort(uint64_t address, const void* buffer, size_t* size) override;
  bool IsEventTypeSupported(EVENT_TYPE type) override {
    return type == EVENT_NEW_BUFFER || type == kZvEventDSAcquisition;
  }

  GC_ERROR Open();
  GC_ERROR Close();
  GC_ERROR AnnounceBuffer(void* buffer, size_t size, void* user, BUFFER_HANDLE* handle);
  GC_ERROR AssignAndAnnounceBuffer(void* buffer, size_t size, void* user, BUFFER_HANDLE* handle);
  GC_ERROR FlushQueue(ACQ_QUEUE_TYPE operation);
  GC_ERROR StartAcquisition(ACQ_START_FLAGS flags, uint64_t count);
  GC_ERROR StopAcquisition(ACQ_STOP_FLAGS flags);
  GC_ERROR GetInfo(STREAM_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size);
  GC_ERROR GetBufferID(uint32_t index, BUFFER_HANDLE* handle);
  GC_ERROR RevokeBuffer(BUFFER_HANDLE handle, void** buffer, void** user);
  GC_ERROR QueueBuffer(BUFFER_HANDLE handle);
  GC_ERROR GetBufferInfo(BUFFER_HANDLE handle, BUFFER_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                         size_t* size);

  // On the backend's event-handler thread.
  void onEvent(int32_t type, NXI::ModuleInterface* source, NXI::CallbackUserData* user);

 private:
  ZvGevBuffer* _findAnnounced(const void* handle);  // under poolLock_
  GC_ERROR _giveBack(ZvGevBuffer* buffer);
  GC_ERROR _requeueAll();

  uint8_t opened_ = 0;
  uint8_t acquiring_ = 0;
  ZvGevRemoteDevice* remote_;
  // Guards input_ and announced_. Take it before a buffer's lock, never after.
  std::mutex poolLock_;
  // Buffers waiting for an image, filled from the front; the pointers do not own, so a buffer must
  // leave here before it is destroyed.
  std::deque<ZvGevBuffer*> input_;
  // Owns the buffers in announcement order. Each is allocated on its own, so its address, which is
  // the consumer's handle, survives the vector's growth.
  std::vector<std::unique_ptr<ZvGevBuffer>> announced_;
  ZvString streamID_;
  // Counts buffers posted to the new-buffer event by onEvent; those that FlushQueue posts are not
  // included.
  uint64_t delivered_ = 0;
  uint64_t underruns_ = 0;
  uint32_t index_;
  HANDLE newDataEvent_ = nullptr;
  uint64_t lastAnnouncedSize_ = 0;
  uint64_t numberToAcquire_ = 0;
  uint64_t acquiredCount_ = 0;
  uint64_t frameLoss_ = 0;
  uint64_t packetLoss_ = 0;
  uint64_t packetsReceived_ = 0;
  uint64_t framesReceived_ = 0;
  std::shared_ptr<NXI::DataStreamInterface> stream_;
  // Set while a start is under way or has succeeded; its callback points back to this module.
  std::shared_ptr<NXI::EventListenerWrapper> listener_;
  uint32_t releaseFailures_ = 0;
};
