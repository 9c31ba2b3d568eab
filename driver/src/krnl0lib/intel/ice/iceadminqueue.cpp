/*
 * Sends commands to the controller through rings of 32-byte descriptors and programs the host
 * memory cache segment. A sender copies its descriptor to the entry at next, moves the tail
 * register, waits for the done flag in that entry and copies the completed descriptor back to the
 * caller. create must have run before the first command. Until switchToEventMode the wait is a
 * plain poll; after it the interrupt handler wakes the sender through completion. The admin and
 * the sideband queue share this code and differ in registers, messages and the handling of
 * answers.
 */
#include "krnl0lib/intel/ice/iceadminqueue.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "kernel/task.h"

#include <cstring>

namespace QXC::I100Gbe {

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/ice/iceadminqueue";

CommandQueue::Registers registersOf(AccessMap& m, bool sideband) {
  if (sideband) {
    return {m.PF_SB_ATQBAL, m.PF_SB_ATQBAH, m.PF_SB_ATQLEN, m.PF_SB_ATQH, m.PF_SB_ATQT,
            m.PF_SB_ARQBAL, m.PF_SB_ARQBAH, m.PF_SB_ARQLEN, m.PF_SB_ARQH, m.PF_SB_ARQT};
  }
  return {m.PF_FW_ATQBAL, m.PF_FW_ATQBAH, m.PF_FW_ATQLEN, m.PF_FW_ATQH, m.PF_FW_ATQT,
          m.PF_FW_ARQBAL, m.PF_FW_ARQBAH, m.PF_FW_ARQLEN, m.PF_FW_ARQH, m.PF_FW_ARQT};
}
}  // namespace

CommandQueue::CommandQueue(Mac* owner, const Access& map, bool sideband)
    : Access(map), mac(owner), r(registersOf(*regs, sideband)), sideband(sideband) {}

CommandQueue::~CommandQueue() {
  if (sendRing.address != nullptr) {
    const int32_t following = (next + 1) % sendEntries;
    // With a full ring there is no entry for the shutdown command, and the queue is only switched
    // off below.
    if (uint32_t(following) != r.atqh.read()) {
      // Shut the queue down without waiting for the answer.
      CommandDescriptor d = {};
      d.flags = kFlagNoInterrupt;
      d.opcode = kQueueShutdown;
      d.params[0] = sideband ? 0 : 1;
      std::memcpy(sendEntry(next), &d, sizeof d);
      r.atqt.write(uint32_t(following));
      next = following;
    }
  }
  const uint32_t off = 0;
  // Zero clears the enable bit in both length registers while the rings still exist; they are
  // destroyed as members after this body.
  r.atqlen.writeValue(&off);
  r.arqlen.writeValue(&off);
}

int32_t CommandQueue::create(PciNode* node) {
  int32_t code = receiveRing.allocate(node, receiveEntries * int32_t(kDescriptorBytes));
  if (code != 0) return code;
  r.arqh.write(0);
  r.arqt.write(0);
  r.arqbal.write(uint32_t(receiveRing.physicalAddress));
  r.arqbah.write(uint32_t(receiveRing.physicalAddress >> 32));
  // The length register also carries the enable bit, so it is written after head, tail and base
  // address are in place.
  const uint32_t receiveLength = (uint32_t(receiveEntries) & kQueueLenMask) | kQueueLenEnable;
  r.arqlen.writeValue(&receiveLength);
  // Equal head and tail mean an empty ring, so the tail stops one short and hands the firmware all
  // entries but one.
  r.arqt.write(uint32_t(receiveEntries - 1));

  code = sendRing.allocate(node, sendEntries * int32_t(kDescriptorBytes));
  if (code != 0) return code;
  r.atqh.write(0);
  r.atqt.write(0);
  r.atqbal.write(uint32_t(sendRing.physicalAddress));
  r.atqbah.write(uint32_t(sendRing.physicalAddress >> 32));
  const uint32_t sendLength = (uint32_t(sendEntries) & kQueueLenMask) | kQueueLenEnable;
  r.atqlen.writeValue(&sendLength);
  return 0;
}

int32_t CommandQueue::_evaluate(CommandDescriptor* descriptor, int32_t index, bool check) {
  std::memcpy(descriptor, sendEntry(index), sizeof *descriptor);
  // A sideband error is reported even when check is false. The result keeps the firmware's number:
  // a return value of 5 becomes QXERROR_FAILED + 5.
  if ((check || sideband) && descriptor->returnValue != 0) {
    return _reportError(QXERROR_FAILED + descriptor->returnValue,
                        sideband ? "Sideband queue command failed" : "admin queue command failed", kSource, __LINE__);
  }
  return 0;
}

