/*
 * Controls the chip at register level: identification, reset, PHY bring-up, link test and address
 * filters. layOutRings() must run before open(), which clears the descriptors, and open() before
 * startHardware(), because the chipVersion and tbiMode it finds choose the branches taken later.
 * Indirect registers are reached by writing a command word and, for most of them, polling its
 * kBusy bit. The polling loops are bounded, so a silent chip costs time but cannot hang the
 * caller.
 */
#include "krnl0lib/othernics/rtl81xx/rtl81xxcard.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/debuglog.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/othernics/realtekmulticast.h"
#include "krnl0lib/othernics/realtekwindow.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxchips.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxregs.h"

#include <cstring>

namespace QXC {

using namespace rtl81xx;

namespace {
constexpr const char* kSource = "rtl81xx";
constexpr uint32_t kPcieLinkControl = 0x10;
// In the PCI Express Link Control register bits 0 and 1 enable ASPM and bit 8 enables clock power
// management.
constexpr uint16_t kAspmAndClockPm = 0x0103, kClockPm = 0x0100;
constexpr uint32_t kConnectionMaster = 1u << 2, kConnectionFixed100Full = 1u << 17;
}  // namespace

// The link lives in the packet itself, so a packet can be on only one such list at a time. No lock
// is taken here.
void Rtl81xxCard::PacketList::append(Packet* packet) {
  packet->backlogLink = nullptr;
  if (tail != nullptr) tail->backlogLink = packet;
  else head = packet;
  tail = packet;
  ++count;
}

Packet* Rtl81xxCard::PacketList::removeHead() {
  Packet* packet = head;
  if (packet == nullptr) return nullptr;
  head = packet->backlogLink;
  // Without this, the next append() would link its packet behind one that has already left the
  // list.
  if (head == nullptr) tail = nullptr;
  packet->backlogLink = nullptr;
  --count;
  return packet;
}

// options is kept as a pointer and must outlive the card; when null, every flag reads as off and
// the connection bits as 0.
Rtl81xxCard::Rtl81xxCard(PciNode* node, const NetAdapterConfig* options)
    : regs(_rtlRegisterWindow(node, 2)), node(node), options(options) {}

bool Rtl81xxCard::_flagSet(int flag) const { return options != nullptr && options->flags[flag] != 0; }
uint32_t Rtl81xxCard::_connection() const { return options != nullptr ? options->connection : 0; }

// Waits before each read, so the longest wait is count times delay: 100 tries of 10 us give about
// 1 ms. False means the time ran out.
bool Rtl81xxCard::_pollClear(uint32_t offset, uint32_t bit, int32_t count, int64_t delay) {
  for (int32_t i = 0; i < count; ++i) {
    _delay(delay);
    if ((_r32(offset) & bit) == 0) return true;
  }
  return false;
}

bool Rtl81xxCard::_pollSet(uint32_t offset, uint32_t bit, int32_t count, int64_t delay) {
  for (int32_t i = 0; i < count; ++i) {
    _delay(delay);
    if ((_r32(offset) & bit) != 0) return true;
  }
  return false;
}

// ---- register access routines ---------------------------------------------------------

void Rtl81xxCard::setIndirectConfigByte(uint8_t topByte) {
  constexpr uint32_t kRead = 0xF70C, kWrite = 0x8000F70C;
  _w32(kIndirectAddress, kRead);
  const uint32_t old = _pollSet(kIndirectAddress, kBusy, 100, 10 * kUs) ? _r32(kIndirectData) : 0xFFFFFFFF;
  _w32(kIndirectData, uint32_t(topByte) << 24 | (old & 0x00FFFFFF));
  _w32(kIndirectAddress, kWrite);
  _pollClear(kIndirectAddress, kBusy, 100, 10 * kUs);
}

// The register number sits at bit 16 and the value below it: register 3 with 0x1234 is sent as
// kBusy | 0x00031234.
void Rtl81xxCard::writeEphy(uint32_t reg, uint16_t value) {
  _w32(kEphyAccess, kBusy | (reg & 0x1F) << 16 | value);
  _pollClear(kEphyAccess, kBusy, 100, 10 * kUs);
}

void Rtl81xxCard::applyEphyTable(const EphyRow* rows, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    _w32(kEphyAccess, (rows[i].reg & 0x1Fu) << 16);
    const uint16_t old = _pollSet(kEphyAccess, kBusy, 100, 10 * kUs) ? uint16_t(_r32(kEphyAccess)) : 0xFFFF;
    // Clearing comes before setting, so a bit named in both ends up set. An old value of 0x00F0
    // with clear 0x00C0 and set 0x0001 becomes 0x0031.
    writeEphy(rows[i].reg, uint16_t((old & ~rows[i].clear) | rows[i].set));
  }
}

