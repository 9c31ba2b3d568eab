// The GenTL device module (DEV_HANDLE): one camera of an interface with its
// remote device, its device information and the device register map.
#pragma once

#include "ZvGenTLEvent.h"
#include "ZvGenTLModuleBase.h"
#include "ZvGenTLModuleList.h"
#include "ZvGevInterface.h"
#include "ZvGevRemoteDevice.h"

#include <memory>

namespace NXI {
// Declarations are enough here because the class holds these types only through shared_ptr.
class CameraBase;
class AcquisitionDeviceVelora;
}  // namespace NXI

class ZvGevDevice final : public ZvGenTLModuleBase {
 public:
  ZvGevDevice(std::shared_ptr<NXI::CameraBase> camera, ZvGevDeviceInfo record, ZvGenTLModuleBase* interface);
  ~ZvGevDevice() override;

  bool HasPort() override { return true; }
  GC_ERROR ReadPort(uint64_t address, void* buffer, size_t* size) override;
  GC_ERROR WritePort(uint64_t address, const void* buffer, size_t* size) override;
  bool IsEventTypeSupported(EVENT_TYPE type) override {
    return type == EVENT_REMOTE_DEVICE || type == kZvEventDeviceConnection;
  }

  GC_ERROR Open(DEVICE_ACCESS_FLAGS flags);
  GC_ERROR Close();
  GC_ERROR GetPort(PORT_HANDLE* handle);
  GC_ERROR GetNumDataStreams(uint32_t* count);
  GC_ERROR GetDataStreamID(uint32_t index, char* buffer, size_t* size);
  GC_ERROR OpenDataStream(const char* id, DS_HANDLE* handle);
  GC_ERROR GetInfo(DEVICE_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size);

 private:
  GC_ERROR _readCamera32(const char* method, const char* what, uint32_t address, uint32_t* value);
  GC_ERROR _controlTiming(uint64_t address, uint32_t* value);
  GC_ERROR _setControlTiming(uint64_t address, uint32_t value);

  // Set as the last step of Open, once the remote device and stream are in place.
  uint8_t opened_ = 0;
  // Answers queries while remote_ is null; afterwards the remote device's own record is preferred.
  ZvGevDeviceInfo record_;
  // The same camera as cameraBase_, or null when it is of another type.
  std::shared_ptr<NXI::AcquisitionDeviceVelora> camera_;
  std::shared_ptr<NXI::CameraBase> cameraBase_;
  // These streams were built on the raw remote_ pointer, so Close must empty the list before it
  // resets remote_.
  ZvGenTLModuleList streams_;
  // Null until Open succeeds and again after Close.
  std::unique_ptr<ZvGevRemoteDevice> remote_;
  uint32_t streamSelector_ = 0;
  // Holds up to 511 characters and a terminator.
  char descriptionPath_[512] = {};
};
