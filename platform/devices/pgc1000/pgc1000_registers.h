// The PGC1000 frame grabber's registers as the card shows them (offsets in
// its first memory window) and the descriptor words it writes.
#pragma once

#include <cstdint>

namespace devices::pgc1000 {

constexpr uint32_t kBar0Size = 0x10000;
constexpr int kPorts = 4;
constexpr int kRxChannels = 64;
constexpr int kTxChannels = 16;

constexpr uint32_t kInterruptControl = 0x0004;
constexpr uint32_t kInterruptStatus = 0x0008;
constexpr uint32_t kAxiMaster1 = 0x0024;
constexpr uint32_t kFwStat0 = 0x8000;
constexpr uint32_t kSwCtrl0 = 0x8008;
constexpr uint32_t kSwCtrl1 = 0x800C;
constexpr uint32_t kSwCtrl6 = 0x8020;
constexpr uint32_t kIrqNetTxCtrl = 0x8034;
constexpr uint32_t kIrqGvspRxCtrl = 0x8038;
constexpr uint32_t kIrqNetRxCtrl = 0x803C;
constexpr uint32_t kGblIrqStatus = 0x807C;
constexpr uint32_t kPhyStatus = 0x8094;
constexpr uint32_t kRxDmaControl = 0x0800;
constexpr uint32_t kRxDmaConfig = 0x0804;
constexpr uint32_t kRxFifoResets = 0x0828;
constexpr uint32_t kRxBaseAddress = 0x0900;  // + 8n, 64-bit
constexpr uint32_t kRxIncrement = 0x0B00;    // + 4n
constexpr uint32_t kRxPageSize = 0x0C00;     // + 4n
constexpr uint32_t kTxDmaControl = 0x1000;
constexpr uint32_t kTxDmaConfig = 0x1004;
constexpr uint32_t kTxFifoResets = 0x1028;
constexpr uint32_t kTxBaseAddress = 0x1100;  // + 8n, 64-bit
constexpr uint32_t kTxReloadBudget = 0x1200;
constexpr uint32_t kTxPageSize = 0x1280;
constexpr uint32_t kTxImageFormat = 0x1380;  // + 4n
constexpr uint32_t kFwVersion = 0xA000;

// Stream register set of port p at 0xB000 + 0x1000 p.
constexpr uint32_t kStreamBase = 0xB000, kStreamStride = 0x1000;
constexpr uint32_t kMacAddrLow = 0x00, kMacAddrHigh = 0x04, kHostIp = 0x08, kCameraIp = 0x0C, kGvspPort = 0x10,
                   kPayloadSize = 0x14, kTestPacket = 0x18, kErrorFlags = 0x1C;

// Causes (GBL_IRQ_STATUS_0, enables in SW_CTRL_1), shifted by the port.
constexpr uint32_t kCauseLink = 1u << 0, kCauseTxDone = 1u << 4, kCauseGvsp = 1u << 8, kCauseRx = 1u << 12,
                   kCauseError = 1u << 16;
constexpr uint32_t kGlobalEnable = 0x80000000;

// Receive channels of port p: 8p + these.
constexpr int kChNetData = 0, kChNetDescriptor = 1, kChTxDescriptor = 2, kChGvspDescriptor = 3, kChLeader = 4,
              kChTrailer = 5, kChPayload = 6;

constexpr uint64_t kDone = 1ull << 63, kFlag = 1ull << 62;
constexpr uint32_t kPacketBufferBytes = 4096;

}  // namespace devices::pgc1000
