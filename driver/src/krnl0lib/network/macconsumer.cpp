#include "krnl0lib/network/macconsumer.h"

#include "kernel/packet.h"
#include "krnl0lib/network/networkadapter.h"

#include <cstring>

namespace QXC {

void MacConsumer::send(Packet* packet) {
  packet->sender = this;
  std::memcpy(packet->data + 6, macAddress, 6);
  _NetConsumer<NetworkAdapter>::send(packet);
}

void MacConsumer::setMacAddress(const uint8_t* address) {
  std::memcpy(macAddress, address, 6);
  if (NetworkAdapter* adapter = getAdapter()) adapter->_loadAddressFilter();
}

int MacConsumer::allocatePackets(PacketPool* pool, int count) {
  NetworkAdapter* adapter = getAdapter();
  return adapter != nullptr ? adapter->allocate(pool, count) : QXERROR_BAD_CALL;
}

}  // namespace QXC
