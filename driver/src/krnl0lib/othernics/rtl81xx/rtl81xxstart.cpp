/*
 * Programs the controller to receive and transmit on the card's rings, with steps chosen by
 * chipVersion. Three start sequences do this: each opens the configuration lock, sets the size
 * limits, ring addresses and receive and transmit configuration, and on success closes the lock.
 * The 8168 sequence adds a row of steps for its versions, built from shared helpers and EPHY
 * tables, and fails for a version without a row or when the clock request cannot be turned off.
 * Apart from these, hwInit8168g prepares the MAC through bounded waits.
 */
#include "hw/clocks.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxcard.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxchips.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxregs.h"

namespace QXC {

using namespace rtl81xx;

namespace {
// Offset from the start of the PCI Express capability, so it is added to pciExpressCapability and
// is not an absolute configuration address.
constexpr uint32_t kPcieDeviceControl = 0x08;
constexpr uint16_t kPcieDeviceControlValue = 0x0800;
// Standard PCI header register that counts in 32-bit units: the 8 written by hwStart8169 means 32
// bytes.
constexpr uint32_t kCacheLineSize = 0x0C;

using Ephy = Rtl81xxCard::EphyRow;
// Takes the array by reference, so the count comes from the type and follows the table when rows
// are added; a pointer does not compile here.
template <size_t N>
constexpr uint32_t _n(const Ephy (&)[N]) { return N; }

// A row holds a register, the bits to clear and the bits to set; rows are applied in order, each
// as a read, change and write back. With 0 to clear, a row only adds bits to what the register
// holds.
const Ephy kEphy8102e[] = {{0x01, 0, 0x6E65}, {0x02, 0, 0x091F}, {0x03, 0, 0xC2F9}, {0x06, 0, 0xAFB5},
                           {0x07, 0, 0x0E00}, {0x19, 0, 0xEC80}, {0x01, 0, 0x2E65}, {0x01, 0, 0x6E65}};
// The row for register 0x02 clears bit 11 (0x0800), sets bit 12 (0x1000) and leaves the other bits
// as read.
const Ephy kEphy18[] = {{0x01, 0, 0x0001}, {0x02, 0x0800, 0x1000}, {0x03, 0, 0x0042}, {0x06, 0x0080, 0}, {0x07, 0, 0x2000}};
const Ephy kEphy19[] = {{0x02, 0x0800, 0x1000}, {0x03, 0, 0x0002}, {0x06, 0x0080, 0}};
const Ephy kEphy20[] = {{0x01, 0, 0x0001}, {0x03, 0x0400, 0x0220}};
// Clearing 0xFFFF makes a row a plain write: register 0x0B ends as 0x0048 whatever it held.
const Ephy kEphy28[] = {{0x0B, 0xFFFF, 0x0048}, {0x19, 0x0020, 0x0050}, {0x0C, 0xFFFF, 0x0020}};
// Several rows name the same register and build on each other: from 0, register 0x00 goes to
// 0x0100, 0x0104 and then 0x0124.
const Ephy kEphy32[] = {{0x00, 0x0200, 0x0100}, {0x00, 0, 0x0004}, {0x06, 0x0002, 0x0001}, {0x06, 0, 0x0030},
                        {0x07, 0, 0x2000},      {0x00, 0, 0x0020}, {0x03, 0x5800, 0x2000}, {0x03, 0, 0x0001},
                        {0x01, 0x0800, 0x1000}, {0x07, 0, 0x4000}, {0x1E, 0, 0x2000},      {0x19, 0xFFFF, 0xFE6C},
                        {0x0A, 0, 0x0040}};
const Ephy kEphy34[] = {{0x09, 0, 0x0080}, {0x19, 0, 0x0224}};
const Ephy kEphy35[] = {{0x06, 0x00C0, 0x0020}, {0x08, 0x0001, 0x0002}, {0x09, 0, 0x0080}, {0x19, 0, 0x0224}};
const Ephy kEphy38[] = {{0x06, 0x00C0, 0x0020}, {0x0F, 0xFFFF, 0x5200}, {0x1E, 0, 0x4000}, {0x19, 0, 0x0224}};
const Ephy kEphy40[] = {{0x00, 0, 0x0008}, {0x0C, 0x37D0, 0x0820}, {0x1E, 0, 0x0001}, {0x19, 0x8000, 0}};
const Ephy kEphy42[] = {{0x00, 0, 0x0008}, {0x0C, 0x3DF0, 0x0200}, {0x19, 0xFFFF, 0xFC00}, {0x1E, 0xFFFF, 0x20EB}};
const Ephy kEphy44[] = {{0x00, 0, 0x0008}, {0x0C, 0x3DF0, 0x0200}, {0x0F, 0xFFFF, 0x5200}, {0x19, 0x0020, 0},
                        {0x1E, 0, 0x2000}};
const Ephy kEphy45[] = {{0x1E, 0x0800, 0x0001}, {0x1D, 0, 0x0800},      {0x05, 0xFFFF, 0x2089},
                        {0x06, 0xFFFF, 0x5881}, {0x04, 0xFFFF, 0x154A}, {0x01, 0xFFFF, 0x068B}};
const Ephy kEphy49[] = {{0x00, 0xFFFF, 0x10AB}, {0x06, 0xFFFF, 0xF030}, {0x08, 0xFFFF, 0x2006},
                        {0x0D, 0xFFFF, 0x1666}, {0x0C, 0x3FF0, 0}};
const Ephy kEphy50[] = {{0x00, 0xFFFF, 0x10A3}, {0x19, 0xFFFF, 0xFC00}, {0x1E, 0xFFFF, 0x20EA}};
const Ephy kEphy51[] = {{0x00, 0xFFFF, 0x10A3}, {0x19, 0xFFFF, 0x7C00}, {0x1E, 0xFFFF, 0x20EB}, {0x0D, 0xFFFF, 0x1666}};
}  // namespace

// Both registers are written whole, so steps that OR bits into kTxConfig have to come after this
// call.
void Rtl81xxCard::setRxTxConfig() {
  const uint32_t v = chipVersion;
  // Versions in none of the ranges below, such as 7 and 36, keep this value.
  uint32_t rx = 0x870E;
  if (_rtlIn(v, 1, 6) || _rtlIn(v, 10, 17)) rx = 0xE70E;
  else if (_rtlIn(v, 18, 24) || v == 34 || v == 35) rx = 0xC70E;
  else if (_rtlIn(v, 40, 51)) rx = 0x8F0E;
  _w32(kTxConfig, 0x03000600);
  // Bit 0 is clear in all four base values, so a promiscuous of 1 sets just that bit: version 12
  // gives 0xE70E + 1 = 0xE70F.
  _w32(kRxConfig, rx + promiscuous);
}

// Each 64-bit bus address goes out as two 32-bit halves, the high one first: 0x123456000 becomes
// 0x1 and 0x23456000.
void Rtl81xxCard::_writeRingAddresses() {
  _w32(kTxRingHigh, uint32_t(txRing.physical >> 32));
  _w32(kTxRingLow, uint32_t(txRing.physical));
  _w32(kRxRingHigh, uint32_t(rxRing.physical >> 32));
  _w32(kRxRingLow, uint32_t(rxRing.physical));
}

// Versions 1 to 4 turn receive and transmit on and configure them before the ring addresses are
// written, the others afterwards. The tests on that range must stay opposite, or a version would
// miss a step or run it twice.
bool Rtl81xxCard::hwStart8169() {
  const uint32_t v = chipVersion;
  if (v == 5) {
    _w16(kCPlusCommand, uint16_t(_r16(kCPlusCommand) | 0x0008));
    const uint8_t line = 8;
    if (node != nullptr) node->writeConfig(&line, kCacheLineSize, 1);
  }
  _w8(kConfigLock, kUnlock);
  if (_rtlIn(v, 1, 4)) _w8(kCommand, kCommandRxTx);
  _w8(kMaxTxPacket, 0x3F);
  // The register takes the largest size, one less than the buffer: 9216 gives 0x23FF.
  _w16(kRxMaxSize, uint16_t(bufferSize - 1));
  if (_rtlIn(v, 1, 4)) setRxTxConfig();
  // The value read is written back unchanged and then with the extra bits. Versions 2 and 3 get
  // bit 14 besides bit 3, so 0 becomes 0x4008.
  const uint16_t old = _r16(kCPlusCommand);
  _w16(kCPlusCommand, old);
  _w16(kCPlusCommand, uint16_t(old | ((v == 2 || v == 3) ? 0x4008 : 0x0008)));
  // Bit 0 of kConfig2 decides only the low byte, 0xFF when set and 0x00 when clear; version 6
  // makes the same choice with bits 20 to 23 set as well.
  if (v == 5) _w32(kGphyOcpControl, (_r8(kConfig2) & 1) != 0 ? 0x000FFFFF : 0x000FFF00);
  if (v == 6) _w32(kGphyOcpControl, (_r8(kConfig2) & 1) != 0 ? 0x00FFFFFF : 0x00FFFF00);
  _w16(kInterruptModeration, 0);
  _writeRingAddresses();
  if (!_rtlIn(v, 1, 4)) {
    _w8(kCommand, kCommandRxTx);
    setRxTxConfig();
  }
  _w8(kConfigLock, kLock);
  // The value is dropped and the read itself is the step: reading a memory-mapped PCI register
  // makes the earlier posted writes reach the device first.
  _r16(kInterruptMask);
  _w32(kTimerCount, 0);
  return true;
}

bool Rtl81xxCard::hwStart8101() {
  const uint32_t v = chipVersion;
  // A pciExpressCapability of 0 has to be skipped, because the write would then land at offset
  // 0x08 of the standard configuration header.
  if ((v == 13 || v == 16) && node != nullptr && node->pciExpressCapability != 0) {
    const uint16_t control = kPcieDeviceControlValue;
    node->writeConfig(&control, uint32_t(node->pciExpressCapability) + kPcieDeviceControl, 2);
  }
  if (v == 7) {
    setIndirectConfigByte(0x27);
    _w8(kMiscD1, 0x10);
    _w8(kConfig1, 0xDF);
    _and8(kConfig3, 0xFE);
    const uint8_t c1 = _r8(kConfig1);
    // Above 0xBF means bits 7 and 6 are both set, and then bit 6 is dropped: if the 0xDF written
    // above reads back unchanged, the register ends as 0x9F.
    if (c1 > 0xBF) _w8(kConfig1, uint8_t(c1 & ~0x40));
    // Keeps bits 0 to 6 and bit 13 and clears the rest; the common part below then adds 0x0008 to
    // the masked value.
    _w16(kCPlusCommand, uint16_t(_r16(kCPlusCommand) & 0x207F));
    applyEphyTable(kEphy8102e, _n(kEphy8102e));
  } else if (v == 8 || v == 9) {
    setIndirectConfigByte(0x27);
    _w8(kConfig1, 0x0F);
    _and8(kConfig3, 0xFE);
    _w16(kCPlusCommand, uint16_t(_r16(kCPlusCommand) & 0x207F));
    if (v == 8) writeEphy(0x03, 0xC2F9);
  }
  _w8(kConfigLock, kUnlock);
  _w8(kMaxTxPacket, 0x3F);
  _w16(kRxMaxSize, uint16_t(bufferSize - 1));
  const uint16_t old = _r16(kCPlusCommand);
  _w16(kCPlusCommand, old);
  _w16(kCPlusCommand, uint16_t(old | 0x0008));
  _w16(kInterruptModeration, 0);
  _writeRingAddresses();
  _w8(kCommand, kCommandRxTx);
  setRxTxConfig();
  _w8(kConfigLock, kLock);
  _r16(kInterruptMask);
  // Repeats the command after the lock is closed and is the last register write of this sequence.
  _w8(kCommand, kCommandRxTx);
  return true;
}

// What the starts of group G, the 8168h and the 8168ep begin with alike: the
// transmit config bit and the same ERI words, with cc and d0 the values of
// ERI 0xCC and 0xD0.
void Rtl81xxCard::_startEriWords(uint32_t cc, uint32_t d0) {
  _or32(kTxConfig, 0x80);
  writeEri(0xC8, 0x5, 0x00080002);
  writeEri(0xCC, 0x1, cc);
  writeEri(0xD0, 0x1, d0);
  writeEri(0xE8, 0xF, 0x00100006);
  setIndirectConfigByte(0x17);
  // modifyEri takes the bits to set before the bits to clear, the reverse of an EPHY row. Bit 0
  // therefore goes to 0 and then to 1; swapping the two calls would leave it 0.
  modifyEri(0xDC, 0x1, 0, 0x01);
  modifyEri(0xDC, 0x1, 0x01, 0);
}

// Runs inside hwStart8168 while the configuration lock is open, and leaves the closing command and
// lock writes to it.
void Rtl81xxCard::hwStart8168h() {
  _and8(kConfig2, 0x7F);
  _and8(kConfig5, 0xFE);
  applyEphyTable(kEphy45, _n(kEphy45));
  _startEriWords(0x38, 0x48);
  modifyEri(0xDC, 0xF, 0x10, 0);
  modifyEri(0xD4, 0xF, 0x1F00, 0);
  writeEri(0x5F0, 0x3, 0x4F87);
  _and32(kMiscF0, ~0x00080000u);
  writeEri(0xC0, 0x3, 0);
  writeEri(0xB8, 0x3, 0);
  _and8(kRxFifo1B, 0xF8);
  _and8(kMiscD0, 0xBF);
  _and8(kMiscF2, 0xBF);
  _and8(kMiscD0, 0x7F);
  modifyEri(0x1B0, 0x3, 0, 0x1000);
  writePhy(kPhyPageSelect, 0x0C42);
  const uint16_t r = readPhy(0x13);
  // Back to page 0, or later PHY accesses would go to page 0x0C42.
  writePhy(kPhyPageSelect, 0);
  // The test guards the division against a zero divisor. A reading of 0x1000 gives 16000000 / 4096
  // = 3906 = 0xF42; divisors below 3907 give more than 12 bits, of which the low 12 are kept. The
  // top four bits of the register stay as they were.
  if ((r & 0x3FFF) != 0) modifyMacOcp(0xD412, 0xF000, uint16_t((16000000 / (r & 0x3FFF)) & 0x0FFF));
  // The second argument of modifyMacOcp is the mask of bits to keep and the third the bits to set:
  // here bit 7 is cleared and bits 4 to 6 are set.
  modifyMacOcp(0xE056, 0xFF7F, 0x0070);
  modifyMacOcp(0xE052, 0x9FFF, 0x8008);
  modifyMacOcp(0xE0D6, 0xFF7F, 0x017F);
  modifyMacOcp(0xD420, 0xF47F, 0x047F);
  // The register is raised to 1 and dropped to 0 again, so both writes and their order matter.
  writeMacOcp(0xE63E, 0x0001);
  writeMacOcp(0xE63E, 0x0000);
  writeMacOcp(0xC094, 0);
  writeMacOcp(0xC09E, 0);
}

void Rtl81xxCard::hwStart8168ep() {
  disableOob();
  _startEriWords(0x2F, 0x5F);
  modifyEri(0xD4, 0xF, 0x1F80, 0);
  writeEri(0x5F0, 0x3, 0x4F87);
  _and32(kMiscF0, ~0x00080000u);
  writeEri(0xC0, 0x3, 0);
  writeEri(0xB8, 0x3, 0);
  _and8(kRxFifo1B, 0xF8);
  modifyEri(0x2FC, 0x3, 0x01, 0x06);
  _and8(kMiscD0, 0x7F);
}

// The end that group F and version 34 share; false when the clock request
// cannot be turned off.
bool Rtl81xxCard::_finishGroupF() {
  _w8(kMaxTxPacket, 0x3F);
  // A failure returns before the transmit bit and the steps after it, and hwStart8168 passes the
  // false on.
  if (!disableClockRequest()) return false;
  _or32(kTxConfig, 0x80);
  _and8(kMiscD3, 0x7F);
  _or8(kMiscD0, 0x40);
  _or32(kMiscF0, 0x00400000);
  _and8(kConfig5, 0xF7);
  return true;
}

bool Rtl81xxCard::hwStart8168() {
  const uint32_t v = chipVersion;
  // Only 29 and 30 reach here without a row of their own.
  if (v == 29 || v == 30) return false;
  // The lock stays open through the version's row. A return of false leaves before the command and
  // lock writes at the end.
  _w8(kConfigLock, kUnlock);
  _w8(kMaxTxPacket, 0x3F);
  _w8(kMaxTxPacket, 0x3F);
  _w16(kRxMaxSize, uint16_t(bufferSize - 1));
  _w16(kCPlusCommand, uint16_t(_r16(kCPlusCommand) | 0x0081));
  _w16(kInterruptModeration, 0x5151);
  _writeRingAddresses();
  // Has to precede the switch: several rows OR 0x80 into kTxConfig, and this call overwrites the
  // whole register.
  setRxTxConfig();
  _r16(kInterruptMask);

  // Drops bit 7, which the common part set with 0x0081, and keeps bit 0: 0x0081 & 0x207F = 0x0001.
  // Rows that do not call this keep both bits.
  auto cplusAnd = [&] { _w16(kCPlusCommand, uint16_t(_r16(kCPlusCommand) & 0x207F)); };
  // Group S of the 8168c kind; false when the clock request cannot be turned off.
  auto groupS = [&] {
    _or8(kConfig1, 0x10);
    _and8(kConfig3, 0xFE);
    if (!disableClockRequest()) return false;
    cplusAnd();
    return true;
  };
  auto groupF = [&] {
    setIndirectConfigByte(0x27);
    writeEri(0xC0, 0x3, 0);
    writeEri(0xB8, 0x3, 0);
    writeEri(0xC8, 0xF, 0x00100002);
    writeEri(0xE8, 0xF, 0x00100006);
    modifyEri(0xDC, 0x1, 0, 0x01);
    modifyEri(0xDC, 0x1, 0x01, 0);
    modifyEri(0x1B0, 0x1, 0x10, 0);
    modifyEri(0x1D0, 0x1, 0x10, 0);
    writeEri(0xCC, 0xF, 0x50);
    writeEri(0xD0, 0xF, 0x60);
    return _finishGroupF();
  };
  auto groupG = [&] {
    _startEriWords(0x38, 0x48);
    writeEri(0x2F8, 0x3, 0x1D8F);
    // Receive and transmit go on in the middle of this group; the write after the switch repeats
    // the same value.
    _w8(kCommand, kCommandRxTx);
    _and32(kMiscF0, ~0x00080000u);
    _w8(kMaxTxPacket, 0x3F);
    writeEri(0xC0, 0x3, 0);
    writeEri(0xB8, 0x3, 0);
    modifyEri(0x2FC, 0x1, 0x01, 0x06);
    modifyEri(0x1B0, 0x3, 0, 0x1000);
    _and8(kConfig2, 0x7F);
    _and8(kConfig5, 0xFE);
  };
  switch (v) {
    case 11:
      _and8(kConfig3, 0xFE);
      cplusAnd();
      break;
    case 12: case 17:
      _and8(kConfig3, 0xFE);
      cplusAnd();
      _w8(kMaxTxPacket, 0x3F);
      _and8(kConfig4, 0xFE);
      break;
    case 18:
      setIndirectConfigByte(0x27);
      applyEphyTable(kEphy18, _n(kEphy18));
      if (!groupS()) return false;
      break;
    case 19:
      setIndirectConfigByte(0x27);
      applyEphyTable(kEphy19, _n(kEphy19));
      if (!groupS()) return false;
      break;
    case 20: case 21:
      setIndirectConfigByte(0x27);
      applyEphyTable(kEphy20, _n(kEphy20));
      if (!groupS()) return false;
      break;
    case 22:
      setIndirectConfigByte(0x27);
      if (!groupS()) return false;
      break;
    case 23:
      setIndirectConfigByte(0x27);
      _and8(kConfig3, 0xFE);
      cplusAnd();
      break;
    case 24:
      setIndirectConfigByte(0x27);
      _and8(kConfig3, 0xFE);
      _w8(kMiscD1, 0x20);
      _w8(kMaxTxPacket, 0x3F);
      cplusAnd();
      break;
    case 25: case 26: case 27:
      setIndirectConfigByte(0x27);
      if (!disableClockRequest()) return false;
      _w8(kMaxTxPacket, 0x3F);
      cplusAnd();
      break;
    case 28:
      setIndirectConfigByte(0x17);
      _w8(kMaxTxPacket, 0x3F);
      applyEphyTable(kEphy28, _n(kEphy28));
      if (!disableClockRequest()) return false;
      break;
    case 31:
      setIndirectConfigByte(0x17);
      _w8(kMaxTxPacket, 0x3F);
      if (!disableClockRequest()) return false;
      break;
    case 32: case 33:
      setIndirectConfigByte(0x27);
      applyEphyTable(kEphy32, _n(kEphy32));
      _w8(kMaxTxPacket, 0x3F);
      if (!disableClockRequest()) return false;
      // Bit 29 is set and cleared at once, which leaves it 0.
      _or32(kMiscF0, 0x20000000);
      _and32(kMiscF0, ~0x20000000u);
      _and8(kConfig5, 0xF7);
      break;
    case 34:
      // Written out instead of calling groupF because ERI 0xD0 gets a different value here and the
      // steps on 0x1D0 and bit 0 of 0xDC are absent.
      setIndirectConfigByte(0x17);
      applyEphyTable(kEphy34, _n(kEphy34));
      writeEri(0xC0, 0x3, 0);
      writeEri(0xB8, 0x3, 0);
      writeEri(0xC8, 0xF, 0x00100002);
      writeEri(0xE8, 0xF, 0x00100006);
      writeEri(0xCC, 0xF, 0x50);
      writeEri(0xD0, 0xF, 0x07FF0060);
      modifyEri(0x1B0, 0x1, 0x10, 0);
      modifyEri(0xD4, 0x3, 0x0C00, 0xFF00);
      if (!_finishGroupF()) return false;
      break;
    case 35: case 36:
      if (!groupF()) return false;
      // Applied after groupF, so a failed clock request leaves this table unapplied; version 34
      // applies its table before that check.
      applyEphyTable(kEphy35, _n(kEphy35));
      modifyEri(0xD4, 0x3, 0x0C00, 0xFF00);
      break;
    case 38:
      if (!groupF()) return false;
      applyEphyTable(kEphy38, _n(kEphy38));
      modifyEri(0xD4, 0x3, 0x0C00, 0xFF00);
      break;
    case 40: case 41:
      groupG();
      applyEphyTable(kEphy40, _n(kEphy40));
      break;
    case 42:
      groupG();
      applyEphyTable(kEphy42, _n(kEphy42));
      break;
    case 44:
      groupG();
      applyEphyTable(kEphy44, _n(kEphy44));
      break;
    case 45: case 46:
      hwStart8168h();
      break;
    case 49:
      _and8(kConfig2, 0x7F);
      _and8(kConfig5, 0xFE);
      applyEphyTable(kEphy49, _n(kEphy49));
      hwStart8168ep();
      break;
    case 50: case 51:
      _and8(kConfig2, 0x7F);
      _and8(kConfig5, 0xFE);
      if (v == 50) applyEphyTable(kEphy50, _n(kEphy50));
      else applyEphyTable(kEphy51, _n(kEphy51));
      hwStart8168ep();
      _and8(kMiscD0, 0xBF);
      _and8(kMiscF2, 0xBF);
      if (v == 51) {
        modifyMacOcp(0xD3E2, 0xF000, 0x0271);
        modifyMacOcp(0xD3E4, 0xFF00, 0);
        modifyMacOcp(0xE860, 0xFFFF, 0x0080);
      }
      break;
    default:
      return false;
  }
  _w8(kCommand, kCommandRxTx);
  _w8(kConfigLock, kLock);
  return true;
}

void Rtl81xxCard::hwInit8168g() {
  phyPageBase = kPhyOcpPage0;
  _or32(kMiscF0, 0x00080000);
  auto wait = [&](auto condition) {
    // At most 42 rounds of 100 microseconds, about 4.2 ms, with a delay before each test, even the
    // first.
    for (int32_t i = 0; i < 42; ++i) {
      _delay(100 * kUs);
      if (condition()) return true;
    }
    return false;
  };
  // A timeout ends the preparation here; the function returns nothing, so the caller is not told.
  if (!wait([&] { return (_r32(kTxConfig) & kTxConfigReady) != 0; })) return;
  if (!wait([&] { return (_r8(kMiscD3) & 0x30) == 0x30; })) return;
  _and8(kCommand, kCommandStop);
  _delay(1 * kMs);
  _and8(kMiscD3, 0x7F);
  // Bit 14 is cleared first, and bit 15 is set only once kMiscD3 shows bit 1. The result of the
  // last wait is not used, as no step follows it.
  modifyMacOcp(0xE8DE, uint16_t(~0x4000), 0);
  if (!wait([&] { return (_r8(kMiscD3) & 0x02) != 0; })) return;
  modifyMacOcp(0xE8DE, 0xFFFF, 0x8000);
  wait([&] { return (_r32(kTxConfig) & kTxConfigReady) != 0; });
}

void Rtl81xxCard::disableOob() {
  _and8(kOobF9, 0xFE);
  // Up to 2000 tests 50 ms apart, 100 seconds in all. A bit that is already set ends the loop
  // without a sleep, and after a timeout the remaining steps still run.
  for (int32_t i = 0; i < 2000; ++i) {
    if ((_r8(kOobFB) & 0x02) != 0) break;
    _sleep(50 * kMs);
  }
  _or8(kOobFB, 0x20);
  _and8(kOobF8, 0xFE);
}

}  // namespace QXC
