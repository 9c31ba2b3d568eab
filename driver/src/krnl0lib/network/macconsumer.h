// A MAC-level consumer: what an adapter delivers to, by its own address, by
// group address or promiscuously, and the packet supply of the pools above it.
#pragma once

#include "krnl0lib/network/netconsumer.h"

#include <cstdint>

namespace QXC {

class PacketPool;

class MacConsumer : public _NetConsumer<NetworkAdapter> {
 public:
  explicit MacConsumer(bool promiscuous = false) : promiscuous(promiscuous ? 1 : 0) {}
  // Leaves the adapter while the consumer's address is still there to take
  // out of the system-wide table.
  ~MacConsumer() override { _detachFromLower(); }

  Type getType() override { return kMacConsumer; }
  MacConsumer* getMacConsumer() override { return this; }
  // Whatever the adapter delivers is sent on the packet's way down marked as
  // this consumer's, so the adapter's loop-back skips it.
  void send(Packet* packet) override;

  // Takes the address the adapter derived for this consumer and has the
  // adapter's address filter reprogrammed.
  virtual void setMacAddress(const uint8_t* address);
  // Fills pool with count packets of the adapter below.
  int allocatePackets(PacketPool* pool, int count);

  uint8_t macAddress[6] = {};
  uint8_t promiscuous;
};

}  // namespace QXC
