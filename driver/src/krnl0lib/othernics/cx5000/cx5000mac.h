// The state of the CX5000's EtherCAT master MAC while its adapter is open:
// where the master's blocks are, the two DMA windows of slots, and the free
// slot and packet lists of each direction.
#pragma once

#include "kernel/packet.h"
#include "kernel/pcinode.h"

#include <cstdint>

namespace QXC {

struct Cx5000SlotList {
  uint32_t count = 0;
  uint8_t* head = nullptr;
  uint8_t* tail = nullptr;
  void append(uint8_t* slot);
  uint8_t* pop();
};

struct Cx5000PacketList {
  uint32_t count = 0;
  Packet* head = nullptr;
  Packet* tail = nullptr;
  void append(Packet* p);
  Packet* pop();
};

struct Cx5000Mac {
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* p) { _freeBlock(p); }
  ~Cx5000Mac();

  bool initRxMemory();
  bool initTxMemory();
  // Empties the receive FIFO so the FPGA writes no slot of freed memory.
  void quiesce();

  PciNode* deviceNode = nullptr;
  uint32_t addressBlockOffset = 0, fifoBlockOffset = 0, thirdBlockOffset = 0;
  uint32_t rxChannel = 0, txChannel = 0;
  volatile uint8_t* masterBlock = nullptr;
  volatile uint8_t* dmaRegisters = nullptr;
  uint32_t dmaRegistersLength = 0;
  void* txMemory = nullptr;
  uint8_t txOwned = 0;
  void* rxMemory = nullptr;
  uint8_t rxOwned = 0;
  Cx5000SlotList freeTx;
  Cx5000PacketList txList;
  Cx5000SlotList freeRx;
  Cx5000PacketList rxList;

  volatile uint8_t* fifoBlock() const { return masterBlock + fifoBlockOffset; }
  volatile uint8_t* addressBlock() const { return masterBlock + addressBlockOffset; }

 private:
  bool _initWindow(uint32_t channel, void** memory, uint8_t* owned, uint32_t slotWord, Cx5000SlotList& slots,
                   const char* failure);
};

}  // namespace QXC
