// The GenTL interface module (IF_HANDLE): one configured interface over its
// backend network interface, the cameras discovered on it and the interface
// register map.
#pragma once

#include "ZvGenTLModuleBase.h"
#include "ZvGenTLModuleList.h"
#include "ZvGenTLThread.h"
#include "ZvGevAdapterConfig.h"

#include <memory>
#include <vector>

namespace NXI {
class NetworkInterfaceBase;
}

// The record of one discovered camera.
struct ZvGevDeviceInfo {
  ZvString deviceID;
  ZvString vendorName;
  ZvString modelName;
  ZvString displayName;
  ZvString tlType;
  int32_t accessStatus = DEVICE_ACCESS_STATUS_READWRITE;
  ZvString userDefinedName;
  ZvString serialNumber;
  ZvString version;
  uint64_t timestampFrequency = 0;
  uint32_t heartbeatTimeoutMs = 0;
  uint32_t gigeWord0 = 0;
  uint32_t deviceMode = 0;
  uint32_t gvcpCapability = 0;
  uint32_t macHigh = 0;
  uint32_t macLow = 0;
  uint32_t gigeWord5 = 0;
  uint32_t gigeWord6 = 0;
  uint32_t currentIp = 0;
  uint32_t currentSubnetMask = 0;
  uint32_t defaultGateway = 0;
  uint32_t gigeWord10 = 0;
  uint32_t gigeWord11 = 0;
};

class ZvGevInterface;

class ZvGevThreadDeviceDiscovery final : public ZvGenTLThreadDiscovery {
 public:
  explicit ZvGevThreadDeviceDiscovery(ZvGevInterface* owner) : interface_(owner) {}
  ~ZvGevThreadDeviceDiscovery() override { _shutdown(); }

 protected:
  void discover() override;

 private:
  ZvGevInterface* interface_;
};

// The mapping of backend error codes to GenTL codes shared by the modules.
GC_ERROR ZvGenTLErrorOfBackend(int32_t code);

class ZvGevInterface final : public ZvGenTLModuleBase {
 public:
  ZvGevInterface(ZvGevInterfaceInfo info, std::shared_ptr<NXI::NetworkInterfaceBase> adapter,
                 ZvGenTLModuleBase* system);
  ~ZvGevInterface() override;

  bool HasPort() override { return true; }
  GC_ERROR ReadPort(uint64_t address, void* buffer, size_t* size) override;
  GC_ERROR WritePort(uint64_t address, const void* buffer, size_t* size) override;
  bool IsEventTypeSupported(EVENT_TYPE type) override { return type == EVENT_ERROR; }

  GC_ERROR Open();
  GC_ERROR Close();
  GC_ERROR GetInfo(INTERFACE_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size);
  GC_ERROR GetNumDevices(uint32_t* count);
  GC_ERROR GetDeviceID(uint32_t index, char* buffer, size_t* size);
  GC_ERROR UpdateDeviceList(bool8_t* changed, uint64_t timeoutMs);
  GC_ERROR GetDeviceInfo(const char* id, DEVICE_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size);
  GC_ERROR OpenDevice(const char* id, DEVICE_ACCESS_FLAGS flags, DEV_HANDLE* handle);
  GC_ERROR CloseDevice(DEV_HANDLE handle);

  // Runs on the discovery thread.
  void _discover();

 private:
  bool _mergeDeviceList();
  bool _selected(ZvGevDeviceInfo* info) const;
  // The published record of the device id (case does not count); false
  // when there is none.
  bool _findPublished(const char* id, ZvGevDeviceInfo* info) const;
  GC_ERROR _deviceInfo(const ZvGevDeviceInfo& info, DEVICE_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                       size_t* size);

  std::vector<ZvGevDeviceInfo> published_;
  std::vector<ZvGevDeviceInfo> pending_;
  ZvGenTLModuleList devices_;
  ZvGevInterfaceInfo info_;
  uint8_t opened_ = 0;
  uint8_t updateRunning_ = 0;
  uint32_t deviceSelector_ = 0;
  std::unique_ptr<ZvGevThreadDeviceDiscovery> discovery_;
  std::shared_ptr<NXI::NetworkInterfaceBase> adapter_;
};
