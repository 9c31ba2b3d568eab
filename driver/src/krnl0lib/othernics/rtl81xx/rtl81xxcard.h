// The RTL8169/8168/8101 controller below its adapter: the register window,
// the chip version found from the identification bits, preparation and
// reset, the PHY with its access paths, configuration and patch programs,
// and the start sequences of the chip versions.
#pragma once

#include "kernel/packet.h"
#include "kernel/pcinode.h"

#include <cstdint>

namespace QXC {

struct NetAdapterConfig;

class Rtl81xxCard {
 public:
  struct Slot {
    uint8_t* descriptor;
    uint8_t inUse;
  };
  struct Ring {
    Slot slots[1024];
    uint64_t physical;
    uint32_t next;
  };
  // Packets whose descriptors the controller has, oldest first (linked
  // through their backlog link, which a packet on a ring does not use).
  struct PacketList {
    uint32_t count;
    Packet* head;
    Packet* tail;
    void append(Packet* packet);
    Packet* removeHead();
  };
  // An EPHY row: register, bits to clear, bits to set.
  struct EphyRow {
    uint8_t reg;
    uint16_t clear;
    uint16_t set;
  };
  // A row of a PHY register table.
  struct PhyRow {
    uint8_t reg;
    uint16_t value;
  };

  Rtl81xxCard(PciNode* node, const NetAdapterConfig* options);

  // ---- identification, initialisation, start (rtl81xxcard.cpp) ----
  int32_t open(uint8_t* addressOut);
  int32_t startHardware(const uint8_t* mac);
  int32_t initBoard();
  bool softReset();
  bool hwReset();
  void writeMacAddress(const uint8_t* mac);
  bool writeMulticastFilter(const uint8_t (*addresses)[6], int count);
  bool isLinkUp();
  // Both rings as open leaves them: descriptors not owned, end of ring on
  // the last, no buffer; the next slot is descriptor 0.
  void clearRings();

  // ---- register access routines ----
  void setIndirectConfigByte(uint8_t topByte);
  bool disableClockRequest();
  void applyEphyTable(const EphyRow* rows, uint32_t count);
  void writeEphy(uint32_t reg, uint16_t value);
  void writeEri(uint32_t address, uint32_t mask, uint32_t value);
  void modifyEri(uint32_t address, uint32_t mask, uint32_t set, uint32_t clear);
  uint32_t readOcp(uint32_t selector);
  void oobCommand(uint8_t command);
  uint8_t readEfuse();
  uint16_t readMacOcp(uint32_t address);
  void writeMacOcp(uint32_t address, uint16_t value);
  void modifyMacOcp(uint32_t address, uint16_t keep, uint16_t set);

  // ---- PHY (rtl81xxphy.cpp) ----
  void writePhy(uint32_t reg, uint16_t value);
  uint16_t readPhy(uint32_t reg);
  void writePhyTable(const PhyRow* rows, uint32_t count);
  void phyOcpWrite(uint32_t address, uint16_t value);
  uint16_t phyOcpRead(uint32_t address);
  int32_t writeMdio(uint32_t reg, uint16_t value);
  uint16_t readMdio(uint32_t reg);
  void writeGphyOcp(uint32_t reg, uint32_t data);
  bool applyFirmware(const uint8_t* image, uint32_t bytes);
  void configurePhy();
  void powerUpPhy();
  void powerDownPhy();

  // ---- start sequences (rtl81xxstart.cpp) ----
  void setRxTxConfig();
  bool hwStart8169();
  bool hwStart8101();
  bool hwStart8168();
  void hwStart8168h();
  void hwStart8168ep();
  void hwInit8168g();
  void disableOob();

  // ---- the adapter's ring layout ----
  void layOutRings(uint8_t* aligned, uint64_t physical);

  HwAccess* regs;
  PciNode* node;
  uint32_t chipVersion = 0;
  uint32_t chipIndex = 0;
  uint8_t tbiMode = 0;
  void* descriptorMemory = nullptr;
  uint8_t promiscuous = 0;
  Ring txRing = {};
  Ring rxRing = {};
  PacketList rxList = {};
  PacketList txList = {};
  uint32_t bufferSize = 0;
  uint32_t maxFrameSize = 0;
  uint32_t phyPageBase = 0;
  uint8_t macOcpMode = 0;
  const NetAdapterConfig* options;

 private:
  uint8_t _r8(uint32_t o) { return regs->read8(o); }
  uint16_t _r16(uint32_t o) { return regs->read16(o); }
  uint32_t _r32(uint32_t o) { return regs->read32(o); }
  void _w8(uint32_t o, uint8_t v) { regs->write8(o, v); }
  void _w16(uint32_t o, uint16_t v) { regs->write16(o, v); }
  void _w32(uint32_t o, uint32_t v) { regs->write32(o, v); }
  void _and8(uint32_t o, uint8_t keep) { _w8(o, uint8_t(_r8(o) & keep)); }
  void _or8(uint32_t o, uint8_t set) { _w8(o, uint8_t(_r8(o) | set)); }
  void _and32(uint32_t o, uint32_t keep) { _w32(o, _r32(o) & keep); }
  void _or32(uint32_t o, uint32_t set) { _w32(o, _r32(o) | set); }
  // Polls count times with delay before each test; true when busy(reg) held.
  bool _pollClear(uint32_t offset, uint32_t bit, int32_t count, int64_t delay);
  bool _pollSet(uint32_t offset, uint32_t bit, int32_t count, int64_t delay);
  void _writeRingAddresses();
  void _startEriWords(uint32_t cc, uint32_t d0);
  bool _finishGroupF();
  void _phyModify(uint32_t reg, uint16_t keep, uint16_t set) { writePhy(reg, uint16_t((readPhy(reg) & keep) | set)); }
  void _configurePhy8168ep(bool withEightyOne);
  bool _hasPhyOcp() const { return chipVersion >= 40 && chipVersion <= 51; }
  bool _phyAddressValid(uint32_t address) const { return (address & 1) == 0 && address <= 0xFFFE; }
  uint32_t _phyOcpAddress(uint32_t reg) const;
  bool _flagSet(int flag) const;
  uint32_t _connection() const;
};

}  // namespace QXC
