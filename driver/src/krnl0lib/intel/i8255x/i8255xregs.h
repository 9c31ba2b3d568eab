// Register offsets, bits, commands and result codes of the Intel 8255x
// 10/100 controllers.
#pragma once

#include "qxerror.h"

#include <cstdint>

namespace QXC {
namespace i8255x {

// ---- the system control block and the other CSR registers ------------------------
constexpr uint32_t kScbStatus = 0x00;   // 16 bits: bits 8-15 causes, 6-7 command unit state
constexpr uint32_t kScbCommand = 0x02;  // 8 bits
constexpr uint32_t kScbMask = 0x03;     // 8 bits: 1 masks every cause
constexpr uint32_t kScbPointer = 0x04;  // general pointer
constexpr uint32_t kPort = 0x08;
constexpr uint32_t kEepromControl = 0x0E;  // 16 bits
constexpr uint32_t kMdiControl = 0x10;

constexpr uint32_t kCauseMask = 0xF300;  // the cause bits written back to acknowledge
// Every cause bit, the MDI-done (11) and software (10) causes included: a
// cause left standing holds a level-triggered line up.
constexpr uint32_t kAllCauses = 0xFF00;
constexpr uint16_t kCauseCommandDone = 0x8000;
constexpr uint16_t kCauseFrameReceived = 0x4000;
constexpr uint16_t kCauseCommandUnitIdle = 0x2000;
constexpr uint16_t kCauseReceiveNotReady = 0x1000;
constexpr uint16_t kRuStateMask = 0x3C, kRuStateReady = 0x10;
constexpr uint8_t kCommandUnitStateMask = 0xC0;
constexpr uint8_t kCommandUnitActive = 0x80;
// A status byte above this: the command unit is suspended or active.
constexpr uint8_t kCommandUnitIdleLimit = 63;

constexpr uint8_t kMaskAll = 1, kMaskNone = 0;

// SCB commands.
constexpr uint8_t kRuStart = 0x01, kRuAbort = 0x04, kRuLoadBase = 0x06, kCuStart = 0x10, kCuLoadBase = 0x60;

// PORT functions.
constexpr uint32_t kPortReset = 0, kPortSelfTest = 1;

// EEPROM control bits.
constexpr uint16_t kEeClock = 0x1, kEeChipSelect = 0x2, kEeDataIn = 0x4, kEeDataOut = 0x8;
constexpr uint16_t kEeKeepMask = 0xFFF2;
constexpr uint32_t kEeReadOpcode = 0x6, kEeOpcodeBits = 3, kEeAddressBits = 6, kEeDataBits = 16;

// MDI control fields.
constexpr uint32_t kMdiRegisterShift = 16, kMdiAddressShift = 21;
constexpr uint32_t kMdiReadFlag = 0x40, kMdiWriteFlag = 0x20;  // or-ed into the address: opcode 2 or 1
constexpr uint32_t kMdiReady = 1u << 28;
constexpr uint32_t kMdiData = 0xFFFF;

// PHY registers and bits.
constexpr uint32_t kPhyControl = 0, kPhyStatus = 1, kPhyId1 = 2, kPhyId2 = 3, kPhyAdvertise = 4, kPhyPartner = 5,
                   kPhySpecificStatus = 16;
constexpr uint16_t kPhyIsolate = 0x0400, kPhyRestartAutoneg = 0x1200;
constexpr uint16_t kPhyLinkUp = 0x4, kPhyExtendedCaps = 0x1, kPhyRemoteFault = 0x10;
constexpr uint16_t kPhyPartnerAbilities = 0x3E0, kPhyAutonegStatus = 0x11;
constexpr uint16_t kPhyAbility100 = 0x380, kPhyAbility100T4 = 0x200, kPhyAbility100Full = 0x100,
                   kPhyAbility10Full = 0x40, kPhyAbility100Half = 0x80;
constexpr uint16_t kPhySpecific100 = 0x2, kPhySpecificFull = 0x1;
constexpr uint32_t kPhyIdRevisionMask = 0xF0000;
// PHYs whose speed and duplex are read from their register 16.
constexpr uint32_t kPhyIdsWithStatusRegister[] = {0x000003E0, 0x015002A8, 0x035002A8};
constexpr int32_t kPhyAddresses = 32;
constexpr uint32_t kPhyNotSearched = 255, kPhyNone = 32;  // 32: the 503 serial interface
constexpr uint32_t kResetMdiWord = 0x9200;  // written to register 0 of every PHY at construction
constexpr uint16_t kNoPhy = 0xFFFF;

// Command and frame descriptor words.
constexpr uint16_t kStatusComplete = 0x8000, kStatusOk = 0x2000;
constexpr uint16_t kCommandEndOfList = 0x8000;
constexpr uint16_t kActionIndividualAddress = 1, kActionConfigure = 2, kActionMulticastList = 3;
constexpr uint32_t kLinkNone = 0xFFFFFFFF;
constexpr uint16_t kRfdCommandLast = 0x8004, kRfdCommandLinked = 0x0004;
constexpr uint16_t kRfdSize = 1518;
constexpr uint16_t kRfdCountMask = 0x3FFF;
constexpr uint16_t kTcbCommandLast = 0xA004, kTcbCommandLinked = 0x2004;
constexpr uint32_t kDescriptorBytes = 16;  // in front of a packet's data

// The DMA block and its areas.
constexpr uint32_t kBlockBytes = 32768;
constexpr uint32_t kAreaAlignment = 16;
constexpr uint32_t kSelfTestOffset = 0, kCommandBlockOffset = 16;
constexpr uint32_t kActionParameters = 8;
constexpr uint32_t kMulticastAddressesOffset = 10;
constexpr int32_t kMaxMulticastAddresses = 32;
constexpr int32_t kConfigureBytes = 22;

// Polls: counts and intervals in microseconds.
constexpr int32_t kCommandIssueTries = 60000;
constexpr int32_t kAcceptReads = 60001;
constexpr uint32_t kAcceptInterval = 10;
constexpr int32_t kCompletionChecks = 3000;
constexpr uint32_t kCompletionInterval = 10;
constexpr int32_t kIdleChecks = 200000;
constexpr uint32_t kIdleInterval = 20;
constexpr int32_t kMdiPolls = 100000;
constexpr uint32_t kMdiInterval = 20;
constexpr uint32_t kIsolateWait = 100, kAutonegWait = 200;
constexpr int32_t kAutonegPolls = 35;
constexpr uint32_t kAutonegInterval = 100000;
constexpr uint32_t kEepromBitWait = 100;
constexpr uint32_t kResetWait = 20000, kSelfTestWait = 5000, kCommandUnitBusyWait = 25;

constexpr int32_t kInFlightPackets = 256;

// Result codes.
constexpr QXError kCommandFailed = 0x26010000;
constexpr QXError kMulticastFailed = 0x26016000;
constexpr QXError kConfigWriteFailed = 0x26018000;
constexpr QXError kMacAddressFailed = 0x26019000;
constexpr QXError kInitializationFailed = 0x26013000;
constexpr QXError kSelfTestFailed = 0x26021000;
constexpr QXError kInternalMemory = qxErrorCode(QXERROR_NO_MEMORY, 1);
constexpr QXError kPhyDetectionFailed = qxErrorCode(QXERROR_NOT_READY, 2);

}  // namespace i8255x
}  // namespace QXC
