// Register offsets and bits of the X710/XL710/XXV710/X722 controllers as the
// model answers them, from the controllers' public register descriptions.
#pragma once

#include <cstdint>

namespace devices::i40e {

constexpr uint32_t kBar0Size = 0x400000;

// Function identity, reset and status.
constexpr uint32_t kPfFuncRid = 0x9C000, kGlgenStat = 0xB612C, kPfgenCtrl = 0x92400, kPfgenPortnum = 0x1C0480,
                   kPflanQalloc = 0x1C0400, kPrtrpbSps = 0xAC7C0;
constexpr uint32_t kPfgenCtrlPfSwReset = 0x1;

// Admin queue.
constexpr uint32_t kAtqBal = 0x80000, kArqBal = 0x80080, kAtqBah = 0x80100, kArqBah = 0x80180,
                   kAtqLen = 0x80200, kArqLen = 0x80280, kAtqH = 0x80300, kArqH = 0x80380, kAtqT = 0x80400,
                   kArqT = 0x80480;
constexpr uint32_t kQueueLenEnable = 0x80000000, kQueueLenMask = 0x3FF;

// Interrupts.
constexpr uint32_t kIcr0 = 0x38780, kIcr0Ena = 0x38800, kDynCtl0 = 0x38480;
constexpr uint32_t kRxCauseControl = 0x3A000, kTxCauseControl = 0x3C000;
constexpr uint32_t kIcr0Interrupt = 0x1, kIcr0Rx = 0x2, kIcr0Tx = 0x4, kIcr0HmcError = 1u << 26,
                   kIcr0AdminQueue = 1u << 30;
constexpr uint32_t kDynCtlIntEna = 0x1, kCauseEnable = 1u << 30;
// Vector 0's throttle: three intervals (2 us units), chosen per cause by its
// ITR index (cause control bits 11-12, the other causes' in STAT_CTL0 bits
// 2-3); index 3 is no throttle.
constexpr uint32_t kItr0 = 0x38000, kItrStride = 0x80, kStatCtl0 = 0x38400;
constexpr uint32_t kItrIntervalMask = 0xFFF, kItrUnitNs = 2000;
constexpr uint32_t kCauseItrShift = 11, kStatCtlItrShift = 2, kItrIndexMask = 3, kItrNone = 3;

// Host memory cache.
constexpr uint32_t kHmcSdCmd = 0xC0000, kHmcSdDataLow = 0xC0100, kHmcSdDataHigh = 0xC0200,
                   kHmcLanQmax = 0xC2008, kHmcLanTxObjSz = 0xC2004, kHmcLanRxObjSz = 0xC200C;
constexpr uint32_t kHmcTxBase = 0xC6200, kHmcTxCount = 0xC6300, kHmcRxBase = 0xC6400, kHmcRxCount = 0xC6500;
constexpr uint32_t kSdCmdWrite = 0x80000000, kSdValid = 0x1;

// LAN queues (q below 1536).
constexpr uint32_t kRxEnable = 0x120000, kRxTail = 0x128000, kTxEnable = 0x100000, kTxTail = 0x108000,
                   kTxHead = 0xE4000;
constexpr uint32_t kQueueRequest = 0x1, kQueueStatus = 0x4;
constexpr int kQueues = 1536;

// Station address and time sync.
constexpr uint32_t kPrtglSal = 0x1E2120, kPrtglSah = 0x1E2140;
constexpr uint32_t kTsynTimeL = 0x1E4100, kTsynTimeH = 0x1E4120, kTsynStat0 = 0x1E4220, kTsynStat1 = 0x85140,
                   kTsynTxTimeL = 0x1E41C0, kTsynTxTimeH = 0x1E41E0, kTsynCtl0 = 0x1E4200, kTsynCtl1 = 0x85020;
constexpr uint32_t kRxTimeHigh = 0x85040, kRxTimeLow = 0x850C0, kRxTimeStride = 32;

// Port counters (port p at + 8 p): byte and packet counts as low/high pairs,
// the others 32 bits.
constexpr uint32_t kGorcl = 0x300000, kGotcl = 0x300680, kUprcl = 0x3005A0, kUptcl = 0x3009C0,
                   kBprcl = 0x3005E0, kBptcl = 0x300A00, kMprcl = 0x3005C0, kMptcl = 0x3009E0,
                   kCrcerrs = 0x300080;
constexpr uint32_t kGlvRdpc = 0x310000;

}  // namespace devices::i40e
