// The PHY objects of the igbe MAC: register access through MDIC or I2CCMD,
// configuration, advertisement, link test and reset; a PCS object stands in
// where the link has no PHY.
#pragma once

#include "krnl0lib/intel/igbe/igbechip.h"

namespace QXC {

class IgbeMac;

class IgbePhy : public IgbeChip {
 public:
  enum Kind : int32_t { kNone = 1, kM88 = 2, kIgp = 6, k82580 = 13, kI210 = 15, kI225 = 16 };
  enum Media : int32_t { kMediaNone = 0, kMediaCopper = 1, kMediaSerdes = 3 };

  IgbePhy(HwAccess* registers, IgbeMac* mac, int32_t kind, int32_t media)
      : registers(registers), mac(mac), kind(kind), media(media) {}
  virtual ~IgbePhy() = default;

  virtual bool configure() = 0;
  virtual bool read(uint32_t reg, uint16_t* value) = 0;
  virtual bool write(uint32_t reg, uint16_t value) = 0;
  virtual bool advertise(uint32_t connectionParams);
  virtual bool isLinkUp();
  virtual bool reset();

  // Reads the id and revision (two tries); false only when a read fails.
  bool readId();
  // Up to 100 looks 100 ms apart for auto-negotiation complete.
  bool waitForAutoNegotiation();
  // Registers 4 and 9 for connectionParams (the common advertisement).
  static void advertisementWords(uint32_t connectionParams, uint16_t* reg4, uint16_t* reg9);

  HwAccess* registers;
  IgbeMac* mac;
  int32_t kind;
  int32_t media;
  int32_t address = 1;
  int32_t resetDelay = 100;
  uint32_t id = 0;
  uint32_t revision = 0;

 protected:
  bool _readModifyWrite(uint32_t reg, uint16_t clear, uint16_t set);
};

class IgbePhyMdic : public IgbePhy {
 public:
  using IgbePhy::IgbePhy;
  bool read(uint32_t reg, uint16_t* value) override;
  bool write(uint32_t reg, uint16_t value) override;

 protected:
  // One MDIC transfer of register r (0 to 31), without the semaphore.
  bool _transfer(uint32_t r, bool isWrite, uint16_t* value);
  bool _locked(uint32_t r, bool isWrite, uint16_t* value);
};

class IgbePhyIgp final : public IgbePhyMdic {
 public:
  using IgbePhyMdic::IgbePhyMdic;
  bool configure() override;
  bool read(uint32_t reg, uint16_t* value) override;
  bool write(uint32_t reg, uint16_t value) override;
};

class IgbePhy82577 final : public IgbePhyMdic {
 public:
  using IgbePhyMdic::IgbePhyMdic;
  bool configure() override;
};

// M88 set-up shared by the GS40G (I210) and the SGMII PHY.
bool _igbeM88Configure(IgbePhy* phy);

class IgbePhyGs40g final : public IgbePhyMdic {
 public:
  using IgbePhyMdic::IgbePhyMdic;
  bool configure() override { return _igbeM88Configure(this); }
  // reg = page << 16 | offset.
  bool read(uint32_t reg, uint16_t* value) override;
  bool write(uint32_t reg, uint16_t value) override;
};

class IgbePhyGpy211 final : public IgbePhyMdic {
 public:
  using IgbePhyMdic::IgbePhyMdic;
  bool configure() override { return true; }
  // reg = device << 16 | offset for MMD registers.
  bool read(uint32_t reg, uint16_t* value) override;
  bool write(uint32_t reg, uint16_t value) override;
  bool advertise(uint32_t connectionParams) override;
  bool reset() override;

 private:
  bool _mmd(uint32_t reg, bool isWrite, uint16_t* value);
};

class IgbePhyI2c : public IgbePhy {
 public:
  using IgbePhy::IgbePhy;
  bool read(uint32_t reg, uint16_t* value) override;
  bool write(uint32_t reg, uint16_t value) override;
};

class IgbePhySgmii final : public IgbePhyI2c {
 public:
  using IgbePhyI2c::IgbePhyI2c;
  bool configure() override { return _igbeM88Configure(this); }
  bool reset() override;
};

class IgbePhyPcs final : public IgbePhy {
 public:
  using IgbePhy::IgbePhy;
  bool configure() override { return true; }
  bool read(uint32_t, uint16_t*) override { return false; }
  bool write(uint32_t, uint16_t) override { return false; }
};

// Media detection and PHY selection of the 82575 family MAC: the PHY object
// (null when none answers), the media and the SGMII flag.
IgbePhy* _igbeSelectPhy(IgbeMac* mac, bool* sgmii);

}  // namespace QXC
