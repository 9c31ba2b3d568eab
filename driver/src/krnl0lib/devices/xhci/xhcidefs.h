// XHCI register offsets and bits, TRB types, flags and completion codes, and
// the context layout, as the eXtensible Host Controller Interface defines
// them (only what this driver uses).
#pragma once

#include <cstdint>

namespace QXC::xhci {

// Capability registers (from BAR 0).
constexpr uint32_t kCapLength = 0x00;  // byte
constexpr uint32_t kHcsParams1 = 0x04;
constexpr uint32_t kHcsParams2 = 0x08;
constexpr uint32_t kHccParams1 = 0x10;
constexpr uint32_t kDbOff = 0x14;
constexpr uint32_t kRtsOff = 0x18;
constexpr uint32_t kHccContext64 = 1u << 2;  // CSZ

// Operational registers (from capability base + CAPLENGTH).
constexpr uint32_t kUsbCmd = 0x00;
constexpr uint32_t kUsbSts = 0x04;
constexpr uint32_t kPageSize = 0x08;
constexpr uint32_t kCrcr = 0x18;
constexpr uint32_t kDcbaap = 0x30;
constexpr uint32_t kConfig = 0x38;
constexpr uint32_t kPortSc = 0x400;
constexpr uint32_t kPortStride = 0x10;

constexpr uint32_t kCmdRun = 1u << 0;
constexpr uint32_t kCmdReset = 1u << 1;
constexpr uint32_t kCmdInterrupts = 1u << 2;
constexpr uint32_t kStsHalted = 1u << 0;
constexpr uint32_t kStsEvent = 1u << 3;
constexpr uint32_t kStsPortChange = 1u << 4;
constexpr uint32_t kStsNotReady = 1u << 11;
constexpr uint64_t kCrcrCycle = 1u << 0;
constexpr uint64_t kCrcrAbort = 1u << 2;
constexpr uint64_t kCrcrRunning = 1u << 3;

constexpr uint32_t kPortConnected = 1u << 0;
constexpr uint32_t kPortEnabled = 1u << 1;
constexpr uint32_t kPortReset = 1u << 4;
constexpr uint32_t kPortPower = 1u << 9;
constexpr uint32_t kPortSpeedShift = 10;
constexpr uint32_t kPortSpeedMask = 0xF;
constexpr uint32_t kPortChangeBits = 0x7Fu << 17;  // write 1 to clear
constexpr uint32_t kPortConnectChange = 1u << 17;
constexpr uint32_t kPortResetChange = 1u << 21;
// Bits that keep their value when PORTSC is written back (PP and the
// wake bits); PED and the change bits are cleared by writing 1.
constexpr uint32_t kPortPreserve = kPortPower | 0x0E000000u;

// Runtime registers: interrupter 0.
constexpr uint32_t kIman = 0x20;
constexpr uint32_t kImod = 0x24;
constexpr uint32_t kErstSz = 0x28;
constexpr uint32_t kErstBa = 0x30;
constexpr uint32_t kErdp = 0x38;
constexpr uint32_t kImanPending = 1u << 0;
constexpr uint32_t kImanEnable = 1u << 1;
constexpr uint64_t kErdpBusy = 1u << 3;

// TRB types.
constexpr uint32_t kTrbNormal = 1;
constexpr uint32_t kTrbSetup = 2;
constexpr uint32_t kTrbData = 3;
constexpr uint32_t kTrbStatus = 4;
constexpr uint32_t kTrbIsoch = 5;
constexpr uint32_t kTrbLink = 6;
constexpr uint32_t kTrbEnableSlot = 9;
constexpr uint32_t kTrbDisableSlot = 10;
constexpr uint32_t kTrbAddressDevice = 11;
constexpr uint32_t kTrbConfigureEndpoint = 12;
constexpr uint32_t kTrbEvaluateContext = 13;
constexpr uint32_t kTrbResetEndpoint = 14;
constexpr uint32_t kTrbStopEndpoint = 15;
constexpr uint32_t kTrbSetDequeue = 16;
constexpr uint32_t kTrbTransferEvent = 32;
constexpr uint32_t kTrbCommandEvent = 33;
constexpr uint32_t kTrbPortEvent = 34;
constexpr uint32_t kTrbTypeShift = 10;

// Control dword flags.
constexpr uint32_t kTrbCycle = 1u << 0;
constexpr uint32_t kTrbToggleCycle = 1u << 1;
constexpr uint32_t kTrbIsp = 1u << 2;
constexpr uint32_t kTrbChain = 1u << 4;
constexpr uint32_t kTrbIoc = 1u << 5;
constexpr uint32_t kTrbIdt = 1u << 6;
constexpr uint32_t kTrbDirIn = 1u << 16;
constexpr uint32_t kTrbTrtShift = 16;
constexpr uint32_t kTrtNoData = 0, kTrtOut = 2, kTrtIn = 3;
constexpr uint32_t kTrbStartIsochAsap = 1u << 31;
constexpr uint32_t kTrbDeconfigure = 1u << 9;
constexpr uint32_t kTrbEndpointShift = 16;
constexpr uint32_t kTrbSlotShift = 24;
constexpr uint32_t kTrbTdSizeShift = 17;
constexpr uint32_t kTrbTdSizeMax = 31;
constexpr uint32_t kTrbLengthMask = 0x1FFFF;
constexpr uint32_t kResidualMask = 0xFFFFFF;
constexpr uint64_t kDequeueCycle = 1;  // DCS

// Completion codes.
constexpr uint8_t kCodeSuccess = 1;
constexpr uint8_t kCodeTransactionError = 4;
constexpr uint8_t kCodeStall = 6;
constexpr uint8_t kCodeShortPacket = 13;
constexpr uint8_t kCodeRingStopped = 24;
constexpr uint8_t kCodeAborted = 25;
constexpr uint8_t kCodeStopped = 26;

// Endpoint context types.
constexpr uint32_t kEpIsochOut = 1, kEpBulkOut = 2, kEpInterruptOut = 3, kEpControl = 4, kEpIsochIn = 5,
                   kEpBulkIn = 6, kEpInterruptIn = 7;

// Port speeds.
constexpr uint8_t kSpeedFull = 1;
constexpr uint8_t kSpeedLow = 2;
constexpr uint8_t kSpeedHigh = 3;
constexpr uint8_t kSpeedSuper = 4;

// USB endpoint transfer types (bmAttributes & 3).
constexpr int32_t kTransferControl = 0, kTransferIsochronous = 1, kTransferBulk = 2, kTransferInterrupt = 3;

constexpr int32_t kTransferRingTrbs = 1024;
constexpr int32_t kCommandRingTrbs = 256;
constexpr int32_t kTrbSize = 16;
constexpr uint32_t kMaxPieceLength = 0x10000;  // one Normal TRB carries at most 64 KB

}  // namespace QXC::xhci