// The data goes first, since writing the address word starts the transfer. The mask at bits 12 to
// 15 selects the bytes written; 0xF takes all four.
void Rtl81xxCard::writeEri(uint32_t address, uint32_t mask, uint32_t value) {
  _w32(kEriData, value);
  _w32(kEriAddress, kBusy | mask << 12 | address);
  _pollClear(kEriAddress, kBusy, 100, 100 * kUs);
}

// The read always fetches all four bytes; mask limits only the write. After a timeout the old
// value counts as all ones, so just the bits in clear but not in set become 0.
void Rtl81xxCard::modifyEri(uint32_t address, uint32_t mask, uint32_t set, uint32_t clear) {
  _w32(kEriAddress, 0xF000 | address);
  const bool read = _pollSet(kEriAddress, kBusy, 100, 100 * kUs);
  const uint32_t value = read ? set | (_r32(kEriData) & ~clear) : set | ~clear;
  writeEri(address, mask, value);
}

// Unlike initBoard(), this leaves the ASPM bits alone. False means no PCI Express capability or a
// failed configuration access.
bool Rtl81xxCard::disableClockRequest() {
  if (node == nullptr || node->pciExpressCapability == 0) return false;
  uint16_t control = 0;
  const uint32_t at = uint32_t(node->pciExpressCapability) + kPcieLinkControl;
  if (!node->readConfig(&control, at, 2)) return false;
  control = uint16_t(control & ~kClockPm);
  return node->writeConfig(&control, at, 2);
}

// Only the low four bits of the selector count: 0x10 sends the command 0x0010 and 0xB8 sends
// 0x8010. A timeout is not reported; the data register is read regardless.
uint32_t Rtl81xxCard::readOcp(uint32_t selector) {
  _w32(kOcpAddress, (selector & 0xF) << 12 | 0x10);
  _pollSet(kOcpAddress, kBusy, 20, 100 * kUs);
  return _r32(kOcpData);
}

// Passes the command through the ERI window, then writes 1 through the OCP window. Callers wait
// for the effect themselves, by watching bit 0x800 with readOcp().
void Rtl81xxCard::oobCommand(uint8_t command) {
  _w32(kEriData, command);
  _w32(kEriAddress, 0x800010E8);
  _delay(2 * kMs);
  _pollClear(kEriAddress, kBusy, 5, 100 * kUs);
  _w32(kOcpData, 1);
  _w32(kOcpAddress, 0x80001030);
  _pollClear(kOcpAddress, kBusy, 20, 100 * kUs);
}

// A timeout gives 0xFF, which the caller cannot tell from a stored 0xFF.
uint8_t Rtl81xxCard::readEfuse() {
  _w32(kEfuse, 0x100);
  return _pollSet(kEfuse, kBusy, 300, 100 * kUs) ? uint8_t(_r32(kEfuse)) : 0xFF;
}

// The address is halved and placed at bit 16, so it must be even: 0xD400 becomes 0x6A000000.
// writeMacOcp() adds kBusy to mark a write; neither one polls.
uint16_t Rtl81xxCard::readMacOcp(uint32_t address) {
  _w32(kOcpData, (address >> 1) << 16);
  return uint16_t(_r32(kOcpData));
}

void Rtl81xxCard::writeMacOcp(uint32_t address, uint16_t value) { _w32(kOcpData, kBusy | (address >> 1) << 16 | value); }

// keep names the bits to preserve, the opposite sense of clear in modifyEri().
void Rtl81xxCard::modifyMacOcp(uint32_t address, uint16_t keep, uint16_t set) {
  writeMacOcp(address, uint16_t((readMacOcp(address) & keep) | set));
}

