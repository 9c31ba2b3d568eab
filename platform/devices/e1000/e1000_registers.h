// Register offsets and bits of the Pro/1000 controllers (8254x, 8257x and
// the ICH/PCH integrated parts) as the model answers them, from the
// controllers' public register descriptions.
#pragma once

#include <cstdint>

namespace devices::e1000 {

constexpr uint32_t kBar0Size = 0x20000;
constexpr uint32_t kFlashBarSize = 0x1000;

constexpr uint32_t kCtrl = 0x0000, kStatus = 0x0008, kEecd = 0x0010, kEerd = 0x0014, kCtrlExt = 0x0018,
                   kMdic = 0x0020, kFextnvm = 0x0028, kFextnvm3 = 0x003C, kIcr = 0x00C0, kIcs = 0x00C8,
                   kIms = 0x00D0, kImc = 0x00D8, kIam = 0x00E0, kRctl = 0x0100, kTctl = 0x0400,
                   kExtcnfCtrl = 0x0F00, kExtcnfSize = 0x0F08, kPba = 0x1000, kEemngctl = 0x1010,
                   kRdbal = 0x2800, kRdbah = 0x2804, kRdlen = 0x2808, kRdh = 0x2810, kRdt = 0x2818,
                   kTdbal = 0x3800, kTdbah = 0x3804, kTdlen = 0x3808, kTdh = 0x3810, kTdt = 0x3818,
                   kMta = 0x5200, kRal0 = 0x5400, kRah0 = 0x5404, kManc = 0x5820, kSwsm = 0x5B50,
                   kFwsm = 0x5B54, kSystiml = 0xB600, kSystimh = 0xB604, kTsyncTxCtl = 0xB614,
                   kTxStmpL = 0xB618, kTxStmpH = 0xB61C, kTsyncRxCtl = 0xB620, kRxStmpL = 0xB624,
                   kRxStmpH = 0xB628;

// Statistics (clear on read).
constexpr uint32_t kStatsFirst = 0x4000, kStatsLast = 0x40FC;
constexpr uint32_t kMpc = 0x4010, kGprc = 0x4074, kBprc = 0x4078, kMprc = 0x407C, kGptc = 0x4080,
                   kGorcl = 0x4088, kGotcl = 0x4090, kRnbc = 0x40A0, kRoc = 0x40B0, kMptc = 0x40F0,
                   kBptc = 0x40F4;

constexpr uint32_t kCtrlMasterDisable = 1u << 2, kCtrlReset = 1u << 26, kCtrlPhyReset = 1u << 31;
// CTRL bits 16/17 on the PCH parts: LANPHYPC override and value (the PHY's
// power pin, driven low for a power cycle).
constexpr uint32_t kCtrlLanPhyPcOverride = 1u << 16, kCtrlLanPhyPcValue = 1u << 17;
constexpr uint32_t kStatusFd = 1u << 0, kStatusLu = 1u << 1, kStatusSpeed1000 = 1u << 7,
                   kStatusLanInitDone = 1u << 9, kStatusPhyResetAsserted = 1u << 10,
                   kStatusMasterEnable = 1u << 19;
// EECD: the four EEPROM pins, request and grant, auto-read done, the size
// and SPI-type straps, the ICH8/9 valid-bank flags and bank.
constexpr uint32_t kEecdPins = 0xF, kEecdRequest = 1u << 6, kEecdGrant = 1u << 7, kEecdBankValid = 3u << 8,
                   kEecdAutoReadDone = 1u << 9, kEecdAddressBits = 1u << 10, kEecdSizeShift = 11,
                   kEecdSpi = 1u << 13, kEecdBank1 = 1u << 22;
constexpr uint32_t kEerdStart = 1u << 0, kEerdDone = 1u << 1;
constexpr uint32_t kCtrlExtLanPhyPowerDone = 1u << 2, kCtrlExtIame = 1u << 27;
constexpr uint32_t kMdicReady = 1u << 28, kMdicError = 1u << 30, kMdicOpWrite = 1u << 26, kMdicOpRead = 2u << 26;
constexpr uint32_t kIcrTxdw = 1u << 0, kIcrLsc = 1u << 2, kIcrRxo = 1u << 6, kIcrRxt0 = 1u << 7;
constexpr uint32_t kRctlEn = 1u << 1, kRctlUpe = 1u << 3, kRctlMpe = 1u << 4, kRctlLpe = 1u << 5,
                   kRctlBam = 1u << 15, kRctlSizeShift = 16, kRctlBsex = 1u << 25;
constexpr uint32_t kTctlEn = 1u << 1;
constexpr uint32_t kRahValid = 1u << 31;
constexpr uint32_t kEemngctlCfgDone = 1u << 18;
constexpr uint32_t kExtcnfSwFlag = 1u << 5;
constexpr uint32_t kFextnvmSwConfig = 1u << 27;
constexpr uint32_t kSwsmSmbi = 1u << 0, kSwsmSwesmbi = 1u << 1, kSwsmUlpForceExit = 1u << 12;
constexpr uint32_t kFwsmResetAllowed = 1u << 6, kFwsmUlpConfigDone = 1u << 10, kFwsmFirmwareValid = 1u << 15;
constexpr uint32_t kTsyncValid = 1u << 0, kTsyncEnable = 1u << 4;

// Descriptors (legacy receive; legacy and extended data transmit).
constexpr uint8_t kRxdDone = 1u << 0, kRxdEop = 1u << 1, kRxdErrorData = 1u << 7;
constexpr uint32_t kTxdEop = 1u << 24, kTxdRs = 1u << 27, kTxdExtended = 1u << 29;
constexpr uint32_t kTxdTypeShift = 20, kTxdTypeData = 1;
constexpr uint64_t kTxdDone = uint64_t(1) << 32, kTxdTimestamp = uint64_t(1) << 36;

// The chipset's GbE flash registers (BAR 1 on ICH8 to PCH LPT).
constexpr uint32_t kFlashRegion = 0x00, kFlashStatus = 0x04, kFlashControl = 0x06, kFlashAddress = 0x08,
                   kFlashData = 0x10;
constexpr uint16_t kFlashDone = 1u << 0, kFlashError = 1u << 1, kFlashAccessError = 1u << 2,
                   kFlashInProgress = 1u << 5, kFlashDescriptorValid = 1u << 14;
constexpr uint16_t kFlashGo = 1u << 0, kFlashCycleMask = 3u << 1, kFlashCountShift = 8;
constexpr uint32_t kFlashSector = 4096;
// Sunrise Point and later: the same registers at 0xE000 of BAR 0, and the
// bank size in words as ((bits 5:1 of 0x000C) + 1) x 1024.
constexpr uint32_t kFlashInBar0 = 0xE000, kFlashInBar0Bytes = 0x20, kStrap = 0x000C, kStrapBankShift = 1;
// Bank signature: bits 6-7 of the high byte of word 0x13 read 10b.
constexpr uint32_t kBankSignatureWord = 0x13;
constexpr uint16_t kBankSignature = 0x8000, kBankSignatureMask = 0xC000;

// PHY registers (HV pages as page << 5 | register): the ULP configuration
// word of page 779, whose bit 0 starts (commits) a ULP change.
constexpr uint32_t kPhyUlpConfig1 = 779u << 5 | 16;
constexpr uint16_t kPhyUlpStart = 1u << 0;
// PHY registers.
constexpr uint16_t kPhyControl = 0, kPhyStatus = 1, kPhyId1 = 2, kPhyId2 = 3, kPhyAdvertise = 4,
                   kPhyPartner = 5, kPhy1000Control = 9;
constexpr uint16_t kPhyControlReset = 0x8000, kPhyControlAutoNeg = 0x1000, kPhyControlPowerDown = 0x0800,
                   kPhyControlRestart = 0x0200;
constexpr uint16_t kPhyStatusLink = 0x0004, kPhyStatusAutoNegDone = 0x0020;

}  // namespace devices::e1000
