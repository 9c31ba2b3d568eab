// Filing consumers by EtherType and handing received frames to them; the
// VLAN dispatcher created on first use; the EtherType written on the way down.
#include "krnl0lib/network/ethertypedispatcher.h"

#include "cpl/errorreport.h"
#include "kernel/packet.h"
#include "krnl0lib/network/ipv4.h"
#include "krnl0lib/network/ipv6.h"
#include "krnl0lib/network/vlan.h"

namespace QXC {
namespace {
constexpr const char* kSource = "src/krnl0lib/network/ethertypedispatcher";
}

// Reads the high byte first, whatever the byte order of the processor: bytes 0x08 0x00 give
// 0x0800.
uint16_t _readBe16(const uint8_t* at) { return uint16_t(at[0] << 8 | at[1]); }
void _writeBe16(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value >> 8);
  at[1] = uint8_t(value);
}

void EtherTypeConsumer::send(Packet* packet) {
  // The packet's level must be final here, since it decides the position: offset 12 without tags,
  // 16 behind one tag. The buffer must already have room for those bytes.
  _writeBe16(packet->data + _etherTypeOffset(packet->vlanLevel), etherType);
  _NetConsumer<EtherTypeDispatcher>::send(packet);
}

EtherTypeDispatcher::EtherTypeDispatcher()
    : vlanShareMaster(NetShareMaster::create()),
      ipv4ShareMaster(NetShareMaster::create()),
      ipv6ShareMaster(NetShareMaster::create()) {}

EtherTypeDispatcher::~EtherTypeDispatcher() {
  // The link to the level below is cut first, so that the layers released next do not go while
  // frames are still handed up to them.
  _detachFromLower();
  // The children leave this dispatcher's list as they go.
  ipv6ShareMaster->release();
  ipv4ShareMaster->release();
  vlanShareMaster->release();
}

int EtherTypeDispatcher::getDispatcher(Type type, _NetRef* out) {
  // Only the VLAN dispatcher is made here; requests for other types are left to the base class.
  if (type != kVlanConsumer) return NetConsumer::getDispatcher(type, out);
  int result = vlanShareMaster->getOrCreate(out, NetShareMaster::Creator([this](SharedNetConsumer** created) -> int {
                                              auto* dispatcher = new VlanDispatcher();
                                              int r = dispatcher->attach(this);
                                              if (r != 0) {
                                                // The object is handed over only through created, so
                                                // after a failed attach it still belongs to this
                                                // creator and must be deleted here.
                                                delete dispatcher;
                                                return _reportError(r, "Failed to attach VlanDispatcher", kSource,
                                                                    __LINE__);
                                              }
                                              // Each nesting adds one level: above an untagged
                                              // interface at level 0 this gives 1, and inside that
                                              // VLAN a further dispatcher gets 2.
                                              dispatcher->vlanLevel = getVlanLevel() + 1;
                                              *created = dispatcher;
                                              return 0;
                                            }));
  if (result != 0) return _reportError(result, "Failed to create ethernet dispatcher", kSource, __LINE__);
  return 0;
}

// Serves both filing and receiving, so a consumer and its frames meet in the same slot. Both VLAN
// types share one slot, which lets a single VLAN dispatcher take frames of either tag.
NetConsumer** EtherTypeDispatcher::_slotFor(uint16_t type) {
  switch (type) {
    case kEtherTypeIpv4: return &ipv4Slot;
    case kEtherTypeArp: return &arpSlot;
    case kEtherTypeVlan:
    case kEtherTypeQinQ: return &vlanSlot;
    case kEtherTypeIpv6: return &ipv6Slot;
    case kEtherTypeEtherCat: return &etherCatSlot;
    case kEtherTypePtp: return &ptpSlot;
    default: return nullptr;
  }
}

int EtherTypeDispatcher::addConsumer(NetConsumer* consumer) {
  return _underStackLock(this, [&]() -> int {
    // A consumer that is no EtherTypeConsumer, or whose type has no slot, is still passed to the
    // base class, but receive never hands it a frame.
    auto* typed = dynamic_cast<EtherTypeConsumer*>(consumer);
    // The VLAN dispatcher files under 0x8100 only; 0x88A8 frames reach it by the table.
    NetConsumer** slot = typed != nullptr && typed->etherType != kEtherTypeQinQ ? _slotFor(typed->etherType) : nullptr;
    // One consumer per EtherType: a second is turned away before anything has changed, so the
    // first keeps its slot.
    if (slot != nullptr && *slot != nullptr) return int(QXERROR_ALREADY_IN_USE);
    if (slot != nullptr) *slot = consumer;
    return NetConsumer::addConsumer(consumer);
  });
}