// ---- reset and identification -------------------------------------------------------------

bool Rtl81xxCard::softReset() {
  _w8(kCommand, kCommandReset);
  for (int32_t i = 0; i < 100; ++i) {
    if ((_r8(kCommand) & kCommandReset) == 0) return true;
    _delay(1 * kMs);
  }
  return false;
}

int32_t Rtl81xxCard::initBoard() {
  if (node != nullptr && node->pciExpressCapability != 0) {
    uint16_t control = 0;
    const uint32_t at = uint32_t(node->pciExpressCapability) + kPcieLinkControl;
    if (!node->readConfig(&control, at, 2)) return kLinkControlFailed;
    control = uint16_t(control & ~kAspmAndClockPm);
    if (!node->writeConfig(&control, at, 2)) return kLinkControlFailed;
  }
  _w16(kInterruptMask, 0);
  // The version here is the one an earlier open found (0 on the first).
  if (_rtlIn(chipVersion, 49, 51)) disableOob();
  if (_rtlIn(chipVersion, 40, 51)) hwInit8168g();
  // The result is checked only after identification, so an unknown or unsupported chip is reported
  // as such rather than as a failed reset.
  const bool reset = softReset();
  _w16(kInterruptStatus, kIntAll);
  chipVersion = _rtl81xxVersionOf(_r32(kTxConfig), chipVersion);
  chipIndex = _rtl81xxChipIndexOf(chipVersion, chipIndex);
  if (chipIndex == 0) return _reportError(kUnknownChipVersion, "Unknown chip version", kSource, __LINE__);
  _log("Realtek1000 NIC Adapter chipset id (%d) == '%s'", int(chipVersion), kRtl81xxChips[chipIndex].name);
  if (chipVersion > kMaxChipVersion) {
    return _reportError(kUnsupportedChipVersion, "Unsupported chip version", kSource, __LINE__);
  }
  if (!reset) return _reportError(kResetFailed, "Reset failed", kSource, __LINE__);
  // The Config registers take writes only between unlock and lock. Bit 0x20 of Config2, cleared
  // here, is set again by the adapter's start() if message interrupts are in use.
  _w8(kConfigLock, kUnlock);
  _or8(kConfig1, 0x01);
  _and8(kConfig5, 0x01);
  _w8(kConfig3, 0x00);
  _and8(kConfig5, 0x8F);
  _and8(kConfig2, 0xDF);
  _w8(kConfigLock, kLock);
  if (chipVersion == 27 || chipVersion == 28 || chipVersion == 31) {
    oobCommand(5);
    // Waits up to 100 ms for bit 0x800 to be set; running out of time is not treated as an error.
    for (int32_t i = 0; i < 10; ++i) {
      _sleep(10 * kMs);
      if ((readOcp(chipVersion == 31 ? 0xB8 : 0x10) & 0x800) != 0) break;
    }
  }
  return 0;
}

void Rtl81xxCard::clearRings() {
  for (Ring* ring : {&txRing, &rxRing}) {
    // The reset of this open starts the controller at descriptor 0 of both
    // rings: the next slots start there too.
    ring->next = 0;
    for (uint32_t i = 0; i < kRingSlots; ++i) {
      Slot& slot = ring->slots[i];
      slot.inUse = 0;
      if (slot.descriptor == nullptr) continue;
      // The last descriptor carries the end-of-ring flag even when empty, so the controller wraps
      // wherever it finds the ring idle.
      const uint32_t word0 = i == kRingMask ? kEndOfRing : 0;
      const uint32_t zero = 0;
      const uint64_t noBuffer = 0;
      std::memcpy(slot.descriptor, &word0, 4);
      std::memcpy(slot.descriptor + 4, &zero, 4);
      std::memcpy(slot.descriptor + 8, &noBuffer, 8);
    }
  }
}

// The transmit ring comes first and the receive ring follows at kRingBytes. The same offset is
// used for the virtual and physical addresses, which keeps the two views in step.
void Rtl81xxCard::layOutRings(uint8_t* aligned, uint64_t physical) {
  for (uint32_t i = 0; i < kRingSlots; ++i) {
    txRing.slots[i].descriptor = aligned + i * kDescriptorBytes;
    rxRing.slots[i].descriptor = aligned + kRingBytes + i * kDescriptorBytes;
  }
  txRing.physical = physical;
  rxRing.physical = physical + kRingBytes;
}

