// The MoreThanIP MAC board: its DMA front end (window 0), the MAC core
// with its PHY registers (window 1), and the two rings' entry layout.
#pragma once

#include <cstdint>

namespace QXC {
namespace morethanip {

// Window 0.
constexpr uint32_t kIrqStatus = 0x114, kIrqMask = 0x118, kFrontReset = 0x140, kFrontEnable = 0x144, kIdent = 0x244,
                   kDmaControl = 0x500, kTxRingLow = 0x50C, kTxRingHigh = 0x510, kRxRingLow = 0x514,
                   kRxRingHigh = 0x518, kTxEntries = 0x52C, kRxEntries = 0x530, kTimeHigh = 0x700, kTimeLow = 0x704;
constexpr uint32_t kIrqAll = 0x3F, kIrqRx = 0x01, kIrqTx = 0x22, kIrqRxError = 0x04, kIrqTxError = 0x08,
                   kIrqRxOverflow = 0x10;
constexpr uint32_t kDmaRun = 1, kDmaAnnounceTx = 3;

// Window 1.
constexpr uint32_t kCommandConfig = 0x08, kMacLow = 0x0C, kMacHigh = 0x10, kMaxFrameLength = 0x14, kSetting18 = 0x18,
                   kSetting24 = 0x24, kSetting3C = 0x3C, kSetting40 = 0x40, kSetting5C = 0x5C, kPhyRegisters = 0x200;
constexpr uint32_t kCommandReset = 0x2000, kCommandTxRx = 0x03, kCommandPromiscuous = 0x10,
                   kCommandBase = 0x04000020;
constexpr uint16_t kPhyReset = 0x8000, kPhyLinkUp = 0x4;

constexpr uint32_t kRxEntryCount = 1024, kRxEntryBytes = 1536, kTxEntryCount = 512, kTxEntryBytes = 1792;
constexpr uint32_t kRxFrameAt = 8, kTxFrameAt = 16;
constexpr uint32_t kEntryOwned = 0x80000000, kEntryLengthMask = 0x7FFFFFFF;
constexpr uint32_t kRxMemory = 1572880, kTxMemory = 917520;

}  // namespace morethanip
}  // namespace QXC