int32_t CommandQueue::sendCommandPoll(CommandDescriptor* descriptor, bool check) {
  const int32_t following = (next + 1) % sendEntries;
  // One entry stays unused, so that a full ring differs from an empty one: with 8 entries and next
  // at 7, following is 0, and a head of 0 means full.
  if (uint32_t(following) == r.atqh.read()) return QXERROR_NO_MEMORY;
  descriptor->flags = uint16_t((descriptor->flags & ~kFlagInterrupt) | kFlagNoInterrupt);
  const int32_t index = next;
  // The entry must be complete before the tail moves. The copy also replaces the done flag of the
  // entry's former command, so the caller's flags must not contain kFlagDone, or entryDone would
  // be true at once.
  std::memcpy(sendEntry(index), descriptor, sizeof *descriptor);
  r.atqt.write(uint32_t(following));
  next = following;
  if (descriptor->opcode == kQueueShutdown) return 0;
  auto done = [this, index] { return entryDone(index); };
  _Delegate<bool()> condition(done);
  if (!_pollUntil(condition.closure(), kCommandPolls, kCommandPollInterval)) {
    return _reportError(QXERROR_TIMEOUT, "Command timeout", kSource, __LINE__);
  }
  return _evaluate(descriptor, index, check);
}

// Event mode waits for the completion interrupt, but no longer than the
// poll-mode sender would: a firmware that never answers, or a cause whose
// interrupt is not enabled, must not keep the caller (and the queue's
// mutex) forever. Each wait is at most one poll interval, so a completion
// without an interrupt is still seen.
int32_t CommandQueue::_waitEvent(int32_t index) {
  const int64_t deadline = _readMasterClock() + int64_t(kCommandPolls) * kCommandPollInterval;
  const bool inTask = Task::current() != nullptr;
  while (!entryDone(index)) {
    const int64_t now = _readMasterClock();
    if (now >= deadline) return _reportError(QXERROR_TIMEOUT, "Command timeout", kSource, __LINE__);
    // The last wait is cut to the time left, so the deadline is not overrun by a whole interval.
    const int64_t wait = deadline - now < kCommandPollInterval ? deadline - now : kCommandPollInterval;
    if (!inTask || completion.wait(int32_t(wait)) == QXERROR_WRONG_CONTEXT) _sleep(wait);
  }
  return 0;
}

int32_t CommandQueue::sendCommand(CommandDescriptor* descriptor, bool check) {
  // The lock is taken only inside a task; locked remembers whether there is something to release
  // at the end.
  const bool locked = Task::current() != nullptr && lock.request(0) == 0;
  int32_t result;
  if (eventMode == 0) {
    result = sendCommandPoll(descriptor, check);
  } else {
    const int32_t following = (next + 1) % sendEntries;
    if (uint32_t(following) == r.atqh.read()) {
      result = QXERROR_NO_MEMORY;
    } else {
      descriptor->flags = uint16_t((descriptor->flags & ~kFlagNoInterrupt) | kFlagInterrupt);
      const int32_t index = next;
      if (sideband) {
        // The answer buffer of a sideband request comes back through the
        // receive entry of the same index.
        CommandDescriptor answer = {};
        if (descriptor->flags & kFlagBuffer) {
          answer.flags = uint16_t(kFlagBuffer | (descriptor->flags & kFlagLargeBuffer));
          answer.length = descriptor->length;
          answer.addressHigh = descriptor->addressHigh;
          answer.addressLow = descriptor->addressLow;
        }
        // The answer entry and its tail go out before the request, because the answer may follow
        // the request immediately.
        std::memcpy(receiveEntry(index), &answer, sizeof answer);
        r.arqt.write(uint32_t(following));
      }
      std::memcpy(sendEntry(index), descriptor, sizeof *descriptor);
      r.atqt.write(uint32_t(following));
      next = following;
      result = _waitEvent(index);
      if (result == 0) result = _evaluate(descriptor, index, check);
    }
  }
  if (locked) lock.release();
  return result;
}

int32_t HostMemoryCache::create(PciNode* node) {
  const int32_t code = buffer.allocate(node, kHostMemoryCacheBytes);
  if (code != 0) return code;
  regs->PFHMC_SDDATAHIGH.write(uint32_t(buffer.physicalAddress >> 32));
  // The low address bits below the mask make room for the valid and type bits in the same
  // register.
  regs->PFHMC_SDDATALOW.write((uint32_t(buffer.physicalAddress) & kHmcLowMask) | kHmcValidDirect);
  // The command applies the two data registers, so it is written after them. The read that follows
  // pushes the posted writes out to the device.
  regs->PFHMC_SDCMD.write(kHmcWriteDescriptor);
  regs->GLGEN_STAT.read();
  return 0;
}

}  // namespace QXC::I100Gbe
