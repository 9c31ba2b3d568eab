// An opened USB3 Vision camera: the claimed USB device with its control,
// event and streaming interfaces, the control channel, the bootstrap
// registers it was opened with, the port and the event channel.
#pragma once

#include "kptr.h"
#include "kvector.h"
#include "krnl0lib/camera/u3vinterface.h"

#include <cstdint>

namespace QXC {

class U3VControlChannel;
class U3VPort;
class U3VEventChannel;
class U3VDeviceEvent;
class GenCpEvent;
class XhciDevice;

namespace u3vreg {
// GenCP technology-agnostic bootstrap registers (ABRM).
constexpr uint64_t kManufacturerName = 0x004, kModelName = 0x044, kDeviceVersion = 0x0C4, kSerialNumber = 0x144,
                   kUserDefinedName = 0x184, kDeviceCapability = 0x1C4, kMaxResponseTime = 0x1CC,
                   kManifestTable = 0x1D0, kSbrmAddress = 0x1D8;
constexpr int32_t kTextRegister = 64;
constexpr uint64_t kCapabilityUserName = 0x1, kCapabilitySbrm = 0x200;
// USB3 Vision technology-specific registers (offsets in the SBRM).
constexpr uint64_t kControlCapability = 0x04, kMaxCommandTransfer = 0x14, kMaxAckTransfer = 0x18,
                   kStreamChannels = 0x1C, kSirmAddress = 0x20, kSirmLength = 0x28, kEirmAddress = 0x2C,
                   kEirmLength = 0x34;
constexpr uint64_t kHasSirm = 0x1, kHasEirm = 0x2;
// Event interface register map (offsets in the EIRM).
constexpr uint64_t kEventControl = 0x0, kMaxEventTransfer = 0x4;
}  // namespace u3vreg

using U3VDeviceEventHandler = _Delegate<void(U3VDevice*, U3VDeviceEvent*)>;

class U3VDevice : public U3VDeviceInfo {
 public:
  static constexpr uint32_t kPresetTransferLength = 256;

  U3VDevice(U3VInterface* interface, DeviceNode* node);
  ~U3VDevice() override;

  int32_t getType() override { return GenTlU3VDevice; }
  int32_t refreshStreams() override;
  int32_t getStreamCount() override { return streamNames.size(); }
  GenTlText getStreamName(int32_t index) override;
  GenTlPort* getPort() override;
  int32_t openStream(const GenTlText& name, GenTlStream** stream) override;
  int32_t installErrorHandler(const GenTlDeviceErrorHandler& handler) override;
  int32_t installEventHandler(const GenTlDeviceEventHandler& handler) override;
  GenTlText getUserDefinedName() override;
  int64_t getTimestampFrequency() override { return 1'000'000'000; }
  int32_t reserved19() override { return 2; }
  bool isBigEndian() override { return false; }

  // Opens the camera whose GUID is id on the device node.
  int32_t open(const GenTlText& id);
  // The text of a 64-byte register through the port; empty when unreadable.
  GenTlText readTextRegister(uint64_t address);
  // The event channel's handler: each event to the installed handler.
  int32_t dispatchEvent(GenCpEvent& event);

  _Ptr<XhciDevice> usb;
  _Vector<uint8_t> endpointAddresses;  // control IN, control OUT, event IN, stream INs
  _Vector<GenTlText> streamNames;
  U3VControlChannel* controlChannel = nullptr;
  U3VPort* port = nullptr;
  U3VEventChannel* eventChannel = nullptr;
  uint64_t controlCapability = 0;
  uint64_t deviceCapability = 0;
  uint64_t sbrmAddress = 0;
  uint64_t sirmAddress = 0;
  uint32_t sirmLength = 0;
  uint64_t eirmAddress = 0;
  uint32_t eirmLength = 0;
  uint32_t maxCommandTransferLength = kPresetTransferLength;
  uint32_t maxAckTransferLength = kPresetTransferLength;
  GenTlDeviceEventHandler eventHandler;
  uint8_t restartEndpointsOnStop = 0;

 private:
  int32_t _readRegisters();
};

}  // namespace QXC