int32_t Rtl81xxCard::open(uint8_t* addressOut) {
  promiscuous = _flagSet(NetAdapterConfig::kPromiscuous) ? 1 : 0;
  clearRings();
  int32_t code = initBoard();
  if (code != 0) return _reportError(code, "Failed to init board", kSource, __LINE__);
  const uint32_t jumbo = kRtl81xxChips[chipIndex].jumboSize;
  if (_flagSet(NetAdapterConfig::kJumboFrames)) {
    if (jumbo == 0) {
      return _reportError(kNoJumbo, "Controller does not have jumbo frames support", kSource, __LINE__);
    }
    // The buffer has to hold the CRC too, but the frame size given to callers leaves it out: with
    // a 4-byte CRC, a jumbo size of 9000 allows frames of 8996.
    maxFrameSize = jumbo - kCrcBytes;
    bufferSize = jumbo;
  } else {
    maxFrameSize = kPlainFrame;
    bufferSize = kPlainBuffer;
  }
  // Only versions 1 to 6 are tested for the ten-bit interface; on others tbiMode keeps its value.
  if (_rtlIn(chipVersion, 1, 6)) tbiMode = (_r8(kPhyStatus) & kPhyStatusTbi) != 0 ? 1 : 0;
  for (uint32_t i = 0; i < 6; ++i) addressOut[i] = _r8(kIdr0 + i);
  configurePhy();
  powerUpPhy();
  bool resetDone = false;
  // The PHY must finish its reset before its registers are programmed; after about 1 s open()
  // gives up.
  for (int32_t i = 0; i < 1000; ++i) {
    const bool running = tbiMode != 0 ? (_r32(kTbiControl) & kTbiReset) != 0 : (readPhy(0) & kBmcrReset) != 0;
    if (!running) {
      resetDone = true;
      break;
    }
    _delay(1 * kMs);
  }
  if (!resetDone) return _reportError(kPhyInitFailed, "Failed to init phy", kSource, __LINE__);
  if (tbiMode != 0) {
    _or32(kTbiControl, kTbiAutoneg);
  } else {
    writePhy(kPhyPageSelect, 0);
    if ((_connection() & kConnectionFixed100Full) != 0) {
      // 0x2100 selects 100 Mbit/s and full duplex with autonegotiation off.
      writePhy(0, 0x2100);
    } else {
      // 0x0DE0 advertises 10 and 100 Mbit/s in both duplex modes, plus pause.
      const uint16_t a = uint16_t(readPhy(4) | 0x0DE0);
      uint16_t b = uint16_t(readPhy(9) & ~0x0300);
      // In register 9, 0x0300 offers gigabit. Versions 7 to 10 and 13 to 16 leave it off; 0x1B00
      // adds a forced master role.
      if (!_rtlIn(chipVersion, 7, 10) && !_rtlIn(chipVersion, 13, 16)) {
        b |= 0x0300;
        if ((_connection() & kConnectionMaster) != 0) b |= 0x1B00;
      }
      if (chipVersion == 11 || chipVersion == 12 || chipVersion >= 17) {
        writePhy(kPhyPageSelect, 0);
        writePhy(0x0E, 0);
      }
      writePhy(4, a);
      writePhy(9, b);
      // 0x9200 resets the PHY and restarts autonegotiation. It has to follow registers 4 and 9, or
      // the old abilities would be offered.
      writePhy(0, 0x9200);
      _sleep(20 * kMs);
    }
    if (chipVersion == 2 || chipVersion == 3) {
      const bool fixed = (_connection() & kConnectionFixed100Full) != 0;
      writePhy(0x17, fixed ? 0x2138 : 0x2108);
      writePhy(0x0E, fixed ? 0x0260 : 0);
    }
  }
  _w16(kInterruptStatus, kIntAll);
  return 0;
}

