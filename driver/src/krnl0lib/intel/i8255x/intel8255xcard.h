// The Intel 8255x controller below the adapter: the register window, the
// system control block (SCB) commands, the action commands run from one
// command block in a driver-owned DMA block, the MDI bus with the PHY search
// and set-up, and the EEPROM read by bit-banging.
#pragma once

#include "kernel/pcinode.h"
#include "klock.h"

#include <cstdint>

namespace QXC {

// The family's root.
class Intel8255x {
 public:
  virtual ~Intel8255x() = default;
};

class Intel8255xCard : public Intel8255x {
 public:
  // Clears the PHY record (address not searched yet) and sets the fixed
  // configuration parameters.
  Intel8255xCard(PciNode* node);

  struct Phy {
    HwAccess* csr;
    uint32_t phyId;
    uint16_t duplex;  // 1 half, 2 full
    uint16_t speed;   // 10 or 100
    uint8_t forcedDuplex;
    uint16_t forcedSpeed;
    uint32_t phyAddress;  // 255 not searched, 32 no MII PHY
    uint8_t searchMode;
  };
  struct Areas {
    uint8_t* selfTest;
    uint64_t selfTestPhysical;
    uint8_t* commandBlock;
    uint8_t* commandBlockView;
    uint64_t commandBlockPhysical;
  };
  struct Parameters {
    uint8_t rxFifoLimit;
    uint8_t txFifoLimit;
    uint8_t rxDmaCount;
    uint8_t txDmaCount;
    uint8_t underrunRetry;
    uint8_t duplexMode;
    uint8_t memoryWriteInvalidate;
  };

  // ---- register access ------------------------------------------------------------
  uint8_t statusByte() { return csr->read8(0); }
  uint16_t statusWord();
  uint8_t commandByte();
  void setMask(uint8_t mask);
  void writePort(uint32_t value);

  // ---- SCB ------------------------------------------------------------------------
  // Writes the pointer (when withPointer) and the command as one step once the
  // controller took the previous command.
  bool issueCommand(uint8_t command, uint32_t pointer, bool withPointer);
  bool waitForAccept();
  bool commandUnitActive();
  // Runs the command block's command and waits for its completion.
  bool executeAction();
  bool configureController(bool promiscuous);
  bool setIndividualAddress(const uint8_t* address);
  bool loadMulticastList(const uint8_t (*addresses)[6], int count);
  void softwareReset();
  bool selfTest();

  // ---- MDI and PHY ----------------------------------------------------------------
  // 0 when the PHY does not answer in time.
  uint16_t mdiRead(uint32_t reg, uint32_t address);
  // Always register 0.
  void mdiWrite(uint32_t address, uint16_t value);
  // Register 1 read twice (the link bit latches low): the second value.
  uint16_t phyStatus(uint32_t address);
  // Finds the PHY (when not searched yet) and takes its speed and duplex;
  // false when the search failed.
  bool searchPhy();
  void isolate(uint32_t address, bool wait);
  void setUpPhy();
  bool phyLinkUp();

  // ---- EEPROM ---------------------------------------------------------------------
  uint16_t readEeprom(uint32_t word);

  // ---- the DMA block --------------------------------------------------------------
  bool allocateBlock();
  void freeBlock();

  HwAccess* csr;
  PciNode* node;
  void* block = nullptr;
  Phy phy = {};
  Areas areas = {};
  Parameters parameters = {};
  SpinLock commandLock;

 private:
  void _eepromBits(uint32_t value, uint32_t bits, uint16_t& control);
};

// Microsecond waits of the family's polls.
void _i8255xWait(uint32_t microseconds);

}  // namespace QXC
