// The module classes below the system: interface, device and data stream.
// Their work needs the acquisition backend (discovery, camera, stream); the
// exports find them by class, so their operations are declared here and
// each class is implemented over the backend.
#pragma once

#include "ZvGenTLModuleBase.h"

class ZvGevInterface : public ZvGenTLModuleBase {
 public:
  using ZvGenTLModuleBase::ZvGenTLModuleBase;
  virtual GC_ERROR Close() = 0;
  virtual GC_ERROR GetInfo(INTERFACE_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) = 0;
  virtual GC_ERROR GetNumDevices(uint32_t* count) = 0;
  virtual GC_ERROR GetDeviceID(uint32_t index, char* buffer, size_t* size) = 0;
  virtual GC_ERROR UpdateDeviceList(bool8_t* changed, uint64_t timeoutMs) = 0;
  virtual GC_ERROR GetDeviceInfo(const char* id, DEVICE_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                                 size_t* size) = 0;
  virtual GC_ERROR OpenDevice(const char* id, DEVICE_ACCESS_FLAGS flags, DEV_HANDLE* handle) = 0;
  virtual GC_ERROR CloseDevice(DEV_HANDLE handle) = 0;
};

class ZvGevDevice : public ZvGenTLModuleBase {
 public:
  using ZvGenTLModuleBase::ZvGenTLModuleBase;
  virtual GC_ERROR GetPort(PORT_HANDLE* handle) = 0;
  virtual GC_ERROR GetNumDataStreams(uint32_t* count) = 0;
  virtual GC_ERROR GetDataStreamID(uint32_t index, char* buffer, size_t* size) = 0;
  virtual GC_ERROR OpenDataStream(const char* id, DS_HANDLE* handle) = 0;
  virtual GC_ERROR GetInfo(DEVICE_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) = 0;
};

class ZvGevDataStream : public ZvGenTLModuleBase {
 public:
  using ZvGenTLModuleBase::ZvGenTLModuleBase;
  virtual GC_ERROR AnnounceBuffer(void* buffer, size_t size, void* user, BUFFER_HANDLE* handle) = 0;
  virtual GC_ERROR AssignAndAnnounceBuffer(size_t size, void* user, BUFFER_HANDLE* handle) = 0;
  virtual GC_ERROR FlushQueue(ACQ_QUEUE_TYPE operation) = 0;
  virtual GC_ERROR StartAcquisition(ACQ_START_FLAGS flags, uint64_t count) = 0;
  virtual GC_ERROR StopAcquisition(ACQ_STOP_FLAGS flags) = 0;
  virtual GC_ERROR GetInfo(STREAM_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) = 0;
  virtual GC_ERROR GetBufferID(uint32_t index, BUFFER_HANDLE* handle) = 0;
  virtual GC_ERROR RevokeBuffer(BUFFER_HANDLE handle, void** buffer, void** user) = 0;
  virtual GC_ERROR QueueBuffer(BUFFER_HANDLE handle) = 0;
  virtual GC_ERROR GetBufferInfo(BUFFER_HANDLE handle, BUFFER_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                                 size_t* size) = 0;
  virtual GC_ERROR Close() = 0;
};
