// The firmware's admin queue of a 40 GbE function: one command at a time on
// the send ring, answered in place; events arrive on the receive ring.
#pragma once

#include "kernel/pcinode.h"
#include "kernel/tasksync.h"
#include "krnl0lib/intel/i40e/i40gbeaccess.h"
#include "krnl0lib/intel/i40e/i40gberegs.h"

namespace QXC {

class I40GbeMac;

class I40GbeAdminQueue : public I40GbeAccess {
 public:
  // access: the BAR 0 accessor of node.
  I40GbeAdminQueue(PciNode* node, HwAccess* access, I40GbeMac* mac);
  // Posts a queue shutdown when the ring has room, disables both rings and
  // frees them.
  ~I40GbeAdminQueue() override;

  // Allocates the command buffer and both rings and programs the queue
  // registers; 0 or the allocation's code.
  int32_t create();
  // Sends in the current mode and copies the answer back; with check a
  // non-zero firmware return value is an error.
  int32_t sendCommand(I40GbeCommand* command, bool check);
  int32_t sendCommandPoll(I40GbeCommand* command, bool check);
  void switchToEventMode() { eventMode = 1; }

  // Interrupt level: hands back every event the firmware has written up to
  // the receive head, calling visit for each descriptor.
  template <typename Visitor>
  void drainEvents(Visitor&& visit) {
    if (receiveRing.address == nullptr) return;
    // A head outside the ring (all ones from a pulled device) names no
    // event; one pass round the ring is the most there can be.
    for (int32_t n = 0; n < receiveEntries; ++n) {
      const uint32_t head = PF_ARQH.readDirect() & i40gbe::kAdminLengthMask;
      if (head >= uint32_t(receiveEntries) || uint32_t(receiveNext) == head) return;
      const auto* event = reinterpret_cast<const I40GbeCommand*>(
          static_cast<uint8_t*>(receiveRing.address) + uint32_t(receiveNext) * sizeof(I40GbeCommand));
      visit(*event);
      PF_ARQT.writeDirect(uint32_t(receiveNext));
      receiveNext = (receiveNext + 1) % receiveEntries;
    }
  }

  I40GbeCommand* sendEntry(int32_t index) {
    return reinterpret_cast<I40GbeCommand*>(static_cast<uint8_t*>(sendRing.address) + uint32_t(index) * 32);
  }

  _DmaBuffer<16> commandBuffer;
  _DmaBuffer<4096> receiveRing;
  _DmaBuffer<4096> sendRing;
  int32_t sendEntries = i40gbe::kAdminEntries;
  int32_t next = 0;
  int32_t receiveEntries = i40gbe::kAdminEntries;
  int32_t receiveNext = 0;
  TaskEvent completion{false};
  TaskMutex lock;
  uint8_t eventMode = 0;
  I40GbeMac* mac;

 private:
  // Fills in the command buffer for an indirect command and posts it at
  // next; false when the ring is full.
  bool _post(I40GbeCommand* command, uint16_t setFlag, uint16_t clearFlag);
  int32_t _finish(I40GbeCommand* command, int32_t slot, bool check);
  bool _done(int32_t slot);
};

}  // namespace QXC
