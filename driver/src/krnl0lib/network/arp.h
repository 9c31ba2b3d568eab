// ARP over Ethernet for one IPv4 interface: next-hop resolution with a cache,
// frames held until their next hop answers, requests repeated once a second,
// answers for the interface's own and further addresses, reverse requests.
#pragma once

#include "kernel/packet.h"
#include "klock.h"
#include "klockfree.h"
#include "ktree.h"
#include "krnl0lib/network/ethertypedispatcher.h"

#include <cstdint>

namespace QXC {

class Ipv4;
class RealTimeTask;

constexpr int32_t kArpResolved = -1;
constexpr int32_t kArpGivenUp = 0;
// Requests still to send after the first; with the first pass at once an
// address is asked for six times within four seconds.
constexpr int32_t kArpRequests = 5;
constexpr int32_t kArpPoolPackets = 16;
constexpr int32_t kArpTaskPriority = 32;
constexpr int32_t kArpTaskStack = 0x10000;
constexpr int32_t kArpRetryPeriod = 10000000;  // 1 s in 100 ns
// A resolved entry is asked for again after this long, so that a neighbour
// that changed its address is found and a stale one goes.
constexpr int64_t kArpEntryLifetime = 600000000;  // 60 s in 100 ns
// The cache holds at most this many entries, so that answers to many
// (spoofed) sources cannot grow it, nor its requests, without bound.
constexpr int32_t kArpCacheEntries = 256;
constexpr uint16_t kArpOpRequest = 1, kArpOpReply = 2, kArpOpReverseRequest = 3;
constexpr uint32_t kArpPacketBytes = 28;

class Arp : public EtherTypeConsumer {
 public:
  struct Entry {
    uint8_t mac[6];
    int32_t state;
    // Master time of the last answer.
    int64_t resolvedAt;
    // A resolved entry being asked for again keeps its address meanwhile.
    uint8_t refreshing;
  };

  explicit Arp(Ipv4* ipv4);
  ~Arp() override;

  Type getType() override { return kArp; }
  void receive(Packet* packet) override { dispatch(packet); }
  virtual void dispatch(Packet* packet);

  int create();
  // True when the frame's destination MAC address is written. False without
  // unresolved: ARP holds the frame now; with it: set when resolution failed.
  bool resolve(Packet* packet, bool* unresolved);
  void sendArp(const uint8_t* sender, const uint8_t* target, const uint8_t* targetMac, bool request);
  void flushPending();
  // Adds an address answered besides the interface's; all zero clears them.
  void setFurtherAddress(const uint8_t* address);

  // The interface address or one of the further addresses.
  bool _isOwnAddress(uint32_t address);

  Ipv4* ipv4;
  _Map<uint32_t, uint8_t> furtherAddresses;
  _Map<uint32_t, Entry> cache;
  RealTimeTask* task;
  SpinLock cacheLock;
  PacketPool pool;
  _LockFreeQueueEx<Packet> pending;
  volatile int32_t dropped = 0;

 private:
  void _retryPass();
  // Sends what resolved, drops what failed, keeps the rest (as many frames as
  // the queue held at the start).
  void _workPending();
  void _sendResolved(Packet* packet);
  // Room for one more entry: false when the cache is full of entries still
  // being asked for; else the resolved entry answered longest ago may go.
  // The caller holds cacheLock.
  bool _roomLocked();
};

uint32_t _ipv4Key(const uint8_t* address);
void _ipv4Bytes(uint32_t key, uint8_t* out);

}  // namespace QXC
