// VLANs: the dispatcher under EtherType 0x8100 (and 0x88A8) that maps VLAN ids
// to their consumers, and the VLAN consumer that behaves like a MAC-level
// consumer of its VLAN, with its own EtherType dispatcher so that VLANs stack.
#pragma once

#include "ktree.h"
#include "krnl0lib/network/ethertypedispatcher.h"

#include <cstdint>

namespace QXC {

constexpr uint32_t kVlanIdMask = 0xFFF;

class VlanConsumer;

class VlanDispatcher : public EtherTypeConsumer {
 public:
  VlanDispatcher() : EtherTypeConsumer(kEtherTypeVlan) {}
  ~VlanDispatcher() override { _detachFromLower(); }

  Type getType() override { return kVlanDispatcher; }
  int addConsumer(NetConsumer* consumer) override;
  void removeConsumer(NetConsumer* consumer) override;
  void receive(Packet* packet) override;
  // The VLAN consumers above wrote their tags; the EtherType is already there.
  void send(Packet* packet) override { _NetConsumer<EtherTypeDispatcher>::send(packet); }

  _Map<uint32_t, VlanConsumer*> vlanMap;
  int32_t vlanLevel = 0;
};

class VlanConsumer : public _NetConsumer<VlanDispatcher> {
 public:
  VlanConsumer(uint32_t vlanId, uint16_t priority, bool dropEligible);
  ~VlanConsumer() override;

  Type getType() override { return kVlanConsumer; }
  int getVlanLevel() override { return (lower_ ? lower_->getVlanLevel() : 0) + 1; }
  int getDispatcher(Type type, _NetRef* out) override;
  int addConsumer(NetConsumer* consumer) override;
  void removeConsumer(NetConsumer* consumer) override;
  void send(Packet* packet) override;
  void receive(Packet* packet) override;
  void linkChanged() override;

  // Attaches to the VLAN dispatcher of parent's stack and takes its level.
  int attachTo(NetConsumer* parent);

  NetShareMaster* etherShareMaster;
  uint32_t vlanId;
  uint8_t dropEligible;
  uint16_t priority;
  int32_t tagLevel = 0;
};

}  // namespace QXC
