// Several adapters as one logical link: the aggregator on the first adapter
// sends over its links in turn and receives from all of them; a redirector on
// each further adapter is one link and forwards that adapter's frames.
#pragma once

#include "klock.h"
#include "krnl0lib/network/macconsumer.h"

#include <cstdint>

namespace QXC {

constexpr int32_t kMaxAggregatedLinks = 4;

class LinkRedirector;

class LinkAggregator : public MacConsumer {
 public:
  LinkAggregator() = default;
  ~LinkAggregator() override;

  bool isAggregator() override { return true; }
  void send(Packet* packet) override;
  int allocatePackets(PacketPool* pool, int count) override;

  // The links counted so far, read without a lock (send is the hot path).
  int32_t _linkCount() const { return __atomic_load_n(&linkCount, __ATOMIC_ACQUIRE); }

  // The links in the order they joined. A slot is filled once, before
  // linkCount counts it, and stays until the aggregator goes: a sender that
  // read the count never sees a slot change or move under it.
  _NetRef links[kMaxAggregatedLinks];
  volatile int32_t linkCount = 0;
  volatile int32_t rotation = 0;
  // Orders joining links: the redirectors of different adapters join under
  // different stack locks.
  SpinLock joinLock;
};

class LinkRedirector : public MacConsumer {
 public:
  LinkRedirector() = default;
  ~LinkRedirector() override;

  bool isRedirector() override { return true; }
  void receive(Packet* packet) override;
  // Becomes a link of aggregator (null: forwards to its own consumers again).
  int redirect(LinkAggregator* aggregator);
  // The frame leaves on this link's own adapter, as the aggregator's.
  void sendOnLink(Packet* packet) { MacConsumer::send(packet); }

  LinkAggregator* target = nullptr;
  int32_t linkIndex = -1;
  uint8_t ownAddress[6] = {};
  uint8_t redirected = 0;
};

}  // namespace QXC
