// TalpaLib: the user-mode GigE Vision library of the performance test's
// comparison path, here over aravis. A program binds its functions by
// ordinal (procedure()); each takes the 1-based device number first (except
// discovery) and answers a 16-bit status, 0 on success.
#pragma once

#include <cstdint>

namespace talpa {

using Status = uint16_t;

// Statuses the library gives.
constexpr Status kStatusOk = 0;
constexpr Status kStatusInvalidParameter = 0x8002;
constexpr Status kStatusError = 0x8FFF;
constexpr Status kStatusCameraNotInit = 0xC001;
constexpr Status kStatusCameraAlwaysInit = 0xC002;
constexpr Status kStatusCannotAllocMemory = 0xC007;
constexpr Status kStatusTimeout = 0xC008;
constexpr Status kStatusCannotOpenDriver = 0xC00D;
constexpr Status kStatusGrabError = 0xC010;
constexpr Status kStatusFeatureNotAvailable = 0xC01D;
constexpr Status kStatusNotSupported = 0xC020;

constexpr uint16_t kGvcpPort = 3956;
// Devices one discovery reports, and the area it fills.
constexpr uint32_t kMaxDevices = 16;
constexpr uint32_t kDeviceRecordBytes = 420;
constexpr uint32_t kDiscoveryBytes = 4 + kMaxDevices * kDeviceRecordBytes;
// Where a device record keeps its fields.
constexpr uint32_t kRecordIp = 0, kRecordText1 = 4, kRecordText2 = 36, kRecordText3 = 68, kRecordTextBytes = 32;
constexpr uint32_t kRecordAdapterIp = 100, kRecordAdapterMask = 104, kRecordAdapterName = 124;
constexpr uint32_t kRecordAdapterNameBytes = 260, kRecordSerial = 384, kRecordSerialBytes = 36;

// The image record of a fetch.
struct ImageRecord {
  uint64_t blockId;
  uint8_t reserved[32];
  uint32_t missingPackets;
  uint32_t reserved2;
};
static_assert(sizeof(ImageRecord) == 48);

// The limits of a feature: -1 for none.
struct FeatureParameter {
  int64_t value;
  int64_t minimum;
  int64_t maximum;
  uint8_t reserved[12];
  uint16_t increment;
  uint16_t reserved2;
};
static_assert(sizeof(FeatureParameter) == 40);

// A message-channel event.
struct MessageEvent {
  uint16_t id;
  uint8_t reserved[22];
  const uint8_t* data;
  uint16_t length;
  uint8_t reserved2[6];
};
static_assert(sizeof(MessageEvent) == 40);

using LogCallback = bool (*)(const char* text);
using MessageCallback = bool (*)(uint8_t device, const MessageEvent* event, void* a, void* b);

// The exports by ordinal; each row names its C type.
using Init = Status (*)(uint8_t device, const void* initRecord, LogCallback log, int32_t, int32_t);
using DeviceCall = Status (*)(uint8_t device);
using Discovery = Status (*)(void* area, int32_t, int32_t timeoutMs, int32_t, int32_t);
using AcquisitionStart = Status (*)(uint8_t device, int32_t);
using RegisterMessageChannel = Status (*)(uint8_t device, MessageCallback callback);
using GetInteger = Status (*)(uint8_t device, const char* name, int64_t* value);
using SetInteger = Status (*)(uint8_t device, const char* name, int64_t value);
using SetFlag = Status (*)(uint8_t device, uint8_t on);
using GetParameter = Status (*)(uint8_t device, const char* name, FeatureParameter* parameter);
using GetString = Status (*)(uint8_t device, const char* name, char* text, uint32_t size);
using GetBoolean = Status (*)(uint8_t device, const char* name, int32_t* value);
using GetDouble = Status (*)(uint8_t device, const char* name, double* value);
using SetDouble = Status (*)(uint8_t device, const char* name, double value);
using SetHeartbeat = Status (*)(uint8_t device, int32_t rate);
using GetHeartbeat = Status (*)(uint8_t device, int32_t* rate);
using FilterVersion = Status (*)(uint8_t device, uint8_t* major, uint8_t* minor);
using SetChannelParameter = Status (*)(uint8_t device, const void* record24);
using OpenStream = Status (*)(uint8_t device, uint32_t adapterIp, uint16_t port, int32_t);
using FindMaxPacketSize = Status (*)(uint8_t device, uint16_t* found, uint32_t minimum, uint32_t maximum,
                                     uint16_t increment);
using SetBufferCount = Status (*)(uint8_t device, uint16_t count);
using GetBufferCount = Status (*)(uint8_t device, uint16_t* count);
using GetImage = Status (*)(uint8_t device, ImageRecord* record, void* buffer, uint32_t size);
using GetImageIndexed = Status (*)(uint8_t device, ImageRecord* record, uint8_t* index);
using ReturnBuffer = Status (*)(uint8_t device, uint8_t index);
using RegisterBuffer = Status (*)(uint8_t device, uint16_t slot, void* buffer);
using SetPacketsOutOfOrder = Status (*)(uint8_t device, uint16_t count);

// The export of an ordinal; null for one the library does not have.
void* procedure(uint16_t ordinal);

}  // namespace talpa
