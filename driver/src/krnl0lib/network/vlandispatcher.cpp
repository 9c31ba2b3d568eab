// The VLAN dispatcher: tagged frames to the consumer of their VLAN id.
#include "kernel/packet.h"
#include "krnl0lib/network/vlan.h"

namespace QXC {

int VlanDispatcher::addConsumer(NetConsumer* consumer) {
  auto* vlan = dynamic_cast<VlanConsumer*>(consumer);
  if (vlan == nullptr) return int(QXERROR_BAD_PARAMETER);
  return _underStackLock(this, [&]() -> int {
    // The id alone is the key: a second consumer with id 100 is refused even if its priority
    // differs.
    if (vlanMap.find(vlan->vlanId) != vlanMap.end()) return int(QXERROR_ALREADY_IN_USE);
    vlanMap.insert(vlan->vlanId, vlan);
    return NetConsumer::addConsumer(consumer);
  });
}

void VlanDispatcher::removeConsumer(NetConsumer* consumer) {
  _underStackLock(this, [&] {
    NetConsumer::removeConsumer(consumer);
    auto it = vlanMap.begin();
    while (it != vlanMap.end()) {
      // Entries are matched by pointer, not by id. The iterator moves on first, since the erased
      // entry can no longer be stepped from.
      auto at = it;
      it.increment();
      if (at->value == consumer) vlanMap.erase(at);
    }
  });
}

// Passes a tagged frame to at most one consumer. A frame that is too short, has another type at
// the tag's place or carries an id nobody registered is ignored without an error.
void VlanDispatcher::receive(Packet* packet) {
  const uint32_t level = packet->vlanLevel;
  const uint32_t at = _etherTypeOffset(level);
  // Tag protocol id and control word, and the EtherType behind them.
  if (packet->length < at + kVlanTagSize + 2) return;
  const uint16_t tpid = _readBe16(packet->data + at);
  if (tpid != kEtherTypeVlan && tpid != kEtherTypeQinQ) return;
  // Masks off the priority and drop-eligible bits: control word 0xB064 selects id 0x064, which is
  // 100.
  const uint32_t id = _readBe16(packet->data + at + 2) & kVlanIdMask;
  auto found = vlanMap.find(id);
  if (found == vlanMap.end()) return;
  packet->vlanLevel = uint32_t(vlanLevel);
  found->value->receive(packet);
}

}  // namespace QXC
