// The E810 firmware command channels: the admin queue and the sideband
// queue (one send and one receive ring of 32-byte descriptors each, a poll
// mode for start-up and an event mode woken by the interrupt handler), and
// the host memory cache's backing segment.
#pragma once

#include "kernel/pcinode.h"
#include "kernel/tasksync.h"
#include "krnl0lib/intel/ice/iceaccess.h"
#include "krnl0lib/intel/ice/iceregs.h"

#include <cstdint>

namespace QXC::I100Gbe {

class Mac;

// One command as it stands in a ring entry (little endian).
struct CommandDescriptor {
  uint16_t flags;
  uint16_t opcode;
  uint16_t length;
  uint16_t returnValue;
  uint32_t cookieHigh;
  uint32_t cookieLow;
  uint8_t params[8];
  uint32_t addressHigh;
  uint32_t addressLow;

  void setBuffer(uint64_t physical, uint16_t bytes) {
    addressHigh = uint32_t(physical >> 32);
    addressLow = uint32_t(physical);
    length = bytes;
  }
};
static_assert(sizeof(CommandDescriptor) == 32);

// What the two command queues share; each names its own registers and message.
class CommandQueue : public Access {
 public:
  // The queue's registers in the map.
  struct Registers {
    _Register<AccessMap::Mac_DEFAULT>& atqbal;
    _Register<AccessMap::Mac_DEFAULT>& atqbah;
    DumpObj& atqlen;
    _Register<AccessMap::Mac_DEFAULT>& atqh;
    _Register<AccessMap::Mac_DEFAULT>& atqt;
    _Register<AccessMap::Mac_DEFAULT>& arqbal;
    _Register<AccessMap::Mac_DEFAULT>& arqbah;
    DumpObj& arqlen;
    _Register<AccessMap::Mac_DEFAULT>& arqh;
    _Register<AccessMap::Mac_DEFAULT>& arqt;
  };

  CommandQueue(Mac* owner, const Access& map, bool sideband);
  ~CommandQueue() override;

  // Allocates both rings and programs the queue registers; 0 or the
  // allocation's code.
  int32_t create(PciNode* node);
  // One command in the current mode; the completed descriptor is copied back.
  int32_t sendCommand(CommandDescriptor* descriptor, bool check);
  // The poll-mode sender (used while eventMode is 0).
  int32_t sendCommandPoll(CommandDescriptor* descriptor, bool check);
  void switchToEventMode() { eventMode = 1; }
  // The interrupt handler's part: wakes the waiting sender.
  void signalCompletion() { completion.set(); }
  uint8_t* sendEntry(int32_t index) { return static_cast<uint8_t*>(sendRing.address) + index * kDescriptorBytes; }
  uint8_t* receiveEntry(int32_t index) {
    return static_cast<uint8_t*>(receiveRing.address) + index * kDescriptorBytes;
  }
  bool entryDone(int32_t index) {
    return (__atomic_load_n(reinterpret_cast<uint16_t*>(sendEntry(index)), __ATOMIC_ACQUIRE) & kFlagDone) != 0;
  }

  _DmaBuffer<4096> receiveRing;
  _DmaBuffer<4096> sendRing;
  int32_t sendEntries = kCommandEntries;
  int32_t receiveEntries = kCommandEntries;
  int32_t next = 0;
  TaskEvent completion{false};
  TaskMutex lock;
  int32_t receiveNext = 0;
  uint8_t eventMode = 0;
  Mac* mac;
  Registers r;
  const bool sideband;

 private:
  int32_t _evaluate(CommandDescriptor* descriptor, int32_t index, bool check);
  int32_t _waitEvent(int32_t index);
};

class AdminQueue final : public CommandQueue {
 public:
  AdminQueue(Mac* owner, const Access& map) : CommandQueue(owner, map, false) {}
};

class SidebandQueue final : public CommandQueue {
 public:
  SidebandQueue(Mac* owner, const Access& map) : CommandQueue(owner, map, true) {}
};

// The 2 MB backing segment of the controller's host memory cache.
class HostMemoryCache final : public Access {
 public:
  HostMemoryCache(Mac* owner, const Access& map) : Access(map), mac(owner) {}
  // Allocates the segment and programs segment descriptor 0.
  int32_t create(PciNode* node);

  _DmaBuffer<4096> buffer;
  Mac* mac;
};

}  // namespace QXC::I100Gbe
