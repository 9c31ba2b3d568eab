// Register offsets, bits, limits and result codes of the RTL8169/8168/8101
// family (byte offsets in the register window).
#pragma once

#include "qxerror.h"

#include <cstdint>

namespace QXC::rtl81xx {

// ---- registers ------------------------------------------------------------------
constexpr uint32_t kIdr0 = 0x00, kIdr4 = 0x04;
constexpr uint32_t kMar0 = 0x08, kMar4 = 0x0C;
constexpr uint32_t kTxRingLow = 0x20, kTxRingHigh = 0x24;
constexpr uint32_t kCommand = 0x37;
constexpr uint32_t kTxPoll = 0x38;
// Two 16-bit registers side by side; a 32-bit write at 0x3C would reach both.
constexpr uint32_t kInterruptMask = 0x3C, kInterruptStatus = 0x3E;
constexpr uint32_t kTxConfig = 0x40, kRxConfig = 0x44;
constexpr uint32_t kTimerCount = 0x4C;
constexpr uint32_t kConfigLock = 0x50;
constexpr uint32_t kConfig1 = 0x52, kConfig2 = 0x53, kConfig3 = 0x54, kConfig4 = 0x55, kConfig5 = 0x56;
constexpr uint32_t kMultiInterrupt = 0x5C;
constexpr uint32_t kPhyAccess = 0x60;  // PHYAR
// Offset 0x64 has two names. The PHY power routines write kTbiReset here when tbiMode is set, so
// the meaning of an access depends on the chip.
constexpr uint32_t kTbiControl = 0x64, kIndirectData = 0x64, kIndirectAddress = 0x68;
constexpr uint32_t kPhyStatus = 0x6C;
constexpr uint32_t kPllPower = 0x6F;
constexpr uint32_t kEriData = 0x70, kEriAddress = 0x74;
constexpr uint32_t kGphyOcpControl = 0x7C;
constexpr uint32_t kEphyAccess = 0x80;
// kOcpData and kOcpAddress also carry PHY accesses on chip version 27, and kOcpData alone does so
// while macOcpMode is set.
constexpr uint32_t kOcpData = 0xB0, kOcpAddress = 0xB4, kPhyOcp = 0xB8;
// The 32-bit changes of kMiscD0 around an MDIO access rewrite the bytes at 0xD1 and 0xD3 too, with
// the values just read.
constexpr uint32_t kMiscD0 = 0xD0, kMiscD1 = 0xD1, kMiscD3 = 0xD3;
constexpr uint32_t kRxMaxSize = 0xDA;
constexpr uint32_t kEfuse = 0xDC;
constexpr uint32_t kCPlusCommand = 0xE0, kInterruptModeration = 0xE2;
constexpr uint32_t kRxRingLow = 0xE4, kRxRingHigh = 0xE8;
constexpr uint32_t kMaxTxPacket = 0xEC;
constexpr uint32_t kMiscF0 = 0xF0, kMiscF2 = 0xF2, kOobF8 = 0xF8, kOobF9 = 0xF9, kOobFB = 0xFB;
constexpr uint32_t kRxFifo1B = 0x1B;

// ---- bits ---------------------------------------------------------------------------
constexpr uint32_t kBusy = 0x80000000;  // the flag of every indirect access register
// kCommandStop is a mask of bits to keep, the complement of kCommandRxTx: 0xFF - 0x0C = 0xF3.
constexpr uint8_t kCommandReset = 0x10, kCommandRxTx = 0x0C, kCommandStop = 0xF3, kCommandRxTxStop = 0x80;
constexpr uint8_t kTxPollNormal = 0x40;
constexpr uint8_t kUnlock = 0xC0, kLock = 0x00;
constexpr uint32_t kTxConfigReady = 0x800;  // bit 11
constexpr uint8_t kPhyStatusFull = 0x01, kPhyStatusLink = 0x02, kPhyStatus10 = 0x04, kPhyStatus100 = 0x08,
                  kPhyStatus1000 = 0x10, kPhyStatusTbi = 0x80;
constexpr uint32_t kTbiLink = 0x02000000, kTbiReset = 0x80000000, kTbiAutoneg = 0x30000000;
constexpr uint32_t kMdioGate = 0x00020000;  // bit 17 of 0xD0

// ---- interrupts -------------------------------------------------------------------
constexpr uint16_t kIntReceive = 0x0003, kIntTransmit = 0x000C, kIntLinkChange = 0x0020, kIntSystemError = 0x8000;
// One value with two uses: as a mask it covers all 16 bits, and as a status it is what a read
// gives when no PCI device answers.
constexpr uint16_t kIntAll = 0xFFFF, kIntGone = 0xFFFF;
// Equals kIntReceive | kIntTransmit; link change and system error are not in it.
constexpr uint16_t kIntAcknowledged = 0x000F;

// ---- descriptors -------------------------------------------------------------------
constexpr uint32_t kRingSlots = 1024;
// Wraps an index only because the slot count is a power of two: (1023 + 1) & 1023 is 0.
constexpr uint32_t kRingMask = kRingSlots - 1;
constexpr uint32_t kDescriptorBytes = 16;
constexpr uint32_t kRingBytes = kRingSlots * kDescriptorBytes;
// Two rings of 16384 bytes plus 512, which is twice kRingAlignment. It is a plain number, so it
// must be changed by hand along with kRingSlots, as must the 1024 in Rtl81xxCard::Ring.
constexpr uint32_t kDescriptorMemoryBytes = 33280;
constexpr uint32_t kRingAlignment = 256;
constexpr uint32_t kOwn = 0x80000000, kEndOfRing = 0x40000000, kFirstSegment = 0x20000000,
                   kLastSegment = 0x10000000;
// Both bits on one descriptor mean that the whole frame is in its one buffer.
constexpr uint32_t kBothSegments = kFirstSegment | kLastSegment;
constexpr uint32_t kRxErrors = 0x00780000;  // bits 19-22
constexpr uint32_t kRxLengthMask = 0x1FFF;
constexpr uint32_t kTxLengthMask = 0xFFFF;
constexpr uint32_t kCrcBytes = 4;

// ---- frame sizes ------------------------------------------------------------------------
constexpr uint32_t kPlainFrame = 1518, kPlainBuffer = 1536;

// ---- PHY -----------------------------------------------------------------------------
constexpr uint32_t kPhyPageSelect = 0x1F;
// Bits 15 and 11 of PHY register 0; powerDownPhy sets both with the literal 0x8800.
constexpr uint16_t kBmcrReset = 0x8000, kBmcrPowerDown = 0x0800;
// Also the mark by which _phyOcpAddress recognises page 0 and counts registers from 0 instead of
// 16.
constexpr uint32_t kPhyOcpPage0 = 0xA400;
// The largest even 16-bit address. Shifted left by 15 it gives 0x7FFF0000, just clear of kBusy.
constexpr uint32_t kOcpAddressLimit = 0xFFFE;

// ---- waits: rounds, and one round's delay in 100 ns units ----------------------------------
constexpr int64_t kUs = 10, kMs = 10000;

// ---- result codes -----------------------------------------------------------------------
constexpr int32_t kLinkControlFailed = 0x26011000;
constexpr int32_t kUnknownChipVersion = QXERROR_UNSUPPORTED_DEVICE;
constexpr int32_t kUnsupportedChipVersion = qxErrorCode(QXERROR_UNSUPPORTED_DEVICE, 1);
constexpr int32_t kResetFailed = 0x26012000;
// Same code as kUnknownChipVersion, so the number alone does not tell the two apart.
constexpr int32_t kNoJumbo = QXERROR_UNSUPPORTED_DEVICE;
constexpr int32_t kPhyInitFailed = 0x26000000;
constexpr int32_t kStartFailed = 0x26020000;
constexpr int32_t kLinkNotEstablished = QXERROR_NOT_READY;
// Stands for MDIO timeouts and also for patch images that applyFirmware rejects.
constexpr int32_t kPhyAccessFailed = QXERROR_INTERNAL;
constexpr int32_t kNoInternalMemory = QXERROR_NO_MEMORY;

// The highest version in both chip tables. _hasPhyOcp has the same bound as a literal, so a newer
// version needs both looked at.
constexpr uint32_t kMaxChipVersion = 51;

}  // namespace QXC::rtl81xx
