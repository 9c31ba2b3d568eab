// The data stream module. The exports find it by class; its operations are
// declared here until it is built over the backend's stream.
#pragma once

#include "ZvGenTLModuleBase.h"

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
