// The copper PHY behind the MDI control register of the Pro/1000
// controllers: the paged register spaces of the M88, IGP, BM and HV PHY
// generations, identification, reset, copper set-up, autonegotiation and
// link.
#pragma once

#include "e1000chip.h"

namespace QXC {

// The PHY holds the MAC by pointer, so this declaration is enough here and the header does not
// have to pull in e1000mac.h.
class E1000MacBase;

// PHY type numbers.
enum E1000PhyType : int32_t {
  kPhyNone = 0,
  kPhyM88 = 2,
  kPhyIgp = 3,
  kPhyIgp2 = 4,
  kPhyGg82563 = 5,
  kPhyIgp3 = 6,
  kPhyIfe = 7,
  kPhyBm = 8,
  kPhy82578 = 9,
  kPhy82577 = 10,
  kPhy82579 = 11,
  kPhyI217 = 12,
};

// The PHY type of an identifier (0 for an unknown one).
int32_t _e1000PhyTypeOf(uint32_t id);

// State shared by the PHY classes. The mac pointer is borrowed: the destructor is defaulted and
// does not release it, so the MAC must outlive its PHY.
class E1000PhyBase : public E1000Chip {
 public:
  E1000PhyBase(HwAccess* regs, E1000MacBase* mac, int32_t phyType, int64_t resetHold)
      : E1000Chip(regs), mac(mac), phyType(phyType), resetHold(resetHold) {}
  virtual ~E1000PhyBase() = default;
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* p) { _freeBlock(p); }

  E1000MacBase* mac;
  int32_t phyType;
  int32_t media = 1;
  int32_t phyAddress = 1;
  int64_t resetHold;  // µs
  uint32_t id = 0;
  int32_t revision = 0;
};

// Common PHY behaviour, varied by overriding. A generation replaces _pagedAccess to map wide
// register numbers onto its own paging scheme, and setupCopper, reset or isLinkUp where the
// procedure itself differs.
class E1000PhyMdic : public E1000PhyBase {
 public:
  using E1000PhyBase::E1000PhyBase;

  virtual bool setupCopper();
  virtual bool readReg(uint32_t reg, uint16_t* value, bool acquired = false);
  virtual bool writeReg(uint32_t reg, uint16_t value, bool acquired = false);
  virtual bool isLinkUp();
  virtual bool reset();

  // MDI primitives on register reg (<= 31) of phyAddress.
  bool mdiRead(uint32_t reg, uint16_t* value);
  bool mdiWrite(uint32_t reg, uint16_t value);
  // Read-modify-write helpers: value = (value & keep) | set.
  bool modify(uint32_t reg, uint16_t keep, uint16_t set, bool acquired = false);

  bool readId();
  // Needs readId first, because id starts at 0. It overwrites the type given to the constructor,
  // and an unknown identifier leaves kPhyNone.
  void setTypeFromId() { phyType = _e1000PhyTypeOf(id); }
  bool searchAddress();
  bool advertise();
  // The mask 0xFFFF keeps the other control bits; 0x1200 is autonegotiation enable (0x1000) plus
  // restart (0x200) in the standard MII control register.
  bool restartAutoneg() { return modify(0, 0xFFFF, 0x1200); }
  bool waitAutoneg();
  bool isAccessible();
  // 0x6030 is page 769, register 16 (769 * 32 + 16), so the object needs a _pagedAccess that
  // understands pages; the one in this class would keep just the 16.
  bool setSlowMdio() { return modify(0x6030, 0xFFFF, 0x400); }

  bool _m88Setup();
  bool _igpSetup();
  bool _hvSetup();
  bool _genericLinkUp();
  bool _genericReset();
  bool _hvLinkUp();
  bool _hvReset();
  // Page-800 wake-up registers through page 769.
  bool _wakeupAccess(uint32_t reg, uint16_t* value, bool read);
  // One pointer serves both directions: a read stores through it and a write takes its input from
  // it, so it must be valid, and already filled for a write.
  bool _mdiAccess(uint32_t reg, uint16_t* value, bool read) { return read ? mdiRead(reg, value) : mdiWrite(reg, *value); }
  bool _igpAccess(uint32_t reg, uint16_t* value, bool read);
  bool _bmAccess(uint32_t reg, uint16_t* value, bool read);
  bool _bm2Access(uint32_t reg, uint16_t* value, bool read);
  bool _hvAccess(uint32_t reg, uint16_t* value, bool read);
  bool _lockedAccess(uint32_t reg, uint16_t* value, bool read, bool acquired);
  // Drops the page part of the number: 0x6030 becomes register 0x10.
  virtual bool _pagedAccess(uint32_t reg, uint16_t* value, bool read) { return _mdiAccess(reg & 0x1F, value, read); }
};

class E1000PhyM88 : public E1000PhyMdic {
 public:
  E1000PhyM88(HwAccess* regs, E1000MacBase* mac, int64_t resetHold) : E1000PhyMdic(regs, mac, kPhyM88, resetHold) {}
};

// The type is a constructor argument because several IGP type numbers share this class.
class E1000PhyIgp : public E1000PhyMdic {
 public:
  E1000PhyIgp(HwAccess* regs, E1000MacBase* mac, int32_t phyType, int64_t resetHold)
      : E1000PhyMdic(regs, mac, phyType, resetHold) {}
  bool setupCopper() override { return _igpSetup(); }
  bool _pagedAccess(uint32_t reg, uint16_t* value, bool read) override { return _igpAccess(reg, value, read); }
};

class E1000PhyBm : public E1000PhyMdic {
 public:
  E1000PhyBm(HwAccess* regs, E1000MacBase* mac, int64_t resetHold) : E1000PhyMdic(regs, mac, kPhyBm, resetHold) {}
  bool _pagedAccess(uint32_t reg, uint16_t* value, bool read) override { return _bmAccess(reg, value, read); }
};

// The inherited constructor still records kPhyBm; what changes is the paging scheme.
class E1000PhyBm2 : public E1000PhyBm {
 public:
  using E1000PhyBm::E1000PhyBm;
  bool _pagedAccess(uint32_t reg, uint16_t* value, bool read) override { return _bm2Access(reg, value, read); }
};

class E1000PhyHv : public E1000PhyBm2 {
 public:
  E1000PhyHv(HwAccess* regs, E1000MacBase* mac, int64_t resetHold) : E1000PhyBm2(regs, mac, resetHold) {
    // The BM constructor has just stored kPhyBm. Clearing it keeps an HV PHY from passing for a BM
    // one until setTypeFromId supplies the real type.
    phyType = kPhyNone;
  }
  bool setupCopper() override { return _hvSetup(); }
  bool readReg(uint32_t reg, uint16_t* value, bool acquired = false) override;
  bool writeReg(uint32_t reg, uint16_t value, bool acquired = false) override;
  bool isLinkUp() override { return _hvLinkUp(); }
  bool reset() override { return _hvReset(); }
  bool _pagedAccess(uint32_t reg, uint16_t* value, bool read) override { return _hvAccess(reg, value, read); }
};

}  // namespace QXC
