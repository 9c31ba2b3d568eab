// Register offsets, bits and firmware command codes of the E810 register
// model, as the controller's outside behaviour shows them. The model's own
// copy: the driver keeps its names in its own map.
#pragma once

#include <cstdint>

namespace devices::ice {

constexpr uint32_t kBar0Size = 0x800000;

// Function identity, reset and queue allocation.
constexpr uint32_t kPfFuncRid = 0x9E880;
constexpr uint32_t kGlgenStat = 0xB612C;
constexpr uint32_t kPfgenCtrl = 0x91000;
constexpr uint32_t kPfgenCtrlReset = 0x1;
constexpr uint32_t kPflanRxQalloc = 0x1D2500;
constexpr uint32_t kPflanTxQalloc = 0x1D2580;
constexpr uint32_t kQallocValid = 0x80000000;
constexpr uint32_t kGlrpbSps = 0xAC0C4;  // [8], stride 4

// Firmware (admin) queue and sideband queue registers.
struct QueueRegisters {
  uint32_t atqbal, arqbal, atqbah, arqbah, atqlen, arqlen, atqh, arqh, atqt, arqt;
};
constexpr QueueRegisters kAdminRegisters = {0x80000, 0x80080, 0x80100, 0x80180, 0x80200,
                                            0x80280, 0x80300, 0x80380, 0x80400, 0x80480};
constexpr QueueRegisters kSidebandRegisters = {0x22FC00, 0x22FE80, 0x22FC80, 0x22FF00, 0x22FD00,
                                               0x22FF80, 0x22FD80, 0x230000, 0x22FE00, 0x230080};
constexpr uint32_t kQueueLenEnable = 0x80000000;
constexpr uint32_t kQueueLenMask = 0x3FF;

// Interrupts: vector 0's control, the other-cause register and its enable,
// and the firmware and sideband cause controls.
constexpr uint32_t kGlintDynCtl0 = 0x160000;
constexpr uint32_t kDynCtlEnable = 0x1;
constexpr uint32_t kPfintOicr = 0x16CA00;
constexpr uint32_t kPfintOicrEna = 0x16C900;
constexpr uint32_t kPfintFwCtl = 0x16C800;
constexpr uint32_t kPfintSbCtl = 0x16B600;
constexpr uint32_t kCauseEnable = 0x40000000;
// OICR bit 0: vector 0 fired for any cause; bit 1: a firmware, sideband or
// queue cause is pending.
constexpr uint32_t kOicrEvent = 0x1, kOicrQueue = 0x2;
// Vector 0's throttle: three intervals (GLINT_ITR, 2 us units), chosen per
// cause by the ITR index of its cause control (bits 11-12); index 3 is no
// throttle.
constexpr uint32_t kGlintItr0 = 0x154000, kGlintItrStride = 0x2000;
constexpr uint32_t kItrIntervalMask = 0xFFF, kItrUnitNs = 2000;
constexpr uint32_t kCauseItrShift = 11, kItrIndexMask = 3, kItrNone = 3;

// Receive queues.
constexpr uint32_t kQrxCtrl = 0x120000;  // [2048], stride 4
constexpr uint32_t kQrxCtrlRequest = 0x1, kQrxCtrlStatus = 0x4;
constexpr uint32_t kQrxTail = 0x290000;
constexpr uint32_t kQintRqctl = 0x150000;
constexpr uint32_t kQrxItr = 0x292000;
constexpr uint32_t kQrxflxpCntxt = 0x480000;
constexpr uint32_t kRxContext = 0x280000;  // + 4 x queue + 0x2000 x word
constexpr uint32_t kRxContextWordStride = 0x2000;
constexpr uint32_t kRxContextWords = 8;
constexpr uint32_t kQueues = 2048;

// Transmit queues.
constexpr uint32_t kQtxCommDbell = 0x2C0000;  // [16384], stride 4
constexpr uint32_t kQintTqctl = 0x140000;
constexpr uint32_t kTxQueues = 16384;

// Port counters: 64-bit registers, 40 bits counting, one per port, stride 8.
constexpr uint32_t kGlprtGorc = 0x380000, kGlprtGotc = 0x380B40, kGlprtUprc = 0x381300, kGlprtUptc = 0x3811C0,
                   kGlprtMprc = 0x381340, kGlprtMptc = 0x381200, kGlprtBprc = 0x381380, kGlprtBptc = 0x381240,
                   kGlprtRoc = 0x380240;
constexpr uint64_t kCounterMask = (uint64_t(1) << 40) - 1;

// Time sync.
constexpr uint32_t kGltsynEna0 = 0x88808;

// Descriptor flags of both command queues.
constexpr uint16_t kFlagDone = 0x0001, kFlagComplete = 0x0002, kFlagError = 0x0004, kFlagLargeBuffer = 0x0200,
                   kFlagRead = 0x0400, kFlagBuffer = 0x1000, kFlagNoInterrupt = 0x2000, kFlagInterrupt = 0x4000;

// Firmware return values.
constexpr uint16_t kReturnOk = 0, kReturnNoEntry = 2, kReturnBusy = 12, kReturnExists = 13, kReturnInvalid = 14,
                   kReturnNotSupported = 10;

// Command opcodes the firmware answers.
enum Opcode : uint16_t {
  kGetVersion = 0x0001,
  kQueueShutdown = 0x0003,
  kSetPfContext = 0x0004,
  kListFunctionCaps = 0x000A,
  kListDeviceCaps = 0x000B,
  kManageMacRead = 0x0107,
  kManageMacWrite = 0x0108,
  kClearPxeMode = 0x0110,
  kGetSwitchConfig = 0x0200,
  kSetPortParams = 0x0203,
  kGetVsiParams = 0x0212,
  kAddSwitchRules = 0x02A0,
  kQueryDefaultSchedTree = 0x0400,
  kGetPhyAbilities = 0x0600,
  kSetPhyConfig = 0x0601,
  kSetMacConfig = 0x0603,
  kSetupLink = 0x0605,
  kGetLinkStatus = 0x0607,
  kSetEventMask = 0x0613,
  kNeighborDeviceRequest = 0x0C00,
  kAddTxLanQueue = 0x0C30,
  kDisableTxLanQueue = 0x0C31,
};

// PHY registers behind the sideband queue: the timer start and the per-port
// transmit time-stamp pair (low 32 bits, then bits 32-39).
constexpr uint32_t kPhyTimerStart = 0x03000348;
constexpr uint32_t phyTxTimestamp(uint32_t port) { return (0x3090 + port) << 12; }

// Receive descriptor write-back, second quadword.
constexpr uint64_t kRxDone = 0x1, kRxEop = 0x2, kRxBufferError = uint64_t(1) << 19,
                   kRxOversize = uint64_t(1) << 21, kRxIpChecksumError = uint64_t(1) << 22;
constexpr uint32_t kRxLengthShift = 38;

// Transmit descriptors, second quadword.
constexpr uint64_t kTxTypeMask = 0xF, kTxTypeData = 0, kTxTypeContext = 1, kTxDoneType = 0xF;
constexpr uint64_t kTxCommandEop = 0x10, kTxCommandRs = 0x20;
constexpr uint64_t kTxContextTimestamp = 0x20;
constexpr uint32_t kTxLengthShift = 34;

}  // namespace devices::ice
