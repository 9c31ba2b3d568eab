// Registers of the 16550-compatible UARTs and the enhanced registers of the
// 16C950: offsets in register numbers (scaled by the window's stride) and
// the bits this driver uses.
#pragma once

#include <cstdint>

namespace QXC {
namespace UartReg {

// Offsets.
constexpr uint32_t RBR = 0, THR = 0, DLL = 0;
constexpr uint32_t IER = 1, DLM = 1;
constexpr uint32_t IIR = 2, FCR = 2, EFR = 2;  // EFR while LCR holds 0xBF
constexpr uint32_t LCR = 3;
constexpr uint32_t MCR = 4;
constexpr uint32_t LSR = 5, ICR = 5;  // ICR: the indexed register SPR selects
constexpr uint32_t MSR = 6;
constexpr uint32_t SPR = 7;

// Indexed control registers of the 16C950.
constexpr uint8_t ACR = 0, CPR = 1, TCR = 2, TTL = 4, RTL = 5, FCL = 6, FCH = 7;
constexpr uint8_t ID1 = 8, ID2 = 9, ID3 = 10, REV = 11;

// IER: received data, transmitter empty, line status, modem status.
constexpr uint8_t kIerAll = 0x0F;

// IIR.
constexpr uint8_t kIirNoInterrupt = 0x01;
constexpr uint8_t kIirSourceMask = 0x06;
constexpr uint8_t kIirModem = 0, kIirTransmitter = 1, kIirReceived = 2, kIirLine = 3;  // bits 1-2

// FCR.
constexpr uint8_t kFcrEnable = 0x01, kFcrClearRx = 0x02, kFcrClearTx = 0x04;
constexpr uint8_t kFcrTrigger4 = 0x41, kFcrTrigger8 = 0x81, kFcrTrigger14 = 0xC1;

// LCR.
constexpr uint8_t kLcr8N1 = 0x03;
constexpr uint8_t kLcrTwoStopBits = 0x04;
constexpr uint8_t kLcrParityOdd = 0x08, kLcrParityEven = 0x18, kLcrParityMark = 0x28, kLcrParitySpace = 0x38;
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kLcrDivisorLatch = 0x80;
constexpr uint8_t kLcrKeepMask = 0x3F;  // without latch and break
constexpr uint8_t kLcrEnhancedAccess = 0xBF;

// MCR.
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut2 = 0x08, kMcrLoop = 0x10;
constexpr uint8_t kMcrRunning = kMcrDtr | kMcrRts | kMcrOut2;

// LSR.
constexpr uint8_t kLsrData = 0x01, kLsrOverrun = 0x02, kLsrParity = 0x04, kLsrFraming = 0x08, kLsrBreak = 0x10;
constexpr uint8_t kLsrThrEmpty = 0x20, kLsrIdle = 0x40, kLsrFifoError = 0x80;
constexpr uint8_t kLsrErrors = 0x9E;

// MSR.
constexpr uint8_t kMsrChanges = 0x0F, kMsrDcd = 0x80;

// EFR and ACR.
constexpr uint8_t kEfrEnhancedMode = 0x10;
constexpr uint8_t kAcr950Triggers = 0x20, kAcrIcrRead = 0x40;
constexpr uint8_t kAcrStart = 0x38;  // 950 trigger levels, DTR driven low while transmitting
constexpr uint8_t kFlowLevel = 100;  // FCL and FCH
constexpr uint8_t kPrescalerOne = 8;  // CPR in eighths

}  // namespace UartReg
}  // namespace QXC
