/*
 * Sends commands to the controller's firmware through a ring of descriptors in DMA memory and sets
 * up a second ring for the receive direction. create has to succeed before the first command. A
 * sender copies its command into the slot at next and moves the tail, then waits for the done flag
 * in that same slot and copies the descriptor back to the caller. The next index and the one
 * command buffer are shared by all senders; sendCommand requests the lock when it runs in a task,
 * while sendCommandPoll takes none itself.
 */
#include "krnl0lib/intel/i40e/i40gbeadminqueue.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "kernel/task.h"

#include <cstring>

namespace QXC {

using namespace i40gbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/i40e/i40gbeadminqueue";
// Both rings are allocated with this size, so neither entry count may exceed kAdminEntries.
constexpr uint32_t kRingBytesAdmin = uint32_t(kAdminEntries) * sizeof(I40GbeCommand);
}  // namespace

I40GbeAdminQueue::I40GbeAdminQueue(PciNode* node, HwAccess* access, I40GbeMac* mac)
    : I40GbeAccess(node, access), mac(mac) {}

I40GbeAdminQueue::~I40GbeAdminQueue() {
  // The ring has no address if create never got as far as allocating it.
  if (sendRing.address != nullptr) {
    const int32_t following = (next + 1) % sendEntries;
    // With a full ring the shutdown command is skipped; otherwise it is posted without waiting for
    // an answer.
    if (following != int32_t(PF_ATQH.read() & kAdminLengthMask)) {
      I40GbeCommand shutdown{};
      shutdown.flags = kFlagNoInterrupt;
      shutdown.opcode = kQueueShutdown;
      shutdown.params[0] = 1;
      std::memcpy(sendEntry(next), &shutdown, sizeof shutdown);
      __atomic_thread_fence(__ATOMIC_RELEASE);
      PF_ATQT.write(uint32_t(following));
      next = following;
    }
  }
  // A zero length also clears the enable bit. This happens in the body, before C++ destroys the
  // ring members.
  const uint32_t off = 0;
  PF_ATQLEN.writeValue(&off);
  PF_ARQLEN.writeValue(&off);
}

int32_t I40GbeAdminQueue::create() {
  int32_t code = commandBuffer.allocate(pciNode, int32_t(kCommandBufferBytes));
  if (code != 0) return _reportError(code, "Failed to allocate admin queue buffer", kSource, __LINE__);
  code = receiveRing.allocate(pciNode, int32_t(kRingBytesAdmin));
  if (code != 0) return _reportError(code, "Failed to allocate admin transmit queue", kSource, __LINE__);
  // The enable bit travels with the length, so this word is written only after the ring's
  // addresses.
  const uint32_t length = (uint32_t(receiveEntries) & kAdminLengthMask) | kAdminQueueEnable;
  PF_ARQH.write(0);
  PF_ARQT.write(0);
  PF_ARQBAL.write(uint32_t(receiveRing.physicalAddress));
  PF_ARQBAH.write(uint32_t(receiveRing.physicalAddress >> 32));
  PF_ARQLEN.writeValue(&length);
  // Hands over all slots but one, since a tail equal to the head would mean an empty ring.
  PF_ARQT.write(uint32_t(receiveEntries - 1));

  code = sendRing.allocate(pciNode, int32_t(kRingBytesAdmin));
  if (code != 0) return _reportError(code, "Failed to allocate admin transmit queue", kSource, __LINE__);
  const uint32_t sendLength = (uint32_t(sendEntries) & kAdminLengthMask) | kAdminQueueEnable;
  PF_ATQH.write(0);
  PF_ATQT.write(0);
  PF_ATQBAL.write(uint32_t(sendRing.physicalAddress));
  PF_ATQBAH.write(uint32_t(sendRing.physicalAddress >> 32));
  PF_ATQLEN.writeValue(&sendLength);
  return 0;
}

