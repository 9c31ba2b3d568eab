// The MAC classes of the PCI-X generation: 82544, 82540/82545/82546 and
// 82541/82547.
#include "e1000mac.h"

#include "cpl/errorreport.h"

namespace QXC {

using namespace e1000;

namespace {
constexpr const char* kSource = "src/krnl0lib/e1000";
constexpr int64_t kResetHold8254x = 10000;  // µs
constexpr uint32_t kPhyId82544 = 0x01410C30, kPhyId82540 = 0x01410C20, kPhyIdIgp = 0x02A80380;
constexpr uint32_t kMicroWireDelay = 50, kSpiDelay = 1;
constexpr uint32_t kTxdctlKeep = 0xFFC1FFFF, kTxdctl8254x = 0x01010000;
constexpr uint32_t kLedCtlKeep = ~0x0C00u, kLedCtlIgp = 0x07000300;

// A null nvm is the sign that no usable NVM was found. Stopping here keeps later steps, such as
// the address read in prepare(), from using a null pointer.
bool nvmCreated(E1000MacBase* mac) {
  if (mac->nvm != nullptr) return true;
  _reportError(QXERROR_ACCESS_FAILED, "Failed to init NVM access", kSource, __LINE__);
  return false;
}

// Passes when a PHY object exists, its id can be read and that id equals requiredId exactly;
// _requirePhyId() also copes with a null phy.
bool phyCreated(E1000MacBase* mac, uint32_t requiredId) {
  if (mac->_requirePhyId(requiredId)) return true;
  _reportError(kPhyAccessFailed, "Failed to init PHY access", kSource, __LINE__);
  return false;
}

// A listed id gets two reports, the specific one first, so the PHY error is the last one raised.
// The refusal comes before any PHY object is created, while the NVM object already belongs to the
// MAC and goes with it.
bool deviceRefused(E1000MacBase* mac, std::initializer_list<uint16_t> ids) {
  for (uint16_t id : ids) {
    if (mac->deviceId == id) {
      _reportError(kDeviceNotSupported, "Device not supported", kSource, __LINE__);
      _reportError(kPhyAccessFailed, "Failed to init PHY access", kSource, __LINE__);
      return true;
    }
  }
  return false;
}

// The owned flag follows the pointer, so the destructor does not delete a null or foreign object.
// An object already held is not freed here; the caller deletes it first.
void setNvm(E1000MacBase* mac, E1000NvmBase* nvm) {
  mac->nvm = nvm;
  mac->nvmOwned = nvm != nullptr ? 1 : 0;
}

void setPhy(E1000MacBase* mac, E1000PhyMdic* phy) {
  mac->phy = phy;
  mac->phyOwned = phy != nullptr ? 1 : 0;
}

// Bits outside keep are cleared before set is applied. With kTxdctlKeep and kTxdctl8254x, bits 17
// to 21 go to 0 and bits 16 and 24 to 1, while the rest stay as read.
void txDescriptorControl(E1000MacBase* mac, uint32_t offset, uint32_t keep, uint32_t set) {
  mac->write(offset, (mac->read(offset) & keep) | set);
}
}  // namespace

// ---- 82544 ------------------------------------------------------------------------------

bool E1000Mac82544::createComponents() {
  busType = 1;
  mtaCount = 128;
  rarCount = 15;
  setNvm(this, new E1000NvmMicroWire(regs, this, 64, kMicroWireDelay, 6, 3));
  if (!nvmCreated(this)) return false;
  if (deviceRefused(this, {0x1009})) return false;
  setPhy(this, new E1000PhyM88(regs, this, kResetHold8254x));
  return phyCreated(this, kPhyId82544);
}

bool E1000Mac82544::reset() {
  // Traffic and interrupts are stopped before the reset bit is written, so the reset does not hit
  // a transfer in progress.
  quiesce();
  setBits(kCtrl, kCtrlReset);
  _e1000BusyWait(10);
  setBits(kCtrlExt, kCtrlExtEepromReload);
  // The flush pushes the reload request out to the device, so the 2 ms wait starts after it and
  // not while the write is still posted.
  flush();
  _e1000Wait(2);
  finish();
  return true;
}

bool E1000Mac82544::initHardware() {
  write(kVet, 0);
  tables();
  return setupCopperLink();
}

// The 82544 can lose a write to an odd table word: the even word before it
// is written again with what it held.
void E1000Mac82544::writeVlanFilter(uint32_t index, uint32_t value) {
  // For index 5, word 4 is read first, then word 5 is written and flushed, and word 4 is written
  // back last. The flush keeps the two writes apart.
  if ((index & 1) != 0) {
    const uint32_t before = read(kVfta + 4 * (index - 1));
    write(kVfta + 4 * index, value);
    flush();
    write(kVfta + 4 * (index - 1), before);
  } else {
    write(kVfta + 4 * index, value);
  }
  flush();
}

void E1000Mac82544::setMulticastBit(uint32_t hash) {
  // With 128 words, hash 0x7A5 gives word 61 and bit 5.
  const uint32_t word = (mtaCount - 1u) & (hash >> 5);
  const uint32_t value = read(kMta + 4 * word) | 1u << (hash & 31);
  // Bit 5 of the hash is the lowest bit of the word number, so this tests for an odd word. It also
  // means word is at least 1 and word - 1 cannot wrap.
  if ((hash & 0x20) != 0) {
    const uint32_t before = read(kMta + 4 * (word - 1));
    write(kMta + 4 * word, value);
    flush();
    write(kMta + 4 * (word - 1), before);
  } else {
    write(kMta + 4 * word, value);
  }
  flush();
}

// ---- 82540, 82545, 82546 ---------------------------------------------------------------------

bool E1000Mac82540::createComponents() {
  busType = 1;
  mtaCount = 128;
  rarCount = 15;
  // The size bit chooses between 256 and 64 words; the 8 or 6 passed with it is the base-2
  // logarithm of that count, so the two choices must change together.
  const bool large = (read(kEecd) & kEecdSize) != 0;
  setNvm(this, new E1000NvmMicroWire(regs, this, large ? 256 : 64, kMicroWireDelay, large ? 8 : 6, 3));
  if (!nvmCreated(this)) return false;
  if (deviceRefused(this, {0x1011, 0x1012, 0x1027, 0x107A, 0x1028, 0x107B})) return false;
  setPhy(this, new E1000PhyM88(regs, this, kResetHold8254x));
  return phyCreated(this, kPhyId82540);
}

bool E1000Mac82540::reset() {
  quiesce();
  setBits(kCtrl, kCtrlReset);
  _e1000Wait(5);
  // Cleared after the reset, so that the reset cannot bring the old setting back.
  clearBits(kManc, kMancArpEnable);
  finish();
  return true;
}

bool E1000Mac82540::initHardware() {
  if (type == k82540 || type == k82545) write(kVet, 0);
  tables();
  bool result = true;
  if (type == k82545Rev3) {
    uint16_t word = 0;
    result = nvm->read(7, 1, &word);
    // A word of 0xFFFF is taken as unprogrammed and skipped. Otherwise bit 15 asks for the two PHY
    // writes, and a failed write to register 29 leaves register 30 alone. A failure here also
    // skips the link set-up.
    if (result && word != 0xFFFF && (word & 0x8000) != 0) result = phy->writeReg(29, 0x000B) && phy->writeReg(30, 0x8104);
  }
  if (result && (type == k82545Rev3 || type == k82546Rev3)) result = phy->modify(16, 0xFFFF, 0x0008);
  if (result) result = setupCopperLink();
  // Done even when result is false, because reinit() carries on after a failed link if no link is
  // required.
  txDescriptorControl(this, kTxdctl0, kTxdctlKeep, kTxdctl8254x);
  if (deviceId == 0x1099 || deviceId == 0x10B5) setBits(kCtrlExt, kCtrlExtRoDis);
  return result;
}

// ---- 82541, 82547 ------------------------------------------------------------------------------

bool E1000Mac82541::createComponents() {
  busType = 1;
  mtaCount = 128;
  rarCount = 15;
  const uint32_t eecd = read(kEecd);
  const bool bit10 = (eecd & kEecdSizeBit10) != 0;
  if ((eecd & kEecdSpiType) != 0) {
    // The SPI object starts with a provisional 64 words, enough to reach word 18, which holds the
    // real size.
    auto* spi = new E1000NvmSpi(regs, this, 64, kSpiDelay, bit10 ? 16 : 8, 8);
    setNvm(this, spi);
    uint16_t word = 0;
    if (spi->read(18, 1, &word)) {
      const uint32_t s = (word >> 10) & 7;
      // Bits 10 to 12 give the size: 0 means 64 words, and otherwise the count is 1 << (s + 7). A
      // word of 0x0800 gives s = 2 and 512 words; the largest, s = 7, gives 16384 and still fits
      // 16 bits.
      spi->wordCount = uint16_t(s == 0 ? 64 : 1u << (s + 7));
    } else {
      // Deleted before the pointer is cleared, so nothing leaks and nvmCreated() reports the
      // failure.
      delete spi;
      setNvm(this, nullptr);
    }
  } else {
    setNvm(this, new E1000NvmMicroWire(regs, this, bit10 ? 256 : 64, kMicroWireDelay, bit10 ? 8 : 6, 3));
  }
  if (!nvmCreated(this)) return false;
  setPhy(this, new E1000PhyIgp(regs, this, kPhyIgp, kResetHold8254x));
  return phyCreated(this, kPhyIdIgp);
}

bool E1000Mac82541::reset() {
  quiesce();
  // Read once and used for both writes, so the second write carries the MAC reset without the PHY
  // reset bit.
  const uint32_t ctrl = read(kCtrl);
  const bool phyReset = type == k82541 || type == k82547;
  if (phyReset) {
    write(kCtrl, ctrl | kCtrlPhyReset);
    _e1000Wait(5);
  }
  write(kCtrl, ctrl | kCtrlReset);
  _e1000Wait(20);
  clearBits(kManc, kMancArpEnable);
  if (phyReset) {
    initPhyScript();
    write(kLedCtl, (read(kLedCtl) & kLedCtlKeep) | kLedCtlIgp);
  }
  finish();
  return true;
}

bool E1000Mac82541::initHardware() {
  tables();
  const bool result = setupCopperLink();
  txDescriptorControl(this, kTxdctl0, kTxdctlKeep, kTxdctl8254x);
  return result;
}

bool E1000Mac82541::initPhyScript() {
  _e1000Wait(20);
  uint16_t kept = 0;
  // Register 0x2F5B is saved here, overwritten for the length of the script and put back at the
  // end.
  const bool result = phy->readReg(0x2F5B, &kept);
  phy->writeReg(0x2F5B, 0x0003);
  _e1000Wait(20);
  phy->writeReg(0, 0x0140);
  _e1000Wait(5);
  if (type == k82541 || type == k82547) {
    static const uint16_t kScript[][2] = {{0x1F95, 0x0001}, {0x1F71, 0xBD21}, {0x1F79, 0x0018},
                                          {0x1F30, 0x1600}, {0x1F31, 0x0014}, {0x1F32, 0x161C},
                                          {0x1F94, 0x0003}, {0x1F96, 0x003F}, {0x2010, 0x0008}};
    for (const auto& step : kScript) phy->writeReg(step[0], step[1]);
  } else {
    phy->writeReg(0x1F73, 0x0099);
  }
  phy->writeReg(0, 0x3300);
  _e1000Wait(20);
  phy->writeReg(0x2F5B, kept);
  if (type == k82547) {
    uint16_t status = 0;
    // The correction values are applied only while bit 8 of 0x20D1 is clear.
    if (phy->readReg(0x20D1, &status) && (status & 0x100) == 0) {
      uint16_t v = 0;
      if (phy->readReg(0x20D0, &v)) {
        uint32_t fine = v & 0x70, coarse = v & 0xF80;
        if (fine >= 0x50) {
          coarse -= 0x80;
          fine -= 0x10;
        } else if (fine == 0x40) {
          coarse -= 0x500;
        }
        // The subtractions may wrap below zero, so both parts are masked back into their fields.
        // For v = 0x02D0, fine is 0x50 and coarse 0x280; they become 0x40 and 0x200, and 0x0240 is
        // written.
        phy->writeReg(0x20DC, uint16_t((v & 0xF000) | (coarse & 0xF80) | (fine & 0x70)));
        phy->writeReg(0x20DE, 0x0002);
      }
    }
  }
  return result;
}

}  // namespace QXC
