// GenTL event objects: a queue of records of one event type with the data
// event (manual reset, set while records wait) and the kill event (auto
// reset) that EventGetData waits on, kill first. One subclass per type fixes
// the record's size and how it is copied out, described and dropped.
#pragma once

#include "include/QnGenTL.h"
#include "win32/types.h"

#include <deque>
#include <memory>
#include <mutex>

class ZvGenTLEvent {
 public:
  // Creates the right subclass; null for a type without one.
  static std::shared_ptr<ZvGenTLEvent> Create(EVENT_TYPE type);

  ZvGenTLEvent(EVENT_TYPE type, uint64_t recordSize, uint64_t valueSize);
  virtual ~ZvGenTLEvent();
  ZvGenTLEvent(const ZvGenTLEvent&) = delete;
  ZvGenTLEvent& operator=(const ZvGenTLEvent&) = delete;

  EVENT_TYPE Type() const { return type_; }
  uint64_t RecordSize() const { return recordSize_; }
  bool Created() const { return dataEvent_ != nullptr && killEvent_ != nullptr; }

  // Takes the record (allocated by the poster with new[] of RecordSize bytes,
  // or for new buffers the buffer object).
  void Post(void* record);
  size_t QueuedCount() const;

  GC_ERROR EventGetData(void* buffer, size_t* size, uint64_t timeoutMs);
  GC_ERROR EventGetDataInfo(const void* record, size_t recordSize, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type,
                            void* buffer, size_t* size);
  GC_ERROR EventGetInfo(EVENT_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size);
  GC_ERROR EventFlush();
  GC_ERROR EventKill();

 protected:
  virtual void copyOut(void* record, void* buffer) = 0;
  virtual GC_ERROR GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                               size_t* size) = 0;
  virtual void discardData(void* record) = 0;
  // Drops what is still queued; called by each subclass's destructor, which
  // knows how its records are freed.
  void _dropQueued();

 private:
  EVENT_TYPE type_;
  HANDLE dataEvent_;
  HANDLE killEvent_;
  mutable std::mutex queueLock_;
  std::deque<void*> queue_;
  uint64_t recordSize_;
  uint64_t valueSize_;
};

// Record layouts, little-endian and packed.
#pragma pack(push, 1)
struct ZvEventErrorRecord {
  int32_t code;
  char text[1024];
};
struct ZvEventRemoteDeviceRecord {
  uint32_t eventId;
  uint16_t dataLength;
  uint8_t data[540];
};
struct ZvEventModuleRecord {
  uint64_t value;
  char text[1024];
};
struct ZvEventDeviceConnectionRecord {
  int32_t accessStatus;
  char deviceId[256];
};
struct ZvEventDSAcquisitionRecord {
  int32_t value;
  uint8_t data[28];
};
#pragma pack(pop)
static_assert(sizeof(ZvEventErrorRecord) == 1028);
static_assert(sizeof(ZvEventRemoteDeviceRecord) == 546);
static_assert(sizeof(ZvEventModuleRecord) == 1032);
static_assert(sizeof(ZvEventDeviceConnectionRecord) == 260);
static_assert(sizeof(ZvEventDSAcquisitionRecord) == 32);

// What the new-buffer event needs of a buffer of the data stream: its handle
// and user pointer for the record and the queued flag that the event clears
// once the record is taken or dropped.
class ZvGenTLEventBuffer {
 public:
  virtual ~ZvGenTLEventBuffer() = default;
  virtual BUFFER_HANDLE Handle() = 0;
  virtual void* UserPointer() = 0;
  virtual void ClearQueued() = 0;
};

class ZvGenTLEventError final : public ZvGenTLEvent {
 public:
  ZvGenTLEventError() : ZvGenTLEvent(EVENT_ERROR, sizeof(ZvEventErrorRecord), 1024) {}
  ~ZvGenTLEventError() override { _dropQueued(); }

 protected:
  void copyOut(void* record, void* buffer) override;
  GC_ERROR GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                       size_t* size) override;
  void discardData(void* record) override;
};

class ZvGenTLEventNewBuffer final : public ZvGenTLEvent {
 public:
  ZvGenTLEventNewBuffer() : ZvGenTLEvent(EVENT_NEW_BUFFER, sizeof(EVENT_NEW_BUFFER_DATA), 8) {}
  ~ZvGenTLEventNewBuffer() override { _dropQueued(); }

 protected:
  void copyOut(void* record, void* buffer) override;
  GC_ERROR GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                       size_t* size) override;
  void discardData(void* record) override;
};

class ZvGenTLEventRemoteDevice final : public ZvGenTLEvent {
 public:
  ZvGenTLEventRemoteDevice() : ZvGenTLEvent(EVENT_REMOTE_DEVICE, sizeof(ZvEventRemoteDeviceRecord), 540) {}
  ~ZvGenTLEventRemoteDevice() override { _dropQueued(); }

 protected:
  void copyOut(void* record, void* buffer) override;
  GC_ERROR GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                       size_t* size) override;
  void discardData(void* record) override;
};

class ZvGenTLEventModule final : public ZvGenTLEvent {
 public:
  ZvGenTLEventModule() : ZvGenTLEvent(EVENT_MODULE, sizeof(ZvEventModuleRecord), 1024) {}
  ~ZvGenTLEventModule() override { _dropQueued(); }

 protected:
  void copyOut(void* record, void* buffer) override;
  GC_ERROR GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                       size_t* size) override;
  void discardData(void* record) override;
};

constexpr EVENT_TYPE kZvEventDeviceConnection = 4000;
constexpr EVENT_TYPE kZvEventDSAcquisition = 5000;

class ZvGenTLEventDeviceConnection final : public ZvGenTLEvent {
 public:
  ZvGenTLEventDeviceConnection()
      : ZvGenTLEvent(kZvEventDeviceConnection, sizeof(ZvEventDeviceConnectionRecord), 256) {}
  ~ZvGenTLEventDeviceConnection() override { _dropQueued(); }

 protected:
  void copyOut(void* record, void* buffer) override;
  GC_ERROR GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                       size_t* size) override;
  void discardData(void* record) override;
};

class ZvGenTLEventDSAcquisition final : public ZvGenTLEvent {
 public:
  ZvGenTLEventDSAcquisition() : ZvGenTLEvent(kZvEventDSAcquisition, sizeof(ZvEventDSAcquisitionRecord), 28) {}
  ~ZvGenTLEventDSAcquisition() override { _dropQueued(); }

 protected:
  void copyOut(void* record, void* buffer) override;
  GC_ERROR GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                       size_t* size) override;
  void discardData(void* record) override;
};
