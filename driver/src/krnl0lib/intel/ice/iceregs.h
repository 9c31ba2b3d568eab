// Bits, command codes, descriptor words and result codes of the E810 driver.
// Register offsets live in the register map (iceaccess.h); the few registers
// reached only by offset from the mapped base are named here.
#pragma once

#include "qxerror.h"

#include <cstdint>

namespace QXC::I100Gbe {

// Registers reached by offset: the interval registers 0 and 1 of vector 0,
// and the receive queue context (+ 4 x queue + 0x2000 x word).
constexpr uint32_t kVector0Interval0 = 0x154000, kVector0Interval1 = 0x156000;
constexpr uint32_t kRxQueueContext = 0x280000, kRxQueueContextWordStride = 0x2000, kRxQueueContextWords = 8;

// Register bits.
constexpr uint32_t kPfFuncRidFunction = 0x7;
constexpr uint32_t kPorts = 8;
constexpr uint32_t kPfgenCtrlReset = 0x1;
constexpr uint32_t kQallocValid = 0x80000000;
constexpr uint32_t kRxPacketBufferMask = 0xFFFFF;
constexpr uint32_t kDynCtl0Disable = 0x18, kDynCtl0Enable = 0x1B;
constexpr uint32_t kMaxInterval = 4080;  // 2 us units
constexpr uint32_t kOicrEnableCauses = 0x04190002;
constexpr uint32_t kOicrEvent = 0x1, kOicrQueue = 0x2;
constexpr uint32_t kFwCtlAdminCause = 0x40001800;
constexpr uint32_t kQrxCtrlInit = 0x12, kQrxCtrlEnable = 0x1, kQrxCtrlStatus = 0x4;
constexpr uint32_t kQintRqctlEnable = 0x40000000, kQintTqctlEnable = 0x40000800;
constexpr uint32_t kFlexProfilePtp = 0xB01, kFlexProfile = 0x301;
constexpr uint32_t kQueueLenEnable = 0x80000000, kQueueLenMask = 0x3FF;
constexpr uint32_t kHmcValidDirect = 0x803, kHmcLowMask = ~uint32_t(0x7FC), kHmcWriteDescriptor = 0x80000000;
constexpr uint32_t kSyncCommandInit = 3;

// Polls: counts and intervals, in 100 ns units.
constexpr int64_t kMillisecond = 10'000;
constexpr int32_t kResetPolls = 100, kQueuePolls = 100, kLinkPolls = 100;
constexpr int64_t kResetPollInterval = 100 * kMillisecond;
constexpr int32_t kCommandPolls = 1000;
constexpr int64_t kCommandPollInterval = kMillisecond;

// Command queues.
constexpr int32_t kCommandEntries = 256;
constexpr uint32_t kDescriptorBytes = 32;
constexpr uint16_t kFlagDone = 0x0001, kFlagLargeBuffer = 0x0200, kFlagRead = 0x0400, kFlagBuffer = 0x1000,
                   kFlagNoInterrupt = 0x2000, kFlagInterrupt = 0x4000;
constexpr uint16_t kFlagsAnswerBuffer = kFlagBuffer | kFlagLargeBuffer;  // 0x1200
constexpr uint16_t kFlagsSendBuffer = kFlagBuffer | kFlagRead;           // 0x1400

enum Opcode : uint16_t {
  kGetVersion = 0x0001,
  kQueueShutdown = 0x0003,
  kSetPfContext = 0x0004,
  kListFunctionCapabilities = 0x000A,
  kListDeviceCapabilities = 0x000B,
  kManageMacRead = 0x0107,
  kManageMacWrite = 0x0108,
  kClearPxeMode = 0x0110,
  kGetSwitchConfiguration = 0x0200,
  kSetPortParameters = 0x0203,
  kGetVsiParameters = 0x0212,
  kAddSwitchRules = 0x02A0,
  kQueryDefaultSchedulingTree = 0x0400,
  kGetPhyAbilities = 0x0600,
  kSetPhyConfig = 0x0601,
  kSetMacConfig = 0x0603,
  kSetupLink = 0x0605,
  kGetLinkStatus = 0x0607,
  kSetEventMask = 0x0613,
  kNeighborDeviceRequest = 0x0C00,
  kAddTxLanQueue = 0x0C30,
  kDisableTxLanQueue = 0x0C31,
};

// Sideband messages and the PHY registers they reach.
constexpr uint8_t kSidebandDestination = 2, kSidebandRead = 0, kSidebandWrite = 1, kSidebandFlags = 0x40,
                  kSidebandByteEnables = 0x0F;
constexpr uint16_t kSidebandReadLength = 12, kSidebandWriteLength = 16;
constexpr uint32_t kPhyTimerStart = 0x03000348;
constexpr uint32_t phyTxTimestamp(uint32_t port) { return (0x3090 + port) << 12; }
constexpr uint64_t kTimestampMask = (uint64_t(1) << 40) - 1;

// Sizes.
constexpr int32_t kInfoBufferBytes = 4096, kLinkStatusBytes = 32, kSidebandBufferBytes = 4096;
constexpr int32_t kHostMemoryCacheBytes = 0x200000;
constexpr int32_t kRingSize = 4096;
constexpr int32_t kRxRingBytes = 0x20000, kTxRingBytes = 0x10000;
constexpr uint32_t kRxDescriptorBytes = 32, kTxDescriptorBytes = 16;
constexpr int32_t kJumboBuffer = 9728, kPlainBuffer = 2048, kJumboFrame = 9724, kPlainFrame = 1518;

// Descriptors.
constexpr uint64_t kRxDone = 0x1, kRxErrors = (uint64_t(1) << 19) | (uint64_t(1) << 21),
                   kRxIpChecksumError = uint64_t(1) << 22;
constexpr uint32_t kRxLengthShift = 38;
// The written-back packet length is 14 bits; the end-of-packet status bit
// marks the last buffer of a frame.
constexpr uint64_t kRxLengthMask = 0x3FFF, kRxEndOfPacket = 0x2;
constexpr uint64_t kTxDataCommand = 0x70070, kTxContextTimestamp = 0x21;
constexpr uint32_t kTxLengthShift = 34, kTxLengthMask = 0x3FFF;
constexpr uint8_t kTxDone = 0xF;

// Link word bits besides the speeds of the adapter base.
constexpr uint32_t kLink50G = 0x1000000;
constexpr uint32_t kLinkRxPause = 0x10, kLinkTxPause = 0x20, kLinkFec = 0x40;
// The MAC's notifications to the adapter.
constexpr uint32_t kNotifySend = 0x1, kNotifyReceive = 0x2, kNotifyLink = 0x4;
// Adapter configuration connection bits.
constexpr uint32_t kConnRxPause = 0x10, kConnTxPause = 0x20, kConnFec = 0x40;

// Result codes.
constexpr QXError kControllerState = 0x26010000;

}  // namespace QXC::I100Gbe
