// Offsets, bits, admin-queue opcodes and result codes of the 40 GbE
// controllers that are not named registers of the map.
#pragma once

#include "qxerror.h"

#include <cstdint>

namespace QXC {
namespace i40gbe {

// Reached through the mapped BAR (q: queue index within the function).
constexpr uint32_t kRxEnable = 0x120000, kRxTail = 0x128000;
constexpr uint32_t kTxEnable = 0x100000, kTxTail = 0x108000, kTxHead = 0xE4000, kTxControl = 0x104000;
constexpr uint32_t kTxPreDisable = 0xE6500;
constexpr uint32_t kRxCauseControl = 0x3A000, kTxCauseControl = 0x3C000;
constexpr uint32_t kRxInterval = 0x38000, kTxInterval = 0x38080;
constexpr uint32_t kRxTimeHigh = 0x85040, kRxTimeLow = 0x850C0, kRxTimeStride = 32;
constexpr uint32_t kHmcTxBase = 0xC6200, kHmcTxCount = 0xC6300, kHmcRxBase = 0xC6400, kHmcRxCount = 0xC6500;
constexpr uint32_t kFlowPauseQuanta = 0x1E4580, kHsecPauseQuanta = 0x1E33F0, kHsecRefreshThreshold = 0x1E3480;
constexpr uint32_t kHighWater = 0xAC480, kLowWater = 0xAC5A0;

// Queue enable registers: bit 0 request, bit 2 status.
constexpr uint32_t kQueueEnableRequest = 0x1, kQueueEnabled = 0x4;
constexpr uint32_t kPreDisableSet = 0x40000000, kPreDisableClear = 0x80000000;

// Interrupt words.
constexpr uint32_t kDynCtlDisable = 0x18, kDynCtlEnable = 0x1B, kDynCtlConfigure = 0x80000018;
constexpr uint32_t kStatCtl0 = 12;
constexpr uint32_t kIcr0Causes = 0x44000000;  // admin queue and host-memory-cache error
constexpr uint32_t kIcr0Interrupt = 0x1, kIcr0Rx = 0x2, kIcr0Tx = 0x4, kIcr0HmcError = 1u << 26,
                   kIcr0AdminQueue = 1u << 30;
constexpr uint32_t kRxCauseWithInterval = 0x48000000, kRxCauseNoInterval = 0x48001800;
constexpr uint32_t kTxCauseWithInterval = 0x47FF2800, kTxCauseNoInterval = 0x47FF3800;
constexpr uint32_t kIntervalLimit = 4080;

// Receive descriptor (second quadword as written back).
constexpr uint64_t kRxDone = 0x1, kRxTimestampLatched = 0x80, kRxError = (1ull << 19) | (1ull << 21),
                   kRxIpChecksumError = 1ull << 22;
constexpr uint32_t kRxTimestampIndexShift = 5, kRxLengthShift = 38;
// The written-back packet length is 14 bits; the end-of-packet status bit
// marks the last buffer of a frame.
constexpr uint64_t kRxLengthMask = 0x3FFF, kRxEndOfPacket = 0x2;
// Transmit descriptors.
constexpr uint64_t kTxDataCommand = 0x70070, kTxContextTimestamp = 0x21;
constexpr uint32_t kTxLengthShift = 34, kTxLengthMask = 0x3FFF;
constexpr uint8_t kTxDoneType = 0xF;

constexpr int32_t kRingSize = 4096;
constexpr uint32_t kRxDescriptorBytes = 16, kTxDescriptorBytes = 16;
constexpr uint32_t kRingBytes = 0x10000;
constexpr uint32_t kRxContextBytes = 32, kTxContextBytes = 128;

// Admin queue.
constexpr int32_t kAdminEntries = 256;
constexpr uint32_t kAdminQueueEnable = 0x80000000, kAdminLengthMask = 0x3FF;
constexpr uint32_t kCommandBufferBytes = 4096;
constexpr uint16_t kFlagDone = 0x1, kFlagLargeBuffer = 0x200, kFlagBufferRead = 0x400, kFlagIndirect = 0x1000,
                   kFlagNoInterrupt = 0x2000, kFlagInterrupt = 0x4000;

enum Opcode : uint16_t {
  kGetVersion = 0x0001,
  kQueueShutdown = 0x0003,
  kSetPfContext = 0x0004,
  kListFunctionCapabilities = 0x000A,
  kListDeviceCapabilities = 0x000B,
  kManageMacRead = 0x0107,
  kClearPxeMode = 0x0110,
  kGetSwitchConfiguration = 0x0200,
  kSetPortParameters = 0x0203,
  kGetVsiParameters = 0x0212,
  kSetVsiPromiscuousMode = 0x0254,
  kConfigureVsiBandwidthLimit = 0x0400,
  kGetPhyAbilities = 0x0600,
  kSetPhyConfig = 0x0601,
  kSetMacConfig = 0x0603,
  kSetupLink = 0x0605,
  kGetLinkStatus = 0x0607,
  kSetEventMask = 0x0613,
  kGetPhyRegister = 0x0629,
};

// Host memory cache.
constexpr uint32_t kHmcBytes = 0x200000;
constexpr uint32_t kSdDataLowKeep = 0xFFFFF803, kSdDataLowFlags = 0x803, kSdCommandWrite = 0x80000000;

// Poll counts and intervals (100 ns units).
constexpr int32_t kCommandPolls = 1000, kEnablePolls = 100;
constexpr int64_t kMillisecond = 10'000, kMicrosecond = 10;

// Module types of Get PHY Abilities byte 20.
constexpr int32_t kModuleSfp = 3, kModuleQsfp = 13;

// Result codes.
constexpr QXError kPfStateInvalid = 0x26010000;

}  // namespace i40gbe

#pragma pack(push, 1)
// The 32-byte admin command descriptor; the firmware answers in place.
struct I40GbeCommand {
  uint16_t flags;
  uint16_t opcode;
  uint16_t length;
  uint16_t returnValue;
  uint8_t cookie[8];
  uint8_t params[8];      // bytes 16-23
  uint32_t addressHigh;   // bytes 24-27
  uint32_t addressLow;    // bytes 28-31
};
#pragma pack(pop)
static_assert(sizeof(I40GbeCommand) == 32);

}  // namespace QXC
