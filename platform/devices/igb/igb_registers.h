// Register offsets and bits of the igb-family controllers as the model answers
// them (82575 to I226), from the controllers' public register descriptions.
#pragma once

#include <cstdint>

namespace devices::igb {

// These constants describe a 128 KiB register window: byte offsets that select a register, masks
// that pick bits out of its 32-bit value, and shift counts that place a field. An access first
// picks an offset, adding the queue stride for per-queue registers, then combines masks and
// shifted fields into the value. Descriptor and PHY constants apply to ring memory and to
// registers reached through MDIC, not to offsets in the window.
constexpr uint32_t kBar0Size = 0x20000;

// kIms sets mask bits and kImc clears them, so one cause can change without a read-modify-write.
// kIcs raises causes in kIcr, and reading kIcr clears them, so a caller must keep the value it
// read.
constexpr uint32_t kCtrl = 0x0000, kStatus = 0x0008, kEecd = 0x0010, kEerd = 0x0014, kCtrlExt = 0x0018,
                   kMdic = 0x0020, kSctl = 0x0024, kFcal = 0x0028, kFcah = 0x002C, kFct = 0x0030,
                   kIcr = 0x00C0, kIcs = 0x00C8, kIms = 0x00D0, kImc = 0x00D8, kIam = 0x00E0, kRctl = 0x0100, kFcttv = 0x0170,
                   kTctl = 0x0400, kMdicnfg = 0x0E04, kPhpm = 0x0E14, kPhyCtrl = 0x0F10, kPba = 0x1000,
                   kEemngctl = 0x1010, kI2ccmd = 0x1028, kGpie = 0x1514, kEics = 0x1520, kEims = 0x1524,
                   kEimc = 0x1528, kEiac = 0x152C, kEiam = 0x1530, kEicr = 0x1580, kEitr0 = 0x1680,
                   kIvar0 = 0x1700, kRxpbs = 0x2404, kFcrtv = 0x2460, kTxpbs = 0x3404, kPcsLctl = 0x4208, kPcsLstat = 0x420C,
                   kRxcsum = 0x5000, kRlpml = 0x5004, kMta = 0x5200, kRal0 = 0x5400, kRah0 = 0x5404,
                   kManc = 0x5820, kSwsm = 0x5B50, kSwFwSync = 0x5B5C, kSystiml = 0xB600, kSystimh = 0xB604,
                   kTsyncTxCtl = 0xB614, kTxStmpL = 0xB618, kTxStmpH = 0xB61C, kTsyncRxCtl = 0xB620,
                   kRxStmpL = 0xB624, kRxStmpH = 0xB628, kInvmData = 0x12120;

// Statistics (clear on read).
constexpr uint32_t kStatsFirst = 0x4000, kStatsLast = 0x40FC;
constexpr uint32_t kMpc = 0x4010, kGprc = 0x4074, kBprc = 0x4078, kMprc = 0x407C, kGptc = 0x4080,
                   kGorcl = 0x4088, kGorch = 0x408C, kGotcl = 0x4090, kGotch = 0x4094, kRnbc = 0x40A0,
                   kRoc = 0x40B0, kMptc = 0x40F0, kBptc = 0x40F4;

// Queue registers: queue n below 4 at base + 0x100 n.
constexpr uint32_t kRdbal = 0x2800, kRdbah = 0x2804, kRdlen = 0x2808, kSrrctl = 0x280C, kRdh = 0x2810,
                   kRdt = 0x2818, kRxdctl = 0x2828, kRqdpc = 0x2830;
constexpr uint32_t kTdbal = 0x3800, kTdbah = 0x3804, kTdlen = 0x3808, kTdh = 0x3810, kTdt = 0x3818,
                   kTxdctl = 0x3828;
// Queue 2's transmit tail is 0x3818 + 2 * 0x100 = 0x3A18.
constexpr uint32_t kQueueStride = 0x100;
// This also sizes the per-queue context array in IgbModel, so a queue index must stay below it.
constexpr int kQueues = 4;

// kCtrlReset clears itself, so callers set it and poll until it reads zero. The unsigned literals
// matter for bit 31, which a signed int cannot hold as a positive value.
constexpr uint32_t kCtrlFd = 1u << 0, kCtrlMasterDisable = 1u << 2, kCtrlSlu = 1u << 6,
                   kCtrlReset = 1u << 26, kCtrlPhyReset = 1u << 31;
constexpr uint32_t kStatusFd = 1u << 0, kStatusLu = 1u << 1, kStatusSpeed100 = 1u << 6,
                   kStatusSpeed1000 = 1u << 7, kStatusMasterEnable = 1u << 19, kStatusSpeed2500 = 1u << 22;
// kEecdSizeShift is a bit count, unlike the masks around it.
constexpr uint32_t kEecdRequest = 1u << 6, kEecdGrant = 1u << 7, kEecdAutoReadDone = 1u << 9,
                   kEecdAddressBits = 1u << 10, kEecdSizeShift = 11, kEecdFlashPresent = 1u << 19;
constexpr uint32_t kMdicnfgExternal = 1u << 31, kMdicnfgAddressShift = 21;
// The word address starts at bit 2 and the data returns in the upper 16 bits: reading word 2
// writes 2 << 2 | 1 = 9, then polls for kEerdDone.
constexpr uint32_t kEerdStart = 1u << 0, kEerdDone = 1u << 1;
constexpr uint32_t kCtrlExtLinkModeMask = 0xC00000, kCtrlExtI2cEnable = 1u << 25;
// The operation is a two-bit field at bit 26. Reading register 2 of PHY 1 writes 0x08220000. Ready
// is set even when no PHY answers, so kMdicError must be checked after it.
constexpr uint32_t kMdicReady = 1u << 28, kMdicError = 1u << 30, kMdicOpWrite = 1u << 26, kMdicOpRead = 2u << 26;
constexpr uint32_t kI2cReady = 1u << 29, kI2cError = 1u << 31, kI2cRead = 1u << 27;
constexpr uint32_t kEemngctlCfgDone = 1u << 18;
constexpr uint32_t kPhpmResetDone = 1u << 8;
constexpr uint32_t kIcrLsc = 1u << 2, kIcrRxo = 1u << 6;
constexpr uint32_t kEicrOther = 1u << 31;
constexpr uint32_t kRctlEn = 1u << 1, kRctlUpe = 1u << 3, kRctlMpe = 1u << 4, kRctlLpe = 1u << 5,
                   kRctlBam = 1u << 15;
constexpr uint32_t kTctlEn = 1u << 1;
constexpr uint32_t kQueueEnable = 1u << 25;
constexpr uint32_t kSrrctlSizeMask = 0x7F, kSrrctlTimestamp = 1u << 30;
constexpr uint32_t kRxcsumIpOffload = 1u << 8;
// The address 52:54:00:31:00:07 is stored as 0x31005452 in the low register and 0x80000700 in the
// high one, this bit included.
constexpr uint32_t kRahValid = 1u << 31;
constexpr uint32_t kSwsmSmbi = 1u << 0, kSwsmSwesmbi = 1u << 1;
constexpr uint32_t kTsyncValid = 1u << 0, kTsyncEnable = 1u << 4;
constexpr uint32_t kIvarValid = 0x80;

// Advanced descriptors.
constexpr uint32_t kTxdTypeShift = 20, kTxdTypeMask = 0xF << 20, kTxdTypeContext = 2, kTxdTypeData = 3;
// These flags avoid the type field in bits 20 to 23, so they can be ORed with it: a data
// descriptor with kTxdEop, kTxdRs and kTxdExtended is 0x29300000.
constexpr uint32_t kTxdTimestamp = 1u << 19, kTxdEop = 1u << 24, kTxdRs = 1u << 27, kTxdExtended = 1u << 29;
constexpr uint32_t kTxdDone = 1u << 0, kTxdInsertIpChecksum = 1u << 8;
constexpr uint32_t kRxdDone = 1u << 0, kRxdEop = 1u << 1, kRxdTimestampInPacket = 1u << 15,
                   kRxdTimestampLatched = 1u << 16, kRxdIpChecksumError = 1u << 30, kRxdError = 1u << 31;
constexpr uint32_t kRxTimestampHeader = 16;

// PHY registers.
constexpr uint16_t kPhyControl = 0, kPhyStatus = 1, kPhyId1 = 2, kPhyId2 = 3, kPhyAdvertise = 4,
                   kPhyPartner = 5, kPhy1000Control = 9, kPhyMmdControl = 13, kPhyMmdData = 14,
                   kPhyIgpPage = 31, kPhyM88Page = 22;
constexpr uint16_t kPhyControlReset = 0x8000, kPhyControlAutoNeg = 0x1000, kPhyControlRestart = 0x0200,
                   kPhyControlPowerDown = 0x0800;
constexpr uint16_t kPhyStatusLink = 0x0004, kPhyStatusAutoNegDone = 0x0020;

}  // namespace devices::igb
