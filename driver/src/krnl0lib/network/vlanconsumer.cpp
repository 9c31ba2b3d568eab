// The VLAN consumer: its own EtherType dispatcher above, its tag written on
// the way down.
#include "kernel/packet.h"
#include "krnl0lib/network/vlan.h"

namespace QXC {

VlanConsumer::VlanConsumer(uint32_t vlanId, uint16_t priority, bool dropEligible)
    : etherShareMaster(NetShareMaster::create()),
      vlanId(vlanId & kVlanIdMask),
      dropEligible(dropEligible ? 1 : 0),
      priority(priority) {}

VlanConsumer::~VlanConsumer() {
  _detachFromLower();
  etherShareMaster->release();
}

// Stores the level once the attach succeeds, because getVlanLevel() finds it by asking the layers
// below through lower_. A failed attach leaves tagLevel as it was.
int VlanConsumer::attachTo(NetConsumer* parent) {
  int result = attach(parent);
  if (result == 0) tagLevel = getVlanLevel();
  return result;
}

int VlanConsumer::getDispatcher(Type type, _NetRef* out) {
  return _etherDispatcherFor(this, etherShareMaster, type, out);
}

int VlanConsumer::addConsumer(NetConsumer* consumer) {
  return _underStackLock(this, [&] { return NetConsumer::addConsumer(consumer); });
}

void VlanConsumer::removeConsumer(NetConsumer* consumer) {
  _underStackLock(this, [&] { NetConsumer::removeConsumer(consumer); });
}

// Fills this consumer's own tag slot, for which the packet must already have room: level 1 writes
// at offset 12, right behind the two MAC addresses, level 2 one tag further. A slot that is not
// all zero counts as written and is kept.
void VlanConsumer::send(Packet* packet) {
  const int32_t level = tagLevel > 0 ? tagLevel : getVlanLevel();
  uint8_t* tag = packet->data + 12 + kVlanTagSize * uint32_t(level - 1);
  if (tag[0] == 0 && tag[1] == 0 && tag[2] == 0 && tag[3] == 0) {
    // Outer tags are service tags; the innermost one is a customer tag.
    _writeBe16(tag, uint32_t(level) < packet->vlanLevel ? kEtherTypeQinQ : kEtherTypeVlan);
    // Priority 5, drop eligible and id 100 give 0xA000 | 0x1000 | 0x064 = 0xB064.
    _writeBe16(tag + 2, uint16_t((priority & 7) << 13 | (dropEligible ? 1 : 0) << 12 | vlanId));
  }
  _NetConsumer<VlanDispatcher>::send(packet);
}

void VlanConsumer::receive(Packet* packet) {
  const uint32_t level = packet->vlanLevel;
  for (NetConsumer* c : consumers) {
    // Set again for each consumer, because a VLAN dispatcher among them overwrites the level on
    // the way up and the next consumer would start from the wrong one.
    packet->vlanLevel = level;
    c->receive(packet);
  }
}

void VlanConsumer::linkChanged() {
  for (NetConsumer* c : consumers) c->linkChanged();
}

}  // namespace QXC
