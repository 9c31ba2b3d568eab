// The CX5000 FPGA as its EtherCAT master MAC is reached: the function
// table at the start of the first memory window, the master's blocks, the
// DMA window registers in the second window, and the 2048-byte slots.
#pragma once

#include <cstdint>

namespace QXC {
namespace cx5000 {

constexpr uint32_t kEntryBytes = 16;
constexpr uint16_t kFunctionTableInfo = 1, kFunctionEcatMasterDma = 0x14;
constexpr uint32_t kEntryCount = 4, kEntryTxChannel = 4, kEntryRxChannel = 5, kEntryAddress = 8;
// Bounds the table walk: the first window holds no more entries than this.
constexpr uint32_t kMaxEntries = 256;

// Master header: offsets of its blocks, relative to the master block.
constexpr uint32_t kAddressBlockOffset = 4, kFifoBlockOffset = 8, kThirdBlockOffset = 12;
constexpr uint32_t kStationAddress = 8;  // in the address block, 6 bytes
constexpr uint32_t kLinkWord = 0x0E;     // 16-bit
constexpr uint16_t kLinkUpBit = 0x100, kLinkWordBit0 = 0x1;

constexpr uint32_t kTxFifo = 0x00, kTxFifoControl = 0x08, kRxFifo = 0x10, kRxFifoControl = 0x18;
constexpr uint32_t kRxFifoHand = 0x80000000;
constexpr uint32_t kDmaWindowRegisters = 0x1000;  // + 8 × channel, in the second window

constexpr uint32_t kSlotBytes = 0x800;
constexpr uint32_t kRxSlotWord = 0x10, kTxSlotWord = 0x18;
// Slot fields.
constexpr uint32_t kSlotLink = 0, kSlotWordAt = 8, kRxFlags = 20, kLength = 24, kTxByte26 = 26, kTxByte27 = 27,
                   kTxFlags = 28, kFrameData = 40;
constexpr uint32_t kReceiveLengthExtra = 0x14;
constexpr uint32_t kMaxFrame = kSlotBytes - kFrameData;
constexpr int64_t kPollDelay = 200;  // 100 ns units: 20 µs

}  // namespace cx5000
}  // namespace QXC
