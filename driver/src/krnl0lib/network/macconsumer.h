// A MAC-level consumer: what an adapter delivers to, by its own address, by
// group address or promiscuously, and the packet supply of the pools above it.
#pragma once

#include "krnl0lib/network/netconsumer.h"

#include <cstdint>

namespace QXC {

class PacketPool;

class MacConsumer : public _NetConsumer<NetworkAdapter> {
 public:
  explicit MacConsumer(bool promiscuous = false);
  // Leaves the adapter while the consumer's address is still there to take
  // out of the system-wide table.
  ~MacConsumer() override;

  Type getType() override { return kMacConsumer; }
  MacConsumer* getMacConsumer() override { return this; }
  int getDispatcher(Type type, _NetRef* out) override;
  int addConsumer(NetConsumer* consumer) override;
  void removeConsumer(NetConsumer* consumer) override;
  // Whatever the adapter delivers is sent on the packet's way down marked as
  // this consumer's, so the adapter's loop-back skips it.
  void send(Packet* packet) override;
  void receive(Packet* packet) override;
  void linkChanged() override;
  virtual bool isAggregator() { return false; }
  virtual bool isRedirector() { return false; }
  // Fills pool with count packets of the adapter below.
  virtual int allocatePackets(PacketPool* pool, int count);

  // Takes the address the adapter derived for this consumer and has the
  // adapter's address filter reprogrammed.
  virtual void setMacAddress(const uint8_t* address);
  // Wakes the adapter's send task where the adapter allows it from outside.
  void triggerSend();

  uint8_t macAddress[6] = {};
  uint8_t promiscuous;
  NetShareMaster* etherShareMaster;
  volatile uint32_t framesSent = 0;
  volatile uint32_t framesReceived = 0;
  // Received frames the IPv4 layer above dropped for a checksum error.
  volatile uint32_t framesDropped = 0;

 protected:
  void _fanOut(Packet* packet);
};

}  // namespace QXC
