// Link aggregation: rotation over the links on send, the redirectors' frames
// forwarded to the aggregator with their link index.
#include "krnl0lib/network/linkaggregation.h"

#include "cpl/errorreport.h"
#include "kernel/packet.h"
#include "krnl0lib/network/ethertypedispatcher.h"

#include <cstring>

namespace QXC {
namespace {
constexpr const char* kSource = "src/krnl0lib/network/linkaggregation";
}

LinkAggregator::~LinkAggregator() {
  // No redirector forwards into this aggregator once it is going.
  for (_NetRef& link : links) {
    auto* redirector = static_cast<LinkRedirector*>(link.get());
    if (redirector != nullptr) _underStackLock(redirector, [&] { redirector->target = nullptr; });
  }
  _detachFromLower();
  for (_NetRef& link : links) link.reset();
}

void LinkAggregator::send(Packet* packet) {
  const int32_t count = _linkCount();
  if (count == 0) {
    packet->dropRef();
    return;
  }
  int32_t link = packet->linkIndex;
  if (link < 0 || link >= count) {
    link = __atomic_fetch_add(&rotation, 1, __ATOMIC_SEQ_CST) % count;
    if (link < 0) link += count;
  }
  static_cast<LinkRedirector*>(links[link].get())->sendOnLink(packet);
  __atomic_add_fetch(&framesSent, 1, __ATOMIC_SEQ_CST);
}

int LinkAggregator::allocatePackets(PacketPool* pool, int count) {
  if (_linkCount() == 0) return MacConsumer::allocatePackets(pool, count);
  return static_cast<LinkRedirector*>(links[0].get())->allocatePackets(pool, count);
}

LinkRedirector::~LinkRedirector() {
  // The adapter takes the address it derived for this consumer out of the
  // system-wide table, not the aggregator's.
  if (redirected) std::memcpy(macAddress, ownAddress, 6);
  _detachFromLower();
}

void LinkRedirector::receive(Packet* packet) {
  __atomic_add_fetch(&framesReceived, 1, __ATOMIC_SEQ_CST);
  packet->linkIndex = linkIndex;
  if (target != nullptr) {
    target->receive(packet);
  } else {
    _fanOut(packet);
  }
}

int LinkRedirector::redirect(LinkAggregator* aggregator) {
  return _underStackLock(this, [&]() -> int {
    target = aggregator;
    if (aggregator == nullptr) return 0;
    if (!redirected) std::memcpy(ownAddress, macAddress, 6);
    redirected = 1;
    setMacAddress(aggregator->macAddress);
    int32_t index = -1;
    {
      const bool taken = aggregator->joinLock.request();
      const int32_t count = aggregator->linkCount;
      if (count < kMaxAggregatedLinks) {
        aggregator->links[count] = _NetRef(this);
        // Counted only once the slot is filled: senders read it from here on.
        __atomic_store_n(&aggregator->linkCount, count + 1, __ATOMIC_RELEASE);
        index = count;
      }
      if (taken) aggregator->joinLock.release();
    }
    linkIndex = index;
    if (index >= 0) return 0;
    return _reportError(QXERROR_ALREADY_IN_USE, "Too many links", kSource, __LINE__);
  });
}

}  // namespace QXC
