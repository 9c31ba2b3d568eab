// The EtherType level of a stack: the consumers filed by the EtherType they
// speak, the dispatcher above every MAC or VLAN consumer that hands each frame
// to the one consumer of its EtherType, and the IPv4 and IPv6 layers it creates.
#pragma once

#include "krnl0lib/network/netconsumer.h"

#include <cstdint>

namespace QXC {

class Ipv4;
class Ipv6;
class Packet;
struct Ipv4Config;
struct Ipv6Config;

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint16_t kEtherTypeEtherCat = 0x88A4;
constexpr uint16_t kEtherTypePtp = 0x88F7;
constexpr uint32_t kEthernetHeaderBytes = 14;
constexpr uint32_t kVlanTagSize = 4;
constexpr uint32_t kEthernetFcsBytes = 4;

// The frame offset of the EtherType behind level tags.
inline uint32_t _etherTypeOffset(uint32_t vlanLevel) { return 12 + kVlanTagSize * vlanLevel; }
uint16_t _readBe16(const uint8_t* at);
void _writeBe16(uint8_t* at, uint16_t value);

class EtherTypeDispatcher;

// A consumer of one EtherType. Its send writes the EtherType behind the
// packet's tags and passes the frame down.
class EtherTypeConsumer : public _NetConsumer<EtherTypeDispatcher> {
 public:
  explicit EtherTypeConsumer(uint16_t etherType) : etherType(etherType) {}
  void send(Packet* packet) override;

  uint16_t etherType;
};

class EtherTypeDispatcher : public _NetConsumer<SharedNetConsumer> {
 public:
  EtherTypeDispatcher();
  ~EtherTypeDispatcher() override;

  Type getType() override { return kEtherTypeDispatcher; }
  int getDispatcher(Type type, _NetRef* out) override;
  int addConsumer(NetConsumer* consumer) override;
  void removeConsumer(NetConsumer* consumer) override;
  void receive(Packet* packet) override;
  void linkChanged() override;

  // The interface's IPv4 layer, created with configuration on first use.
  int createIpv4(_NetRef* out, const Ipv4Config& configuration, bool verifyChecksums);
  // The interface's IPv6 layer with its NDP, created on first use.
  int createIpv6(_NetRef* out, const Ipv6Config& configuration);

  NetShareMaster* vlanShareMaster;
  NetShareMaster* ipv4ShareMaster;
  NetShareMaster* ipv6ShareMaster;
  NetConsumer* ipv4Slot = nullptr;
  NetConsumer* ipv6Slot = nullptr;
  NetConsumer* ptpSlot = nullptr;
  NetConsumer* etherCatSlot = nullptr;
  NetConsumer* arpSlot = nullptr;
  NetConsumer* vlanSlot = nullptr;

 private:
  // The slot that takes consumers (and frames) of etherType; null for others.
  NetConsumer** _slotFor(uint16_t etherType);
};

// getDispatcher of the MAC and VLAN consumers: the consumer itself for an
// EtherType dispatcher or a network access, otherwise its EtherType
// dispatcher (created through share on first use), and for a VLAN consumer
// that dispatcher's VLAN dispatcher.
int _etherDispatcherFor(NetConsumer* self, NetShareMaster* share, NetConsumer::Type type, _NetRef* out);

// Frames that arrived while the stack lock was held exclusively go on to
// their consumers once it is free.
void _stackLockReleased(NetworkAdapter* adapter);

// Runs body under the stack lock of consumer, held exclusively (none: unlocked).
template <typename Body>
auto _underStackLock(NetConsumer* consumer, Body body) {
  _SharedLock* lock = consumer->getLock();
  if (lock == nullptr) return body();
  struct AfterRelease {
    NetworkAdapter* adapter;
    ~AfterRelease() {
      if (adapter != nullptr) _stackLockReleased(adapter);
    }
  } after{consumer->getAdapter()};
  ExclusiveGuard guard(lock);
  return body();
}

// Replaces an IP layer's ICMP responder (a Responder when the configuration
// enables one) and its switch together under the stack lock that the
// receive path holds; the old responder goes after the lock.
template <typename Responder, typename Layer, typename Configuration>
int _replaceIcmpResponder(Layer* layer, const Configuration& configuration) {
  const uint8_t enable = configuration.enable != 0 ? 1 : 0;
  _NetRef keep;
  if (enable) {
    auto* responder = new Responder(layer, configuration);
    keep = _NetRef(responder);
    int result = responder->create();
    if (result != 0) return result;
  }
  _NetRef old;
  _underStackLock(layer, [&] {
    old = layer->icmp;
    layer->icmp = keep;
    layer->icmpEnabled = enable;
  });
  return 0;
}

}  // namespace QXC