// Returns false on a full ring, before the command or the ring has been changed.
bool I40GbeAdminQueue::_post(I40GbeCommand* command, uint16_t setFlag, uint16_t clearFlag) {
  // One slot stays unused: with 4 entries and next at 3, following is 0, and a head of 0 means
  // full.
  const int32_t following = (next + 1) % sendEntries;
  if (following == int32_t(PF_ATQH.read() & kAdminLengthMask)) return false;
  command->flags = uint16_t((command->flags & ~clearFlag) | setFlag);
  if (command->flags & kFlagIndirect) {
    // A length of zero stands for the whole buffer. Every indirect command uses this same buffer,
    // so its data must be consumed before the next one.
    if (command->length == 0) command->length = uint16_t(commandBuffer.size);
    command->addressHigh = uint32_t(commandBuffer.physicalAddress >> 32);
    command->addressLow = uint32_t(commandBuffer.physicalAddress);
  }
  std::memcpy(sendEntry(next), command, sizeof *command);
  // The descriptor is whole before the firmware may look at it.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  PF_ATQT.write(uint32_t(following));
  next = following;
  return true;
}

bool I40GbeAdminQueue::_done(int32_t slot) {
  // The flags are the first 16 bits of the descriptor; the acquire load keeps the later copy in
  // _finish from seeing older contents.
  const auto* flags = reinterpret_cast<const uint16_t*>(sendEntry(slot));
  return (__atomic_load_n(flags, __ATOMIC_ACQUIRE) & kFlagDone) != 0;
}

int32_t I40GbeAdminQueue::_finish(I40GbeCommand* command, int32_t slot, bool check) {
  // Copied back even on failure, so a caller with check off can judge returnValue itself.
  std::memcpy(command, sendEntry(slot), sizeof *command);
  if (check && command->returnValue != 0) {
    return _reportError(QXERROR_FAILED + command->returnValue, "admin queue command failed", kSource, __LINE__);
  }
  return 0;
}

int32_t I40GbeAdminQueue::sendCommandPoll(I40GbeCommand* command, bool check) {
  // Remembered first, because _post advances next.
  const int32_t slot = next;
  if (!_post(command, kFlagNoInterrupt, kFlagInterrupt)) return QXERROR_NO_MEMORY;
  // A shutdown is not waited for.
  if (command->opcode == kQueueShutdown) return 0;
  auto done = [this, slot] { return _done(slot); };
  _Delegate<bool()> condition(done);
  if (!_pollUntil(condition.closure(), kCommandPolls, kMillisecond)) {
    return _reportError(QXERROR_TIMEOUT, "Command timeout", kSource, __LINE__);
  }
  return _finish(command, slot, check);
}

int32_t I40GbeAdminQueue::sendCommand(I40GbeCommand* command, bool check) {
  // Outside a task (a Windows thread opening the adapter) there is no lock
  // to take and no event to wait on.
  const bool inTask = Task::current() != nullptr;
  const bool locked = inTask && lock.request(0) == 0;
  int32_t result;
  if (eventMode == 0) {
    result = sendCommandPoll(command, check);
  } else {
    const int32_t slot = next;
    if (!_post(command, kFlagInterrupt, kFlagNoInterrupt)) {
      result = QXERROR_NO_MEMORY;
    } else {
      // A firmware that never answers must not hold the caller (and the
      // lock) for ever: the wait ends where the poll-mode sender gives up.
      const int64_t deadline = _readMasterClock() + kCommandPolls * kMillisecond;
      while (!_done(slot)) {
        const int64_t left = deadline - _readMasterClock();
        if (left <= 0) break;
        // Waiting at most a millisecond at a time lets the flag be checked again even if no event
        // arrives.
        const int64_t slice = left < kMillisecond ? left : kMillisecond;
        if (inTask) {
          completion.wait(int32_t(slice));
        } else {
          _sleep(slice);
        }
      }
      // Checked once more, as the answer may have come during the last slice.
      result = _done(slot) ? _finish(command, slot, check)
                           : _reportError(QXERROR_TIMEOUT, "Command timeout", kSource, __LINE__);
    }
  }
  if (locked) lock.release();
  return result;
}

}  // namespace QXC
