// Register offsets, bits and limits of the RTL8139 family (byte offsets in the
// register window).
#pragma once

#include "qxerror.h"


#include <cstdint>

namespace QXC::rtl8139 {

// ---- registers ------------------------------------------------------------------
constexpr uint32_t kIdr0 = 0x00;          // station address bytes 0-3
constexpr uint32_t kIdr4 = 0x04;          // bytes 4-5
constexpr uint32_t kMar0 = 0x08;          // multicast hash, low word
constexpr uint32_t kMar4 = 0x0C;          // high word
constexpr uint32_t kTxStatus0 = 0x10;     // + 4 i
constexpr uint32_t kTxAddress0 = 0x20;    // + 4 i
constexpr uint32_t kRxBufferStart = 0x30;
constexpr uint32_t kCommand = 0x37;
// Holds the offset of the next frame to read less kReadPointerBias, not the offset itself.
constexpr uint32_t kReadPointer = 0x38;   // CAPR
constexpr uint32_t kWritePointer = 0x3A;  // CBR
constexpr uint32_t kInterruptMask = 0x3C;
// A cause is cleared by writing a 1 to its bit, so writing back the value read acknowledges it.
constexpr uint32_t kInterruptStatus = 0x3E;
constexpr uint32_t kTxConfig = 0x40;
constexpr uint32_t kRxConfig = 0x44;
constexpr uint32_t kMissedPackets = 0x4C;
// Serves two purposes: the EEPROM lines and the lock on the configuration registers.
constexpr uint32_t kEepromControl = 0x50;
constexpr uint32_t kConfig1 = 0x52;
constexpr uint32_t kConfig3 = 0x59;
constexpr uint32_t kConfig4 = 0x5A;
constexpr uint32_t kClockHalt = 0x5B;
constexpr uint32_t kMultiInterrupt = 0x5C;
constexpr uint32_t kPhyControl = 0x62;  // PHY register 0
constexpr uint32_t kPhyStatus = 0x64;   // PHY register 1
constexpr uint32_t kPhyAdvertise = 0x66;
constexpr uint32_t kPhyPartner = 0x68;
constexpr uint32_t kPhyExpansion = 0x6A;

// ---- command ---------------------------------------------------------------------
constexpr uint8_t kCommandRingEmpty = 0x01;
constexpr uint8_t kCommandTxEnable = 0x04;
constexpr uint8_t kCommandRxEnable = 0x08;
// The controller clears this bit itself when the reset is finished.
constexpr uint8_t kCommandReset = 0x10;
constexpr uint8_t kCommandRxTx = kCommandRxEnable | kCommandTxEnable;

// ---- transmit status ---------------------------------------------------------------
constexpr uint32_t kTxLengthMask = 0x1FFF;
// Set by the controller when it is done with the slot's buffer; a status written with it clear
// hands the slot over. It sits just above the 13 length bits.
constexpr uint32_t kTxHostOwns = 0x2000;
// The threshold field counts units of 32 bytes from bit 16 up: 8 times 32 is 256.
constexpr uint32_t kTxEarlyThreshold256 = 0x00080000;
constexpr uint32_t kTxAborted = 0x40000000;
// Must stay a power of two, since slot numbers wrap with kTxSlots - 1, and must match the size of
// txSlots.
constexpr uint32_t kTxSlots = 4;

// ---- configuration values ------------------------------------------------------------
constexpr uint32_t kRxConfigValue = 0xF78E;  // 32 KB + 16 ring, wrap, broadcast, multicast, own address
constexpr uint32_t kTxConfigValue = 0x570;
// kTxConfigValue with bit 0 added, which makes the controller retry an aborted frame.
constexpr uint32_t kTxConfigRetransmit = 0x571;
constexpr uint16_t kMultiInterruptKeep = 0xF000;
constexpr uint8_t kConfigUnlock = 0xC0;
constexpr uint8_t kConfigLock = 0x00;
constexpr uint8_t kClockRun = 0x52;
constexpr uint8_t kClockHaltValue = 0x48;
// Covers bits 30 to 26 and 23 to 22; each identification in the chip table lies within them.
constexpr uint32_t kIdentificationMask = 0x7CC00000;
// A read that no device answers returns all ones.
constexpr uint32_t kNoChip = 0xFFFFFFFF;

// ---- interrupts -------------------------------------------------------------------
constexpr uint16_t kIntReceive = 0x0003;
constexpr uint16_t kIntTransmit = 0x000C;
constexpr uint16_t kIntLinkChange = 0x0020;
// Comes to 0x002F. Receive and transmit each bring their ok and error bits, so failed frames
// interrupt as well.
constexpr uint16_t kIntEnabled = kIntLinkChange | kIntTransmit | kIntReceive;
// All ones again: the card no longer answers, so the bits must not be taken as causes.
constexpr uint16_t kIntGone = 0xFFFF;

// ---- PHY ---------------------------------------------------------------------------
constexpr uint16_t kPhyReset = 0x8000;
// Autonegotiation enable (0x1000) together with restart (0x0200).
constexpr uint16_t kPhyAutonegRestart = 0x1200;
constexpr uint16_t kPhyLinkUp = 0x0004;

// ---- EEPROM bit-banging through register 0x50 ------------------------------------------
constexpr uint8_t kEepromProgram = 0x80;
constexpr uint8_t kEepromSelect = 0x08;
constexpr uint8_t kEepromClock = 0x04;
constexpr uint8_t kEepromDataIn = 0x02;
constexpr uint8_t kEepromDataOut = 0x01;
// Every bit but kEepromSelect, so writing it deselects the EEPROM and ends the command.
constexpr uint8_t kEepromDone = 0xF7;
constexpr uint32_t kEepromRead = 0x180;  // start bit and read opcode of the 11-bit command
// Two leading zeros, the start bit, two opcode bits and six address bits; word 7 goes out as
// 0x187.
constexpr int kEepromCommandBits = 11;
constexpr int kEepromWordBits = 16;
// First of three consecutive words, 7 to 9, that hold the six address bytes.
constexpr uint32_t kEepromMacWord = 7;

// ---- receive ring ------------------------------------------------------------------
constexpr uint32_t kRingMemoryBytes = 34840;
constexpr uint32_t kRingAlignment = 8;
// Offsets wrap at 32 KB, but a frame does not: a header at 0x7FFC with 1522 bytes ends at 34290,
// inside kRingMemoryBytes.
constexpr uint32_t kRingOffsetMask = 0x7FFF;
constexpr uint32_t kReadPointerBias = 16;
constexpr uint16_t kRxStatusOk = 0x0001;
// Larger than kMaxRxLength, so a plain range check would mistake a frame in progress for a bad
// header.
constexpr uint16_t kRxLengthPending = 0xFFF0;
constexpr uint32_t kRxHeaderBytes = 4;
constexpr uint32_t kCrcBytes = 4;
// Both limits include the CRC, so the frame handed on has 4 to 1518 bytes.
constexpr uint32_t kMinRxLength = 8;
constexpr uint32_t kMaxRxLength = 1522;
constexpr uint32_t kPostedRing = 256;
// One entry for each transmit slot; keep it equal to kTxSlots.
constexpr uint32_t kSentRing = 4;

// ---- waits (rounds, and the delay of one in 100 ns units) --------------------------------
constexpr int64_t kMicrosecond = 10;
// At 100 microseconds a round, a reset is given 100 ms.
constexpr int32_t kResetPolls = 1000;
constexpr int64_t kResetPollDelay = 100 * kMicrosecond;
// One second in all.
constexpr int32_t kPhyResetPolls = 1000;
constexpr int64_t kPhyResetDelay = 1000 * kMicrosecond;
// Five seconds in all, the longest an open waits for a cable.
constexpr int32_t kLinkPolls = 1000;
constexpr int64_t kLinkPollDelay = 5000 * kMicrosecond;
// 200 microseconds for each of the two waits in a receiver reset.
constexpr int32_t kReceiverResetPolls = 200;
constexpr int64_t kReceiverResetDelay = 1 * kMicrosecond;

// ---- result codes -----------------------------------------------------------------------
constexpr int32_t kChipNotResponding = 0x26011000;
constexpr int32_t kUnknownChip = 0x26012000;
// Returned for both identification failures; the two codes above appear only in the error report.
constexpr int32_t kIdentifyFailed = 0x26010000;
constexpr int32_t kLinkNotEstablished = QXERROR_NOT_READY;
constexpr int32_t kNoInternalMemory = QXERROR_NO_MEMORY;
constexpr int32_t kReceiveBufferFull = QXERROR_BUFFER_FULL;

}  // namespace QXC::rtl8139
