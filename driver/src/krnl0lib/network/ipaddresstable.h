// The neighbour cache of an IPv6 interface: addresses and their MAC addresses,
// the count-down of unanswered solicitations, the ageing of resolved entries,
// and the resolution task that repeats solicitations once a second.
#pragma once

#include "kclosure.h"
#include "klock.h"
#include "ktree.h"
#include "krnl0lib/network/ipv6.h"

#include <cstdint>

namespace QXC {

class RealTimeTask;

constexpr int32_t kNeighbourResolved = -1;
constexpr int32_t kNeighbourGivenUp = 0;
// Solicitations still to send after the first; with the first pass at once a
// neighbour is asked for six times within four seconds.
constexpr int32_t kNeighbourSolicitations = 5;
constexpr int32_t kNdpTaskPriority = 32;
constexpr int32_t kNdpTaskStack = 0x10000;
constexpr int32_t kNdpRetryPeriod = 10000000;  // 1 s in 100 ns
// A resolved entry is asked for again after this long (RFC 4861's reachable
// time), so that a neighbour that changed its address is found and a stale
// one goes.
constexpr int64_t kNeighbourLifetime = 300000000;  // 30 s in 100 ns
// The neighbour cache holds at most this many entries, so that traffic to or
// from many addresses cannot grow it (nor its solicitations) without bound.
constexpr int32_t kNeighbourCacheEntries = 256;

class IpAddressTable {
 public:
  struct Entry {
    uint8_t mac[6];
    int32_t state;
    // Master time of the last answer.
    int64_t resolvedAt;
    // A resolved entry being asked for again keeps its address meanwhile.
    uint8_t refreshing;
  };

  // request sends one solicitation; afterPass runs at the start of every pass
  // of the task (the owner's held frames).
  IpAddressTable(const _Delegate<int(const uint8_t*)>& request, const _Delegate<void()>& afterPass);
  ~IpAddressTable();
  IpAddressTable(const IpAddressTable&) = delete;
  IpAddressTable& operator=(const IpAddressTable&) = delete;

  // The MAC address of a resolved (or refreshing) entry: 0, else QXERROR_BAD_INDEX.
  int lookup(const uint8_t* address, uint8_t* mac);
  // A neighbour told its own address in a solicitation: taken as an
  // advertisement is (only for an entry being asked for), and it confirms a
  // resolved entry of the same MAC address. True when an entry was resolved.
  bool update(const uint8_t* address, const uint8_t* mac);
  // An advertisement: taken only for an entry that is waiting for one
  // (pending or refreshing), so that no one takes over an address unasked.
  bool advertised(const uint8_t* address, const uint8_t* mac);

  // A new entry waiting for its first answer, whose first solicitation the
  // caller sends; the caller holds lock. False when the cache is full of
  // entries still being asked for.
  bool _startResolution(const Ipv6Key& key);
  // Erases the resolved entry answered longest ago; the caller holds lock.
  bool _evictOldestLocked();
  // Has the task pass at due (master time) unless a pass comes sooner; the
  // caller holds lock.
  void _armLocked(int64_t due);
  // Stops the task for good (teardown); idempotent.
  void _stopTask();

  _Map<Ipv6Key, Entry> map;
  SpinLock lock;
  RealTimeTask* task;
  // When the task's next pass is due; 0 while its timer is stopped.
  int64_t timerDue = 0;
  _Delegate<int(const uint8_t*)> request;
  _Delegate<void()> afterPass;

 private:
  // The task's body: counts entries down, refreshes aged ones, erases given-up ones.
  void _pass();
};

}  // namespace QXC
