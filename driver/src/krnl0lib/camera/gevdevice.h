// A GigE Vision camera: as discovery describes it (read-only), and opened,
// with its control channel, port, stream channels and message channel.
#pragma once

#include "klock.h"
#include "kptr.h"
#include "kvector.h"
#include "krnl0lib/camera/gentl.h"
#include "krnl0lib/camera/gevevents.h"

#include <cstdint>

namespace QXC {

class GevInterface;
class GevControlChannel;
class GevPort;
class GevEventChannel;
class GenCpEvent;

namespace gevreg {
// Bootstrap registers.
constexpr uint32_t kVersion = 0x0000, kDeviceMode = 0x0004, kSupportedIpConfig = 0x0010,
                   kCurrentIpConfig = 0x0014, kCurrentIp = 0x0024, kSubnetMask = 0x0034, kDefaultGateway = 0x0044,
                   kManufacturerName = 0x0048, kModelName = 0x0068, kDeviceVersion = 0x0088,
                   kManufacturerInfo = 0x00A8, kSerialNumber = 0x00D8, kUserDefinedName = 0x00E8,
                   kFirstUrl = 0x0200, kSecondUrl = 0x0400, kMessageChannelCount = 0x0900,
                   kStreamChannelCount = 0x0904, kGvspCapability = 0x092C, kMessageChannelCapability = 0x0930,
                   kGvcpCapability = 0x0934, kHeartbeatTimeout = 0x0938, kCcp = 0x0A00, kManifestTable = 0x9000;
// Stream channel register blocks fit the bootstrap space up to this many.
constexpr uint32_t kMaxStreamChannels = 512;
// Control channel privilege bits.
constexpr uint32_t kCcpExclusive = 0x1, kCcpControl = 0x2;
// GVCP capability bits.
constexpr uint32_t kCapUserDefinedName = 0x80000000, kCapSerialNumber = 0x40000000, kCapManifest = 0x04000000,
                   kCapTestPacketData = 0x02000000, kCapScheduledAction = 0x00020000, kCapAction = 0x00000040,
                   kCapWriteMem = 0x00000002;
// GVSP capability: stream channel source port registers.
constexpr uint32_t kCapStreamSourcePort = 0x80000000;
constexpr uint32_t kDeviceModeBigEndian = 0x80000000;
constexpr uint16_t kGvcpPort = 3956;
}  // namespace gevreg

// A camera as discovery found it.
class GevDeviceInfo : public GenTlDevice, public SmartObj {
 public:
  explicit GevDeviceInfo(GevInterface* interface) : interface(interface) {}

  int32_t getType() override { return GenTlGevDeviceInfo; }
  GenTlInterface* getInterface() override;
  GenTlText getId() override;
  GenTlText getTlType() override { return GenTlText("GEV"); }
  int32_t refreshStreams() override;
  int32_t getStreamCount() override { return 0; }
  GenTlText getStreamName(int32_t) override { return GenTlText(); }
  GenTlPort* getPort() override { return nullptr; }
  int32_t openStream(const GenTlText& name, GenTlStream** stream) override;
  int32_t installErrorHandler(const GenTlDeviceErrorHandler& handler) override;
  int32_t installEventHandler(const GenTlDeviceEventHandler& handler) override;
  GenTlText getDisplayName() override;
  GenTlText getVendor() override { return manufacturerName; }
  GenTlText getModel() override { return modelName; }
  GenTlText getUserDefinedName() override { return userDefinedName; }
  GenTlText getSerialNumber() override { return serialNumber; }
  GenTlText getVersion() override { return deviceVersion; }
  int64_t getTimestampFrequency() override { return 0; }
  bool isBigEndian() override { return true; }

  GevInterface* interface;
  // MAC address in bits 0-47, index in bits 48-63.
  uint64_t mac = 0;
  GenTlText manufacturerName, modelName, serialNumber, deviceVersion, userDefinedName, manufacturerInfo, spareText;
  // The camera's control address: the sender of its discovery acknowledge.
  uint32_t controlIp = 0;  // host order
  uint16_t controlPort = gevreg::kGvcpPort;
  uint32_t versionMajor = 0, versionMinor = 0;
  uint32_t deviceMode = 0;
  uint32_t supportedIpConfig = 0, currentIpConfig = 0;
  // Network byte order.
  uint32_t currentIp = 0, subnetMask = 0, defaultGateway = 0;
};

class GevDevice : public GevDeviceInfo {
 public:
  explicit GevDevice(GevInterface* interface);
  ~GevDevice() override;

  int32_t getType() override { return GenTlGevDevice; }
  int32_t refreshStreams() override { return 0; }
  int32_t getStreamCount() override { return streamNames.size(); }
  GenTlText getStreamName(int32_t index) override;
  GenTlPort* getPort() override;
  int32_t openStream(const GenTlText& name, GenTlStream** stream) override;
  int32_t installErrorHandler(const GenTlDeviceErrorHandler& handler) override {
    handlerLock.request();
    errorHandler = handler;
    handlerLock.release();
    return 0;
  }
  int32_t installEventHandler(const GenTlDeviceEventHandler& handler) override;
  GenTlText getUserDefinedName() override;
  bool isBigEndian() override { return (deviceMode & gevreg::kDeviceModeBigEndian) != 0; }

  // Takes control of the camera at ip:port and reads what it tells.
  int32_t open(uint32_t ip, uint16_t port);
  // The text at address, size bytes through the port; empty when unreadable.
  GenTlText readStringRegister(uint32_t address, int32_t size);
  bool hasGvcpCapability(uint32_t bit) const { return (gvcpCapability & bit) && !(gvcpCapabilityMask & bit); }
  bool hasGvspCapability(uint32_t bit) const { return (gvspCapability & bit) && !(gvspCapabilityMask & bit); }
  // Calls the error handler with a connection event.
  void raiseError(uint32_t code) {
    // A copy: the heartbeat task calls while the camera's close replaces it.
    handlerLock.request();
    const GenTlDeviceErrorHandler handler = errorHandler;
    handlerLock.release();
    if (handler.isDefault()) return;
    GevDeviceError event(code);
    handler(this, &event);
  }
  // The event channel's handler: each item of a parsed event to the device's
  // event handler.
  int32_t dispatchEvent(GenCpEvent& event);

  _Vector<GenTlText> streamNames;
  GevControlChannel* controlChannel = nullptr;
  GevPort* port = nullptr;
  GevEventChannel* eventChannel = nullptr;
  uint32_t gvcpCapability = 0, gvcpCapabilityMask = 0;
  uint32_t gvspCapability = 0, gvspCapabilityMask = 0;
  int32_t streamChannelCount = 0;
  int32_t messageChannelCount = 0;
  GenTlDeviceErrorHandler errorHandler;
  GenTlDeviceEventHandler eventHandler;
  // The two handlers are replaced under it and copied under it by the tasks
  // that call them.
  SpinLock handlerLock;
};

}  // namespace QXC
