/*
 * Links an adapter to the consumers above it. Outgoing frames get a source address if they lack
 * one and a sender mark before they go down; incoming ones are counted and handed to each consumer
 * in turn. Consumers join and leave under the stack lock, which keeps the list still while frames
 * are fanned out.
 */
#include "krnl0lib/network/macconsumer.h"

#include "kernel/packet.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/networkadapter.h"

#include <cstring>

namespace QXC {

MacConsumer::MacConsumer(bool promiscuous)
    : promiscuous(promiscuous ? 1 : 0), etherShareMaster(NetShareMaster::create()) {}

MacConsumer::~MacConsumer() {
  _detachFromLower();
  // The share master is counted, so a release callback still running in it keeps it alive past
  // this call.
  etherShareMaster->release();
}

int MacConsumer::getDispatcher(Type type, _NetRef* out) {
  return _etherDispatcherFor(this, etherShareMaster, type, out);
}

int MacConsumer::addConsumer(NetConsumer* consumer) {
  return _underStackLock(this, [&] { return NetConsumer::addConsumer(consumer); });
}

void MacConsumer::removeConsumer(NetConsumer* consumer) {
  _underStackLock(this, [&] { NetConsumer::removeConsumer(consumer); });
}

void MacConsumer::send(Packet* packet) {
  static const uint8_t kUnset[6] = {};
  // Bytes 6 to 11 hold the source address; one already filled in is kept.
  if (std::memcmp(packet->data + 6, kUnset, 6) == 0) std::memcpy(packet->data + 6, macAddress, 6);
  packet->sender = this;
  _NetConsumer<NetworkAdapter>::send(packet);
  __atomic_add_fetch(&framesSent, 1, __ATOMIC_SEQ_CST);
}

void MacConsumer::receive(Packet* packet) {
  __atomic_add_fetch(&framesReceived, 1, __ATOMIC_SEQ_CST);
  _fanOut(packet);
}

void MacConsumer::_fanOut(Packet* packet) {
  // The adapter's fan-out holds the stack lock shared. Each consumer reads the
  // frame from the top: a VLAN layer of another one moved the level on.
  for (NetConsumer* c : consumers) {
    packet->vlanLevel = 0;
    c->receive(packet);
  }
}

void MacConsumer::linkChanged() {
  for (NetConsumer* c : consumers) c->linkChanged();
}

void MacConsumer::setMacAddress(const uint8_t* address) {
  std::memcpy(macAddress, address, 6);
  // Runs after the copy so that the filter can pick up the new address.
  if (NetworkAdapter* adapter = getAdapter()) adapter->_loadAddressFilter();
}

int MacConsumer::allocatePackets(PacketPool* pool, int count) {
  NetworkAdapter* adapter = getAdapter();
  return adapter != nullptr ? adapter->allocate(pool, count) : QXERROR_BAD_CALL;
}

void MacConsumer::triggerSend() {
  NetworkAdapter* adapter = getAdapter();
  if (adapter == nullptr || !adapter->txWakeupAllowed) return;
  const bool taken = adapter->txLock.request();
  adapter->triggerSend();
  // Released only if request took it here; otherwise the lock is left as it was found.
  if (taken) adapter->txLock.release();
}

}  // namespace QXC
