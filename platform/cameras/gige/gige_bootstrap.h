// Addresses and bits of the GigE Vision bootstrap registers that the camera
// model serves, and of the model's own feature registers named by its GenICam
// description.
#pragma once

#include <cstdint>

namespace cameras::gev {

constexpr uint16_t kGvcpPort = 3956;

// Bootstrap registers.
constexpr uint32_t kVersion = 0x0000, kDeviceMode = 0x0004, kMacHigh = 0x0008, kMacLow = 0x000C;
constexpr uint32_t kSupportedIpConfig = 0x0010, kCurrentIpConfig = 0x0014;
constexpr uint32_t kCurrentIp = 0x0024, kCurrentMask = 0x0034, kCurrentGateway = 0x0044;
constexpr uint32_t kManufacturer = 0x0048, kModel = 0x0068, kDeviceVersion = 0x0088;
constexpr uint32_t kManufacturerInfo = 0x00A8, kSerial = 0x00D8, kUserName = 0x00E8;
constexpr uint32_t kFirstUrl = 0x0200, kSecondUrl = 0x0400, kUrlSize = 512;
constexpr uint32_t kInterfaceCount = 0x0600;
constexpr uint32_t kPersistentIp = 0x064C, kPersistentMask = 0x065C, kPersistentGateway = 0x066C;
constexpr uint32_t kMessageChannelCount = 0x0900, kStreamChannelCount = 0x0904, kActionSignalCount = 0x0908;
constexpr uint32_t kActionDeviceKey = 0x090C;
constexpr uint32_t kGvspCapability = 0x092C, kMessageCapability = 0x0930, kGvcpCapability = 0x0934;
constexpr uint32_t kHeartbeatTimeout = 0x0938;
constexpr uint32_t kTickFrequencyHigh = 0x093C, kTickFrequencyLow = 0x0940;
constexpr uint32_t kTimestampControl = 0x0944, kTimestampHigh = 0x0948, kTimestampLow = 0x094C;
constexpr uint32_t kDiscoveryAckDelay = 0x0950, kGvcpConfig = 0x0954, kPendingTimeout = 0x0958;
constexpr uint32_t kGvspConfig = 0x0960;
constexpr uint32_t kCcp = 0x0A00, kPrimaryPort = 0x0A04, kPrimaryAddress = 0x0A14;
constexpr uint32_t kMcp = 0x0B00, kMcda = 0x0B10, kMctt = 0x0B14, kMcrc = 0x0B18, kMcsp = 0x0B1C;
constexpr uint32_t kScp = 0x0D00, kScps = 0x0D04, kScpd = 0x0D08, kScda = 0x0D18, kScsp = 0x0D1C;
constexpr uint32_t kScc = 0x0D20, kSccfg = 0x0D24;
constexpr uint32_t kManifestTable = 0x9000;
constexpr uint32_t kActionGroupKey = 0x9800, kActionGroupMask = 0x9804;

// GVCP capability bits.
constexpr uint32_t kCapUserName = 0x80000000, kCapSerial = 0x40000000, kCapHeartbeatDisable = 0x20000000;
constexpr uint32_t kCapManifest = 0x04000000, kCapTestData = 0x02000000, kCapDiscoveryAckDelay = 0x01000000;
constexpr uint32_t kCapWritableAckDelay = 0x00800000, kCapExtendedStatus2 = 0x00400000;
constexpr uint32_t kCapScheduledAction = 0x00020000, kCapAction = 0x00000040, kCapPendingAck = 0x00000020;
constexpr uint32_t kCapEventData = 0x00000010, kCapEvent = 0x00000008, kCapWriteMem = 0x00000002;
// GVSP capability: source-port registers; 64-bit block ids.
constexpr uint32_t kCapScsp = 0x80000000, kCapLegacyBlockId = 0x40000000;
constexpr uint32_t kGvspConfigExtendedIds = 0x40000000;
constexpr uint32_t kGvcpConfigHeartbeatDisable = 0x00000001, kGvcpConfigExtendedStatus = 0x00000004;

// CCP bits.
constexpr uint32_t kCcpExclusive = 0x1, kCcpControl = 0x2, kCcpSwitchover = 0x4;
// SCPS bits.
constexpr uint32_t kScpsFireTestPacket = 0x80000000, kScpsDontFragment = 0x40000000;

// GVCP codes.
constexpr uint16_t kDiscoveryCmd = 0x0002, kDiscoveryAck = 0x0003, kForceIpCmd = 0x0004, kForceIpAck = 0x0005;
constexpr uint16_t kReadRegCmd = 0x0080, kReadRegAck = 0x0081, kWriteRegCmd = 0x0082, kWriteRegAck = 0x0083;
constexpr uint16_t kReadMemCmd = 0x0084, kReadMemAck = 0x0085, kWriteMemCmd = 0x0086, kWriteMemAck = 0x0087;
constexpr uint16_t kPendingAck = 0x0089;
constexpr uint16_t kEventCmd = 0x00C0, kEventAck = 0x00C1, kEventDataCmd = 0x00C2, kEventDataAck = 0x00C3;
constexpr uint16_t kActionCmd = 0x0100, kActionAck = 0x0101;

// GVCP status codes.
constexpr uint16_t kStatusSuccess = 0x0000, kStatusNotImplemented = 0x8001, kStatusInvalidParameter = 0x8002;
constexpr uint16_t kStatusInvalidAddress = 0x8003, kStatusWriteProtect = 0x8004, kStatusBadAlignment = 0x8005;
constexpr uint16_t kStatusAccessDenied = 0x8006, kStatusBusy = 0x8007;

// The model's feature registers, named by its description.
constexpr uint32_t kFeatureBase = 0x00030000;
constexpr uint32_t kWidth = 0x30000, kHeight = 0x30004, kPixelFormat = 0x30008, kAcquisitionMode = 0x3000C;
constexpr uint32_t kAcquisitionStart = 0x30010, kAcquisitionStop = 0x30014, kExposureTime = 0x30018;
constexpr uint32_t kFrameRate = 0x3001C, kPayloadSize = 0x30020, kFrameCount = 0x30024;
constexpr uint32_t kTestEventGenerate = 0x30028, kSensorWidth = 0x3002C, kSensorHeight = 0x30030;
constexpr uint32_t kOffsetX = 0x30034, kOffsetY = 0x30038, kGain = 0x3003C, kTriggerMode = 0x30040;
constexpr uint32_t kTriggerSoftware = 0x30044, kTriggerSource = 0x30048, kTlParamsLocked = 0x3004C;
// Line-scan mode only: the time of one line, a float in microseconds.
constexpr uint32_t kLineTime = 0x30050;
constexpr uint32_t kFeatureEnd = 0x30054;
// Chunk mode, apart from the other features: each image then carries its
// timestamp as a chunk behind the image data.
constexpr uint32_t kChunkModeActive = 0x30100;
constexpr uint32_t kChunkIdImage = 0x00000001, kChunkIdTimestamp = 0x00001001;
constexpr uint32_t kChunkTrailerBytes = 8;
// Where the description file lies in the camera's memory.
constexpr uint32_t kDescriptionAddress = 0x00100000;

// Pixel formats the model streams.
constexpr uint32_t kMono8 = 0x01080001, kMono16 = 0x01100007, kRgb8 = 0x02180014;

// Event ids the model raises.
constexpr uint16_t kEventTest = 0x9001;

}  // namespace cameras::gev