void EtherTypeDispatcher::removeConsumer(NetConsumer* consumer) {
  _underStackLock(this, [&] {
    NetConsumer::removeConsumer(consumer);
    // Compared by pointer and not by EtherType, so removing a consumer that was refused a slot
    // cannot clear the slot of the one that holds it.
    for (NetConsumer** slot : {&ipv4Slot, &ipv6Slot, &ptpSlot, &etherCatSlot, &arpSlot, &vlanSlot}) {
      if (*slot == consumer) *slot = nullptr;
    }
  });
}

// Reads the slots without taking the lock itself; they change only under the exclusive stack lock,
// so the caller has to hold that lock for the whole call.
void EtherTypeDispatcher::receive(Packet* packet) {
  const uint32_t at = _etherTypeOffset(packet->vlanLevel);
  // Both bytes of the EtherType must be present: at least 14 bytes without a tag, 18 behind one.
  // Shorter frames are dropped, as are those whose slot is missing or empty.
  if (packet->length < at + 2) return;
  NetConsumer** slot = _slotFor(_readBe16(packet->data + at));
  if (slot != nullptr && *slot != nullptr) (*slot)->receive(packet);
}

void EtherTypeDispatcher::linkChanged() {
  for (NetConsumer* c : consumers) c->linkChanged();
}

// The configuration and the checksum switch are used only inside the creator, so a call that finds
// the layer already there does not apply its own.
int EtherTypeDispatcher::createIpv4(_NetRef* out, const Ipv4Config& configuration, bool verifyChecksums) {
  int result = ipv4ShareMaster->getOrCreate(out, NetShareMaster::Creator([&](SharedNetConsumer** created) -> int {
                                              auto* ip = new Ipv4();
                                              // Set before the layer is attached: no frame sees it unset.
                                              ip->config = configuration;
                                              int r = ip->create(this, verifyChecksums);
                                              if (r != 0) {
                                                delete ip;
                                                return _reportError(r, "Error while creating IP access", kSource,
                                                                    __LINE__);
                                              }
                                              *created = ip;
                                              return 0;
                                            }));
  if (result != 0) return _reportError(result, "Failed to create IPv4", kSource, __LINE__);
  return 0;
}

int EtherTypeDispatcher::createIpv6(_NetRef* out, const Ipv6Config& configuration) {
  int result = ipv6ShareMaster->getOrCreate(out, NetShareMaster::Creator([&](SharedNetConsumer** created) -> int {
                                              auto* ip = new Ipv6();
                                              // Unlike IPv4, the configuration is handed to create
                                              // together with the dispatcher instead of being
                                              // stored beforehand.
                                              int r = ip->create(this, configuration);
                                              if (r != 0) {
                                                delete ip;
                                                return _reportError(r, "Error while creating IPv6 access", kSource,
                                                                    __LINE__);
                                              }
                                              *created = ip;
                                              return 0;
                                            }));
  if (result != 0) return _reportError(result, "Failed to create IPv6", kSource, __LINE__);
  return 0;
}

int _etherDispatcherFor(NetConsumer* self, NetShareMaster* share, NetConsumer::Type type, _NetRef* out) {
  if (type == NetConsumer::kEtherTypeDispatcher || type == NetConsumer::kNetAccess) {
    // The qualified name calls the base version directly; a virtual call would come back to the
    // override that uses this function and recurse without end.
    return self->NetConsumer::getDispatcher(type, out);
  }
  // This local reference holds the dispatcher while it is asked for its VLAN dispatcher below.
  _NetRef dispatcher;
  int result = share->getOrCreate(&dispatcher, NetShareMaster::Creator([self](SharedNetConsumer** created) -> int {
                                    auto* d = new EtherTypeDispatcher();
                                    int r = d->attach(self);
                                    if (r != 0) {
                                      delete d;
                                      return r;
                                    }
                                    *created = d;
                                    return 0;
                                  }));
  if (result != 0) return _reportError(result, "Failed to create ethernet dispatcher", kSource, __LINE__);
  // A first VLAN request therefore builds two objects: the EtherType dispatcher above self, then
  // the VLAN dispatcher attached to it. The caller receives only the second.
  if (type == NetConsumer::kVlanConsumer) return dispatcher->getDispatcher(type, out);
  *out = dispatcher;
  return 0;
}

}  // namespace QXC