// Relies on the chipVersion found by open(). The reset comes first, so the address is programmed
// after it; the multicast filter then stays empty until writeMulticastFilter() is called.
int32_t Rtl81xxCard::startHardware(const uint8_t* mac) {
  softReset();
  writeMacAddress(mac);
  _w32(kMar0, 0);
  _w32(kMar4, 0);
  bool started = false;
  switch (_rtl81xxStartOf(chipVersion)) {
    case Rtl81xxStart::k8169: started = hwStart8169(); break;
    case Rtl81xxStart::k8101: started = hwStart8101(); break;
    case Rtl81xxStart::k8168: started = hwStart8168(); break;
  }
  if (!started) return _reportError(kStartFailed, "Failed to start hardware", kSource, __LINE__);
  _w16(kMultiInterrupt, uint16_t(_r16(kMultiInterrupt) & 0xF000));
  // Waiting takes up to 10 s and a missing link is not an error here; only kRequireLink makes it
  // one.
  if (_flagSet(NetAdapterConfig::kWaitForLink)) {
    for (int32_t i = 0; i < 100; ++i) {
      if (isLinkUp()) {
        _log("Link established...");
        break;
      }
      _sleep(100 * kMs);
    }
  }
  if (_flagSet(NetAdapterConfig::kRequireLink) && !isLinkUp()) {
    return _reportError(kLinkNotEstablished, "Link could not be established! Cable connected? Link LED on?", kSource,
                        __LINE__);
  }
  return 0;
}

bool Rtl81xxCard::hwReset() {
  _w16(kInterruptMask, 0);
  _w16(kInterruptStatus, kIntAll);
  // Clearing the low six bits stops the receiver from accepting frames before the chip is halted.
  _and32(kRxConfig, ~0x3Fu);
  if (chipVersion == 27 || chipVersion == 28 || chipVersion == 31) {
    // These versions get up to 20 ms to finish pending transmit requests instead of the stop
    // command.
    for (int32_t i = 0; i < 20 && (_r8(kTxPoll) & kTxPollNormal) != 0; ++i) _delay(1 * kMs);
  } else {
    _w8(kCommand, kCommandRxTxStop);
  }
  if (_rtlIn(chipVersion, 34, 51) && chipVersion != 39) {
    for (int32_t i = 0; i < 100 && (_r32(kTxConfig) & kTxConfigReady) == 0; ++i) _delay(1 * kMs);
  } else {
    _delay(100 * kUs);
  }
  return softReset();
}

void Rtl81xxCard::writeMacAddress(const uint8_t* mac) {
  _w8(kConfigLock, kUnlock);
  // Bytes go in low end first: 02:11:22:33:44:55 writes 0x33221102 here and 0x5544 to kIdr4.
  _w32(kIdr0, uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24);
  _w32(kIdr4, uint32_t(mac[4]) | uint32_t(mac[5]) << 8);
  if (chipVersion == 34) {
    const uint32_t low = uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24;
    const uint32_t high = uint32_t(mac[4]) | uint32_t(mac[5]) << 8;
    writeEri(0xE0, 0xF, low);
    writeEri(0xE4, 0xF, high);
    // Version 34 also takes a copy shifted by two bytes: the same address gives 0x11020000 at 0xF0
    // and 0x55443322 at 0xF4.
    writeEri(0xF0, 0xF, (uint32_t(mac[0]) | uint32_t(mac[1]) << 8) << 16);
    writeEri(0xF4, 0xF, (uint32_t(mac[2]) | uint32_t(mac[3]) << 8) | high << 16);
  }
  _w8(kConfigLock, kLock);
}

// If no hash can be made, the filter in the chip stays as it was and false is returned.
bool Rtl81xxCard::writeMulticastFilter(const uint8_t (*addresses)[6], int count) {
  uint32_t words[2];
  if (!_realtekMulticastHash(addresses, count, words)) return false;
  _w32(kMar0, words[0]);
  _w32(kMar4, words[1]);
  return true;
}

// With the ten-bit interface the link bit is in another register, so tbiMode must have been
// settled by open().
bool Rtl81xxCard::isLinkUp() {
  return tbiMode != 0 ? (_r32(kTbiControl) & kTbiLink) != 0 : (_r8(kPhyStatus) & kPhyStatusLink) != 0;
}

}  // namespace QXC
