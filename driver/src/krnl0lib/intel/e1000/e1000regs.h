// Register offsets and bits of the Intel Pro/1000 controllers, and the
// result codes of the driver. Every number the driver writes to the
// controller is named here once.
#pragma once

#include "qxerror.h"

#include <cstdint>

namespace QXC::e1000 {

// ---- controller registers -------------------------------------------------------
constexpr uint32_t kCtrl = 0x0000;
constexpr uint32_t kStatus = 0x0008;
// On SPT this offset is kFextnvm11 instead, so the controller generation must be known before it
// is read or written.
constexpr uint32_t kEecd = 0x0010;
constexpr uint32_t kEerd = 0x0014;
constexpr uint32_t kCtrlExt = 0x0018;
constexpr uint32_t kFla = 0x001C;
constexpr uint32_t kMdic = 0x0020;
// On ICH/PCH the same offset is kFextnvm; writing a flow-control address there would change
// unrelated settings.
constexpr uint32_t kFcal = 0x0028;
constexpr uint32_t kFcah = 0x002C;
constexpr uint32_t kFct = 0x0030;
constexpr uint32_t kVet = 0x0038;
constexpr uint32_t kPhyCtrlIch = 0x000C;  // ICH/PCH strap and flash-size word
constexpr uint32_t kFextnvm3 = 0x003C;
constexpr uint32_t kFextnvm = 0x0028;     // ICH/PCH: the FCAL offset of the older parts
constexpr uint32_t kFextnvm4 = 0x0024;
constexpr uint32_t kFextnvm11 = 0x0010;   // SPT: the EECD offset of the older parts
constexpr uint32_t kFextnvm9 = 0x0F18;
constexpr uint32_t kIcr = 0x00C0;
constexpr uint32_t kItr = 0x00C4;
// kIms and kImc are a set and clear pair: one bits in a write enable or disable those causes and
// zero bits change nothing, so no read-modify-write is needed.
constexpr uint32_t kIms = 0x00D0;
constexpr uint32_t kImc = 0x00D8;
constexpr uint32_t kIam = 0x00E0;
constexpr uint32_t kPhyCtrlPch = 0x00E4;
constexpr uint32_t kRctl = 0x0100;
constexpr uint32_t kFcttv = 0x0170;
constexpr uint32_t kTctl = 0x0400;
constexpr uint32_t kTipg = 0x0410;
constexpr uint32_t kAit = 0x0458;
constexpr uint32_t kLedCtl = 0x0E00;
constexpr uint32_t kExtcnfCtrl = 0x0F00;
constexpr uint32_t kExtcnfSize = 0x0F08;
constexpr uint32_t kPhyCtrl = 0x0F10;
constexpr uint32_t kPbaEcc = 0x1100;
constexpr uint32_t kPba = 0x1000;
constexpr uint32_t kPbs = 0x1008;
constexpr uint32_t kPbeccIch = 0x100C;
constexpr uint32_t kEemngctl = 0x1010;
constexpr uint32_t kFcrtl = 0x2160;
constexpr uint32_t kFcrth = 0x2168;
constexpr uint32_t kRdtr = 0x2820;
constexpr uint32_t kRxdctl = 0x2828;
constexpr uint32_t kRadv = 0x282C;
constexpr uint32_t kKabgtxd = 0x3004;
constexpr uint32_t kTidv = 0x3820;
constexpr uint32_t kTxdctl0 = 0x3828;
constexpr uint32_t kTadv = 0x382C;
constexpr uint32_t kTarc0 = 0x3840;
constexpr uint32_t kTxdctl1 = 0x3928;
constexpr uint32_t kTarc1 = 0x3940;
constexpr uint32_t kRxcsum = 0x5000;
constexpr uint32_t kRfctl = 0x5008;
constexpr uint32_t kMta = 0x5200;
// Holds the first four bytes of the station address; kRah0 holds the last two in its low half,
// together with kRahValid.
constexpr uint32_t kRal0 = 0x5400;
constexpr uint32_t kRah0 = 0x5404;
constexpr uint32_t kVfta = 0x5600;
constexpr uint32_t kWuc = 0x5800;
constexpr uint32_t kManc = 0x5820;
constexpr uint32_t kGcr = 0x5B00;
constexpr uint32_t kSwsm = 0x5B50;
constexpr uint32_t kFwsm = 0x5B54;
constexpr uint32_t kGcr2 = 0x5B64;
constexpr uint32_t kFcrtv = 0x5F40;
constexpr uint32_t kSystiml = 0xB600;
constexpr uint32_t kSystimh = 0xB604;
constexpr uint32_t kTiminca = 0xB608;
constexpr uint32_t kTsynctxctl = 0xB614;
constexpr uint32_t kTxstmpl = 0xB618;
constexpr uint32_t kTxstmph = 0xB61C;
constexpr uint32_t kTsyncrxctl = 0xB620;
constexpr uint32_t kRxstmpl = 0xB624;
constexpr uint32_t kRxstmph = 0xB628;
constexpr uint32_t kEtqf0 = 0xB634;  // PTP EtherType filter
constexpr uint32_t kRxudp = 0xB638;
constexpr uint32_t kSpiFlashRegsSpt = 0xE000;

// 128 words of 32 bits make 4096 bits, one for each VLAN id. The table runs from 0x5600 up to
// 0x5800, where kWuc begins.
constexpr uint32_t kVftaWords = 128;

// Statistic counters (cleared when read).
constexpr uint32_t kCrcerrs = 0x4000, kMpc = 0x4010, kRlec = 0x4040, kXonrxc = 0x4048, kXontxc = 0x404C,
                   kXoffrxc = 0x4050, kXofftxc = 0x4054, kGprc = 0x4074, kBprc = 0x4078, kMprc = 0x407C,
                   kGptc = 0x4080, kGorcl = 0x4088, kGorch = 0x408C, kGotcl = 0x4090, kGotch = 0x4094,
                   kRnbc = 0x40A0, kRuc = 0x40A4, kRfc = 0x40A8, kRjc = 0x40AC, kRoc = 0x40B0, kMptc = 0x40F0,
                   kBptc = 0x40F4;

// Descriptor-ring register blocks (queue 0..3 and above).
constexpr uint32_t kRxRingBase = 0x2800, kTxRingBase = 0x3800, kRingStride = 0x100;
// The high blocks are indexed by the full queue number, not by the number less four: receive queue
// 4 is at 0xC000 + 4 * 0x40 = 0xC100, while queue 3 is at 0x2800 + 3 * 0x100 = 0x2B00.
constexpr uint32_t kRxRingBaseHigh = 0xC000, kTxRingBaseHigh = 0xE000, kRingStrideHigh = 0x40;
// Offsets within one ring block. Added to kRxRingBase they give queue 0, whose tail is at 0x2818;
// kRdtr and kRxdctl lie further on in the same block.
constexpr uint32_t kRingAddressLow = 0x00, kRingAddressHigh = 0x04, kRingLength = 0x08, kRingHead = 0x10,
                   kRingTail = 0x18;
// The same blocks the queues compute for index 1: ring base plus one kRingStride.
constexpr uint32_t kSecondRxBlock = 0x2900, kSecondTxBlock = 0x3900;

// ---- bits ---------------------------------------------------------------------------
constexpr uint32_t kCtrlFullDuplex = 0x1;
constexpr uint32_t kCtrlMasterDisable = 0x4;
constexpr uint32_t kCtrlSetLinkUp = 0x40;
constexpr uint32_t kCtrlForceSpeed = 0x800, kCtrlForceDuplex = 0x1000;
constexpr uint32_t kCtrlLanPhyPowerControl = 0x10000, kCtrlLanPhyPowerValue = 0x20000;
// Both bits above together, so the control and value bits can be cleared in one step before new
// ones are set.
constexpr uint32_t kCtrlLanPhyPowerMask = 0x30000;
constexpr uint32_t kCtrlNoSpeed100 = 0x200000;  // cleared when 100 Mbit/s is not allowed
constexpr uint32_t kCtrlMehe = 0x80000;
constexpr uint32_t kCtrlReset = 0x04000000;
constexpr uint32_t kCtrlRxPause = 0x08000000, kCtrlTxPause = 0x10000000;
constexpr uint32_t kCtrlGioMasterDisable = 0x20000000;
constexpr uint32_t kCtrlPhyReset = 0x80000000;

constexpr uint32_t kStatusFullDuplex = 0x1;
// With neither speed bit set the link runs at 10 Mbit/s, so a zero field is a valid speed and not
// a sign of no link.
constexpr uint32_t kStatusSpeed100 = 0x40, kStatusSpeed1000 = 0x80;
constexpr uint32_t kStatusLanInitDone = 0x200, kStatusPhyResetAsserted = 0x400;
constexpr uint32_t kStatusMasterEnable = 0x80000;
constexpr uint32_t kStatusDevRstSet = 0x80000000;

constexpr uint32_t kEecdClock = 0x1, kEecdSelect = 0x2, kEecdDataIn = 0x4, kEecdDataOut = 0x8;
constexpr uint32_t kEecdRequest = 0x40, kEecdGrant = 0x80;
constexpr uint32_t kEecdAutoReadDone = 0x200, kEecdSize = 0x200;  // bit 9: both, by generation
constexpr uint32_t kEecdSizeBit10 = 0x400, kEecdSpiType = 0x2000;
// The valid mask covers bits 8 and 9, and bit 9 is also kEecdAutoReadDone and kEecdSize. The
// generation decides which meaning applies.
constexpr uint32_t kEecdBankValidMask = 0x300, kEecdBankSelect = 0x400000;
constexpr uint32_t kEecdFlashInUse = 0x100000;
constexpr uint32_t kEecdFlashDetected = 0x8000, kEecdFlashPresent = 0x10000;

constexpr uint32_t kEerdStart = 0x1, kEerdDone = 0x2;
// The address starts just above the start and done bits, and the data comes back in the upper
// half: reading word 0x10 means writing (0x10 << 2) | 1 = 0x41, then taking the result from bits
// 16 to 31.
constexpr uint32_t kEerdAddressShift = 2, kEerdDataShift = 16;

constexpr uint32_t kCtrlExtEepromReload = 0x2000;
constexpr uint32_t kCtrlExtForceSmbus = 0x800;
constexpr uint32_t kCtrlExtLpcd = 0x4;
constexpr uint32_t kCtrlExtPhyPdEnable = 0x20000;
// Same bit as kCtrlExtPhyPdEnable, so setting or clearing one name does the same to the other.
constexpr uint32_t kCtrlExtRoDis = 0x20000;
constexpr uint32_t kCtrlExtDmaDynamicClock = 0x80000;
constexpr uint32_t kCtrlExtEiame = 0x1000000;
constexpr uint32_t kCtrlExtIame = 0x8000000;
constexpr uint32_t kCtrlExtDriverLoaded = 0x10000000;
// Already contains kCtrlExtIame (0x08000000); the added bit is 0x20000000.
constexpr uint32_t kCtrlExtAutoMask = 0x28000000;  // interrupt auto-mask and timer clear
constexpr uint32_t kCtrlExtPbaClear = 0x80000000;

// The register number fills bits 16 to 20 and the PHY address starts at bit 21, so a register
// above kMdicMaxRegister would spill into the address. Reading register 2 of PHY 1 gives
// 0x08000000 | 1 << 21 | 2 << 16 = 0x08220000.
constexpr uint32_t kMdicRegShift = 16, kMdicPhyShift = 21;
constexpr uint32_t kMdicWrite = 0x04000000, kMdicRead = 0x08000000;
constexpr uint32_t kMdicReady = 0x10000000, kMdicError = 0x40000000;
constexpr uint32_t kMdicMaxRegister = 31;
constexpr uint32_t kMdicPolls = 1920;

constexpr uint32_t kIntTxDone = 0x01, kIntLinkChange = 0x04, kIntRxTimer = 0x80;
constexpr uint32_t kAllCauses = 0xFFFFFFFF;

constexpr uint32_t kRctlEnable = 0x2;
// Two bits, for unicast and for multicast frames; clearing just one leaves the filter half open.
constexpr uint32_t kRctlPromiscuous = 0x18;
// Includes kRctlEnable, so writing this word starts the receiver; the ring must be programmed by
// then.
constexpr uint32_t kRctlPlain = 0x04008002;
// kRctlPlain plus bits 5, 16 and 25: long frames are accepted and the larger buffer size is
// selected. It enables the receiver too.
constexpr uint32_t kRctlJumbo = 0x06018022;
// The buffer size kRctlJumbo programs (BSIZE 1 with BSEX): a jumbo receive
// buffer holds at least this much, or a long frame runs past it.
constexpr uint32_t kRctlJumboBufferBytes = 16384;
constexpr uint32_t kTctlEnable = 0x2, kTctlPadOnly = 0x8;
// kTctlValue already includes kTctlEnable and kTctlPadOnly (the low digit 0xA is 0x2 | 0x8), so
// writing it starts the transmitter.
constexpr uint32_t kTctlValue = 0x0103F0FA, kTctlBit28 = 0x10000000;
constexpr uint32_t kTipgValue = 0x00602008;
constexpr uint32_t kTidvValue = 8, kTadvValue = 32;
constexpr uint32_t kRdtrModerated = 100, kRadvModerated = 4500;
constexpr uint32_t kRxcsumPlain = 0x2000, kRxcsum82574 = 0x2800;
constexpr uint32_t kTarcSpeedMode = 0x200000;  // bit 21 of TARC0, cleared on the 82571/82572

constexpr uint32_t kRahValid = 0x80000000;
constexpr uint32_t kEemngctlCfgDone0 = 0x40000;
constexpr uint32_t kMancArpEnable = 0x2000;
constexpr uint32_t kMancBlockPhyReset = 0x40000;
constexpr uint32_t kFwsmRspciphy = 0x40;
constexpr uint32_t kFwsmFwValid = 0x8000;
// The mask applies after the shift, so the field is bits 7 to 9: a register value of 0x180 gives
// (0x180 >> 7) & 7 = 3.
constexpr uint32_t kFwsmWlockMacShift = 7, kFwsmWlockMacMask = 0x7;
constexpr uint32_t kFwsmArbiterBusy = 0x01000000;
constexpr uint32_t kFwsmUlpCfgDone = 0x400;
constexpr uint32_t kSwsmSmbi = 0x1, kSwsmSwesmbi = 0x2, kSwsmDriverLoaded = 0x8;
constexpr uint32_t kSwsmUlpStart = 0x800, kSwsmUlpForceExit = 0x1000;
// Two names for bit 5: clearing one gives up the other as well.
constexpr uint32_t kExtcnfSwFlag = 0x20, kExtcnfMdioSwOwnership = 0x20;
constexpr uint32_t kExtcnfGateAutoPhyConfig = 0x80;
constexpr uint32_t kExtcnfOemWriteEnable = 0x8, kExtcnfLcdWriteEnable = 0x1;
// Shift first, then mask: 0x00400020 gives the pointer 0x40, and the flag in the low half drops
// out.
constexpr uint32_t kExtcnfPointerShift = 16, kExtcnfPointerMask = 0xFFF;
constexpr uint32_t kExtcnfSizeShift = 16, kExtcnfSizeMask = 0xFF;
constexpr uint32_t kPhyCtrlD0a = 0x6;  // 0x0F10 bits 1-2 cleared at M88 setup
// kPhyCtrlD0aLplu is one of the two bits in kPhyCtrlD0a, so clearing that pair clears this as
// well.
constexpr uint32_t kPhyCtrlGbeDisable = 0x40, kPhyCtrlD0aLplu = 0x2;
constexpr uint32_t kFextnvmSwConfig = 0x08000000;
// kFextnvmPhyPowerSet has the same value as kFextnvmSwConfig, so code using either name touches
// the same bit.
constexpr uint32_t kFextnvmPhyPower = 0x04000000, kFextnvmPhyPowerSet = 0x08000000;
constexpr uint32_t kSpdTimingType21 = 0x3412, kSpdTimingLater = 0xB20C;

// Transmit descriptor command words (second quadword).
constexpr uint64_t kTxLegacyCommand = uint64_t(0x0B) << 24;
// Leaves the low 16 bits free for the length and bit 32 clear for the done mark. A 60-byte packet
// gives 0x2B10003C, or 0x102B10003C with kTxTimestamp; the legacy form is 0x0B00003C.
constexpr uint64_t kTxExtendedCommand = uint64_t(0x2B) << 24 | uint64_t(1) << 20;
constexpr uint64_t kTxTimestamp = uint64_t(1) << 36;
constexpr uint64_t kTxDescriptorDone = uint64_t(1) << 32;
constexpr uint8_t kRxStatusDone = 0x1, kRxStatusEop = 0x2;
constexpr uint8_t kRxErrorCrc = 0x1, kRxErrorData = 0x80;

// Flow-control constants.
constexpr uint32_t kFcXonEnable = 0x80000000;
constexpr uint32_t kFlowEtherType = 0x8808;
// Low byte first, as the address registers expect: the first byte on the wire is the 0x01 at the
// bottom of kFlowAddressLow, the last is the 0x01 at the top of kFlowAddressHigh.
constexpr uint32_t kFlowAddressHigh = 0x0100, kFlowAddressLow = 0x00C28001;
// The refresh time is half the pause time, so a pause can be renewed before the partner's timer
// runs out.
constexpr uint32_t kDefaultPauseTime = 1664, kDefaultRefreshTime = 832;

// PTP set-up values.
constexpr uint32_t kTimincaValue = 0x01000001, kTsyncTxEnable = 0x10, kTsyncRxPtpV2 = 0x1A;
// The port is stored byte-swapped, in network order: 0x3F01 stands for 0x013F, UDP port 319. The
// EtherType is in normal order.
constexpr uint32_t kPtpEtherType = 0x88F7, kPtpUdpPort = 0x3F01;
constexpr uint32_t kTxStampValid = 0x1;

// ---- result codes ------------------------------------------------------------------
constexpr QXError kPhyAccessFailed = 0x26000000;
constexpr QXError kPhyConfigureFailed = 0x26002000;
constexpr QXError kCreateComponentsFailed = 0x26011000;
constexpr QXError kQueryMacFailed = 0x26012000;
constexpr QXError kMacNotCreated = 0x26015000;
constexpr QXError kResetMacFailed = 0x26016000;
constexpr QXError kDescriptorMemory = qxErrorCode(QXERROR_NO_MEMORY, 3);
constexpr QXError kDeviceNotSupported = qxErrorCode(QXERROR_NOT_FOUND, 7);

}  // namespace QXC::e1000
