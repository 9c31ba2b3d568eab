// The camera's own port (the PORT_HANDLE of DevGetPort): its description
// URLs and memory, the camera's open and close, and the access status that
// the heartbeat thread watches.
#pragma once

#include "ZvGenTLModuleBase.h"
#include "ZvGenTLThread.h"
#include "ZvGevInterface.h"

#include <memory>

namespace NXI {
class CameraBase;
class DataStreamInterface;
}  // namespace NXI

class ZvGevRemoteDevice;

// Polls the camera's control-channel privilege at half the heartbeat
// time-out and reports a change on the device's connection event; a lost
// privilege ends it (and with it the port's use).
class ZvGevThreadHeartbeat final : public ZvGenTLThreadBase {
 public:
  explicit ZvGevThreadHeartbeat(ZvGevRemoteDevice* remote);
  ~ZvGevThreadHeartbeat() override;
  void Stop();

 protected:
  void Run() override;

 private:
  HANDLE stopEvent_;
  ZvGevRemoteDevice* remote_;
};

class ZvGevRemoteDevice final : public ZvGenTLModuleBase {
 public:
  ZvGevRemoteDevice(std::shared_ptr<NXI::CameraBase> camera, ZvGevDeviceInfo record, ZvGenTLModuleBase* device);
  ~ZvGevRemoteDevice() override;

  bool HasPort() override { return true; }
  GC_ERROR ReadPort(uint64_t address, void* buffer, size_t* size) override;
  GC_ERROR WritePort(uint64_t address, const void* buffer, size_t* size) override;
  bool IsEventTypeSupported(EVENT_TYPE) override { return false; }

  GC_ERROR Open(DEVICE_ACCESS_FLAGS flags);
  void Close();
  DEVICE_ACCESS_STATUS GetAccessStatus();
  ZvGevDeviceInfo Record() const;
  // The backend stream of the camera (4 buffers when 0 is given); null
  // when the camera is of another kind or the backend makes none.
  std::shared_ptr<NXI::DataStreamInterface> CreateStream(const ZvString& id, uint64_t bufferCount);
  GC_ERROR StartAcquisition();
  GC_ERROR StopAcquisition();
  GC_ERROR AbortAcquisition();
  // A GVCP register of the camera, converted from big-endian.
  GC_ERROR _gvcpReadReg(uint32_t address, uint32_t* value);

 private:
  // What a port access of the camera's memory needs: an open camera whose
  // heartbeat runs, and a buffer with a size of at most INT32_MAX bytes.
  GC_ERROR _checkPortAccess(const char* name, const void* buffer, const size_t* size);

  std::shared_ptr<NXI::CameraBase> camera_;
  uint8_t opened_ = 0;
  ZvGevDeviceInfo record_;
  std::unique_ptr<ZvGevThreadHeartbeat> heartbeat_;
};
