// Register offsets and bits of the 10 GbE controllers (82599, X540, X550) as
// the ixgbe register model answers them.
#pragma once

#include <cstdint>

namespace devices::ixgbe {

// The register offsets in this header all lie below this size, the highest being kCorectl at
// 0x14F00. The PHY constants at its end are MDIO keys, not offsets, even where their value would
// fit.
constexpr uint32_t kBar0Size = 0x20000;

constexpr uint32_t kCtrl = 0x0000, kStatus = 0x0008, kCtrlExt = 0x0018, kEsdp = 0x0020, kI2cctl = 0x0028;
// The throttle of vector v is at kEitr0 + 4 * v.
constexpr uint32_t kEicr = 0x0800, kEics = 0x0808, kEitr0 = 0x0820, kEims = 0x0880, kEimc = 0x0888,
                   kGpie = 0x0898, kIvar0 = 0x0900, kEimsEx0 = 0x0AA0, kEimsEx1 = 0x0AA4, kEimcEx0 = 0x0AB0,
                   kEimcEx1 = 0x0AB4, kEiamEx0 = 0x0AD0, kEiamEx1 = 0x0AD4;
// Queue 0 and the strides of the queue blocks below 64.
constexpr uint32_t kRdbal = 0x1000, kRdbah = 0x1004, kRdlen = 0x1008, kRdh = 0x1010, kRdt = 0x1018,
                   kRxdctl = 0x1028, kSrrctl = 0x2100, kTdbal = 0x6000, kTdbah = 0x6004, kTdlen = 0x6008,
                   kTdh = 0x6010, kTdt = 0x6018, kTxdctl = 0x6028, kQueueStride = 0x40;
constexpr uint32_t kRxctrl = 0x3000, kDmatxctl = 0x4A80, kSecrxctrl = 0x8D00, kSecrxstat = 0x8D04;
constexpr uint32_t kHlreg0 = 0x4240, kMaxfrs = 0x4268, kMsca = 0x425C, kMsrwd = 0x4260, kPcs1gana = 0x4218,
                   kPcs1glpar = 0x421C, kAutoc = 0x42A0, kLinks = 0x42A4, kAutoc2 = 0x42A8, kAnlp1 = 0x42B0;
constexpr uint32_t kRxcsum = 0x5000, kFctrl = 0x5080, kMta = 0x5200, kRal0 = 0x5400, kRah0 = 0x5404;
constexpr uint32_t kEec = 0x10010, kEerd = 0x10014, kSwsm = 0x10140, kSwFwSync = 0x10160, kCorectl = 0x14F00;
// The receive stamp's high half lies below its low half, so it cannot be reached as low + 4, as it
// can for the other two pairs.
constexpr uint32_t kTsyncTxCtl = 0x8C00, kTxStmpL = 0x8C04, kTxStmpH = 0x8C08, kSystimL = 0x8C0C,
                   kSystimH = 0x8C10, kTsyncRxCtl = 0x5188, kRxStmpL = 0x51E8, kRxStmpH = 0x51A4;

// Clear-on-read statistics.
constexpr uint32_t kCrcerrs = 0x4000, kIllerrc = 0x4004, kMlfc = 0x4034, kMrfc = 0x4038, kRlec = 0x4040,
                   kGprc = 0x4074, kBprc = 0x4078, kMprc = 0x407C, kGptc = 0x4080, kGorcl = 0x4088,
                   kGorch = 0x408C, kGotcl = 0x4090, kGotch = 0x4094, kRuc = 0x40A4, kRfc = 0x40A8, kRoc = 0x40AC,
                   kRjc = 0x40B0, kMptc = 0x40F0, kBptc = 0x40F4, kLxonrxcnt = 0x41A4, kLxoffrxcnt = 0x41A8,
                   kLxontxc = 0x3F60, kLxofftxc = 0x3F68, kMpc0 = 0x3FA0, kQprdc0 = 0x1430;
// This range does not cover every counter above: the XON/XOFF counts, kMpc0 and kQprdc0 lie
// outside it, so a range check alone misses them.
constexpr uint32_t kStatsFirst = 0x4000, kStatsLast = 0x40FC;

// Bits.
constexpr uint32_t kCtrlMasterDisable = 0x4, kCtrlLinkReset = 0x8, kCtrlReset = 0x04000000;
constexpr uint32_t kStatusLanId = 0x4, kStatusMasterEnable = 0x80000;
// The laser bit is inverted: writing 0 to ESDP turns the laser on.
constexpr uint32_t kEsdpLaserOff = 0x8, kEsdpRateSelect = 0x20;
// The out bits are what the host drives, the in bits what it samples; on an open-drain line, data
// in can be low while data out is 1.
constexpr uint32_t kI2cClockIn = 0x1, kI2cClockOut = 0x2, kI2cDataIn = 0x4, kI2cDataOut = 0x8;
constexpr uint32_t kEicrLinkStatus = 0x100000, kEicrMissed = 0x20000, kEicrQueues = 0xFFFF;
// Each IVAR byte is one entry, with the vector in its low bits: 0x8180 routes queue 0 receive to
// vector 0 and transmit to vector 1.
constexpr uint32_t kIvarValid = 0x80;
// A field of 25 is written as 25 << 3 = 0xC8; with a 2000 ns unit that is 50 us.
constexpr uint32_t kEitrIntervalMask = 0xFF8, kEitrIntervalShift = 3;
constexpr uint32_t kQueueEnable = 0x02000000, kQueueSoftwareFlush = 0x04000000;
constexpr uint32_t kRxctrlEnable = 0x1, kDmatxctlEnable = 0x1, kSecrxReady = 0x1;
constexpr uint32_t kFctrlMulticastPromiscuous = 0x100, kFctrlUnicastPromiscuous = 0x200, kFctrlBroadcast = 0x400;
// Opcode 0 is the address cycle, 1 a write, 3 a read. Reading key 0x10002 at PHY address 1 takes
// 0x40210002, then 0x4C210002.
constexpr uint32_t kMscaBusy = 0x40000000, kMscaOpShift = 26;
// The 1G mode is zero, so mask with kAutocModeMask and compare; a bit test cannot find it.
constexpr uint32_t kAutocRestart = 0x1000, kAutocModeMask = 0xE000, kAutocMode1g = 0x0000,
                   kAutocMode1gAn = 0x4000;
// Speed is a two-bit field: 0xF0000000 is up at 10G (3), 0xE0000000 up at 1G (2).
constexpr uint32_t kLinksUp = 0x40000000, kLinksAnComplete = 0x80000000, kLinksSpeedShift = 28;
constexpr uint32_t kEecPresent = 0x100, kEecAddressBits = 0x400, kEecSizeShift = 11;
// The word address starts at bit 2 and the data returns in the upper 16 bits, so word 1 is
// requested with 5.
constexpr uint32_t kEerdStart = 0x1, kEerdDone = 0x2;
// Reading SMBI takes it: a reader that sees 0 now owns it and must write it back to 0.
constexpr uint32_t kSwsmSmbi = 0x1, kSwsmSwesmbi = 0x2, kSwFwSemaphore = 0x80000000;
constexpr uint32_t kRahValid = 0x80000000;
constexpr uint32_t kTsyncValid = 0x1, kTsyncEnable = 0x10;

// Advanced descriptors.
constexpr uint32_t kTxdTypeMask = 0x00F00000, kTxdTypeShift = 20, kTxdTypeContext = 2, kTxdExtended = 0x20000000,
                   kTxdEop = 0x01000000, kTxdRs = 0x08000000, kTxdTimestamp = 0x00080000;
// These belong to the descriptor's last dword, not to the command dword that holds the type and
// the EOP and RS bits.
constexpr uint32_t kTxdInsertIpChecksum = 0x100, kTxdDone = 0x1;
constexpr uint32_t kRxdDone = 0x1, kRxdEop = 0x2, kRxdTimestamp = 0x10000, kRxdIpChecksumError = 0x80000000,
                   kRxdLengthError = 0x02000000;

// PHY registers (device << 16 | register).
constexpr uint32_t kPhyIdHigh = 0x10002, kPhyIdLow = 0x10003, kPhySpeedAbility = 0x10004, kPhyExtAbility = 0x1000B,
                   kPhyControl = 0x40000, kPhyAnControl = 0x70000, kPhyAnStatus = 0x70001,
                   kPhyAdvertise100 = 0x70010, kPhyPartnerPause = 0x70013, kPhyAdvertise10g = 0x70020,
                   kPhyAdvertise1g = 0x7C400, kPhyTnAdvertise1g = 0x70017;

}  // namespace devices::ixgbe
