/*
 * Sets up and releases the DMA memory behind the MAC's slots and keeps the queues that slots and
 * packets wait in. initRxMemory() and initTxMemory() share _initWindow(), which asks the FPGA for
 * a window's size, allocates memory for it and puts each slot on a free list; they need the FIFO
 * block offset and the DMA registers set beforehand. The queues take no lock.
 */
#include "krnl0lib/othernics/cx5000/cx5000mac.h"
#include "qxerror.h"

#include "cpl/errorreport.h"
#include "krnl0lib/othernics/cx5000/cx5000regs.h"
#include "machine/mmio.h"

#include <cstring>

namespace QXC {

using namespace cx5000;

namespace {
constexpr const char* kSource = "src/krnl0lib/othernics/cx5000/cx5000mac";
constexpr uint64_t kFourGiB = 1ull << 32;

uint32_t rd32(volatile uint8_t* at) { return machine::readRegister32(at); }
void wr32(volatile uint8_t* at, uint32_t v) { machine::writeRegister32(at, v); }
}  // namespace

// The link lives in the first 8 bytes of the slot itself, so a slot can be on one list at a time.
void Cx5000SlotList::append(uint8_t* slot) {
  std::memset(slot + kSlotLink, 0, 8);
  if (tail != nullptr) {
    std::memcpy(tail + kSlotLink, &slot, 8);
  } else {
    head = slot;
  }
  tail = slot;
  ++count;
}

uint8_t* Cx5000SlotList::pop() {
  uint8_t* slot = head;
  if (slot == nullptr) return nullptr;
  std::memcpy(&head, slot + kSlotLink, 8);
  // Without this reset the next append would write its link into a slot already handed out.
  if (head == nullptr) tail = nullptr;
  --count;
  return slot;
}

void Cx5000PacketList::append(Packet* p) {
  p->backlogLink = nullptr;
  if (tail != nullptr) {
    tail->backlogLink = p;
  } else {
    head = p;
  }
  tail = p;
  ++count;
}

// Clears the link, so the packet leaves without a pointer into this list.
Packet* Cx5000PacketList::pop() {
  Packet* p = head;
  if (p == nullptr) return nullptr;
  head = p->backlogLink;
  if (head == nullptr) tail = nullptr;
  p->backlogLink = nullptr;
  --count;
  return p;
}

Cx5000Mac::~Cx5000Mac() {
  if (rxOwned) _freeDmaBlock(rxMemory);
  if (txOwned) _freeDmaBlock(txMemory);
}

// Does nothing when open() failed before it found the FIFO block.
void Cx5000Mac::quiesce() {
  if (masterBlock == nullptr || fifoBlockOffset == 0) return;
  volatile uint8_t* fifo = fifoBlock();
  wr32(fifo + kRxFifoControl, rd32(fifo + kRxFifoControl) & 0xFF000000);
}

bool Cx5000Mac::_initWindow(uint32_t channel, void** memory, uint8_t* owned, uint32_t slotWord, Cx5000SlotList& slots,
                            const char* failure) {
  const uint32_t at = kDmaWindowRegisters + 8 * channel;
  if (dmaRegisters == nullptr || uint64_t(at) + 8 > dmaRegistersLength) return false;
  volatile uint8_t* reg = dmaRegisters + at;
  // Writing all ones makes the register show which address bits it holds. A reading of 0xFFFF0000
  // negates to a window of 0x10000 bytes, or 32 slots.
  wr32(reg, 0xFFFFFFFF);
  const uint32_t mask = rd32(reg) & ~3u;
  const uint32_t window = uint32_t(-int32_t(mask));
  // The FPGA's answer bounds the window: whole slots, and an allocation the
  // 32-bit window base can reach.
  if (window < kSlotBytes || window > 0x1000000 || (window & (window - 1)) != 0) {
    _reportError(QXERROR_NO_MEMORY, failure, kSource, __LINE__);
    return false;
  }
  if (*owned) _freeDmaBlock(*memory);
  *owned = 0;
  *memory = nullptr;
  // Nearly twice the window, so that an aligned window fits inside: 0x10000 needs 0x1F000 bytes.
  const int32_t bytes = int32_t(2 * uint64_t(window) - 0x1000);
  void* address = nullptr;
  uint64_t physical = 0;
  if (_allocateDmaBuffer(deviceNode, bytes, 16, memory, &address, &physical) != 0 || *memory == nullptr ||
      physical + uint64_t(bytes) > kFourGiB) {
    if (*memory != nullptr) _freeDmaBlock(*memory);
    *memory = nullptr;
    _reportError(QXERROR_NO_MEMORY, failure, kSource, __LINE__);
    return false;
  }
  *owned = 1;
  // Rounds a page-aligned address up to a window boundary: 0x12341000 gives 0x12350000, and the
  // window then ends exactly with the allocation.
  const uint32_t base = uint32_t(physical - 0x1000 + window) & mask;
  std::memset(address, 0, size_t(bytes));
  machine::writeRegister64(reg, uint64_t(base));
  uint8_t* first = static_cast<uint8_t*>(address) + (uint64_t(base) - physical);
  for (uint32_t i = 0; i < window / kSlotBytes; ++i) {
    uint8_t* slot = first + kSlotBytes * i;
    // The word later written to the FIFO for this slot: transmit slot 3 gets 0x18 + 3 * 0x800 =
    // 0x1818.
    const uint32_t word = slotWord + kSlotBytes * i;
    std::memcpy(slot + kSlotWordAt, &word, 4);
    slots.append(slot);
  }
  return true;
}

bool Cx5000Mac::initTxMemory() {
  if (!_initWindow(txChannel, &txMemory, &txOwned, kTxSlotWord, freeTx, "Failed to alloc tx memory")) return false;
  volatile uint8_t* fifo = fifoBlock();
  // Clears bits 1 to 7, sets bit 0 and keeps the upper 24 bits.
  wr32(fifo + kTxFifoControl, (rd32(fifo + kTxFifoControl) & 0xFFFFFF01) | 1);
  return true;
}

bool Cx5000Mac::initRxMemory() {
  if (!_initWindow(rxChannel, &rxMemory, &rxOwned, kRxSlotWord, freeRx, "Failed to alloc rx memory")) return false;
  volatile uint8_t* fifo = fifoBlock();
  wr32(fifo + kRxFifo, 0);
  wr32(fifo + kRxFifoControl, rd32(fifo + kRxFifoControl) & 0xFF000000);
  return true;
}

}  // namespace QXC
