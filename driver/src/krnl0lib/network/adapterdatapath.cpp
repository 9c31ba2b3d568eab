// The adapter's frame paths: the padded send with its four-class backlog,
// taking sent packets back, the receive pass with time stamps, the refill of
// the receive ring and the fan-out to the consumers.
#include "krnl0lib/network/networkadapter.h"

#include "cpl/errorreport.h"
#include "kassert.h"
#include "hw/clocks.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkclock.h"
#include "krnl0lib/realtime/parcelsvc.h"
#include "krnl0lib/realtime/realtimer.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/network/adapterdatapath";
}

// ---- send --------------------------------------------------------------------------

void NetworkAdapter::send(Packet* packet) {
  // The controller reads length bytes from the buffer: never past it, and
  // never more than the wire carries.
  const uint32_t buffer = uint32_t(packet->allocator != nullptr ? packet->allocator->getBufferSize() : getBufferSize());
  // The largest frame counts its check sequence but not the tags of VLANs.
  const uint64_t wire = uint64_t(getMaxFrameSize()) - kEthernetFcsBytes + uint64_t(kVlanTagSize) * packet->vlanLevel;
  if (packet->length > buffer || packet->length > wire) {
    __atomic_add_fetch(&txOversize, 1, __ATOMIC_SEQ_CST);
    _reportError(QXERROR_BAD_PARAMETER, "Frame longer than its buffer", kSource, __LINE__);
    packet->dropRef();
    return;
  }
  if (packet->length < uint32_t(kMinFrameLength)) {
    std::memset(packet->data + packet->length, 0, kMinFrameLength - packet->length);
    packet->length = kMinFrameLength;
  }
  _SpinGuard guard(txLock);
  if (registersGone()) {
    packet->dropRef();
    return;
  }
  _transmit(packet);
}

void NetworkAdapter::_appendBacklog(Packet* packet) {
  const uint32_t cls = packet->transmitClass < kPacketTxClasses ? packet->transmitClass : kPacketTxClasses - 1;
  Backlog& list = backlog[cls];
  if (list.count >= kMaxBacklogPerClass) {
    // A full backlog drops the frame back into its pool and counts it.
    __atomic_add_fetch(&backlogDrops, 1, __ATOMIC_SEQ_CST);
    packet->dropRef();
    return;
  }
  packet->backlogLink = nullptr;
  if (list.last != nullptr) {
    list.last->backlogLink = packet;
  } else {
    list.first = packet;
  }
  list.last = packet;
  ++list.count;
}

Packet* NetworkAdapter::_popBacklog(uint32_t cls) {
  Backlog& list = backlog[cls];
  Packet* p = list.first;
  if (p == nullptr) return nullptr;
  list.first = p->backlogLink;
  if (list.first == nullptr) list.last = nullptr;
  p->backlogLink = nullptr;
  --list.count;
  return p;
}

void NetworkAdapter::_transmit(Packet* p) {
  QX_ASSERT_HELD(txLock);
  uint32_t cls = 0;
  bool sentSomething = false;
  for (;;) {
    if (isTxRingFull()) {
      if (p != nullptr) _appendBacklog(p);
      return;
    }
    if (p != nullptr) {
      if (!sendPacket(p)) {
        // Refused although the ring said it had room: the frame waits at the
        // head of its class for the next pass rather than being lost.
        const uint32_t c = p->transmitClass < kPacketTxClasses ? p->transmitClass : kPacketTxClasses - 1;
        Backlog& list = backlog[c];
        p->backlogLink = list.first;
        list.first = p;
        if (list.last == nullptr) list.last = p;
        ++list.count;
        return;
      }
      ++inFlight;
      sentSomething = true;
      p = nullptr;
      continue;
    }
    p = _popBacklog(cls);
    if (p != nullptr) continue;
    if (inFlight == 0) {
      if (++cls >= kPacketTxClasses) return;
      continue;
    }
    if (sentSomething) return;
    if (!_reapSent()) return;
  }
}

bool NetworkAdapter::_reapSent() {
  uint32_t count = 0;
  uint32_t bytes = 0;
  Packet* p = nullptr;
  while (takeSentPacket(&p) && p != nullptr) {
    --inFlight;
    ++count;
    bytes += p->length;
    p->dropRef();
    p = nullptr;
  }
  txPackets += count;
  txBytes += bytes;
  if (count != 0 && *parcelId != 0) ParcelSvc::postParcel(kParcelPacketsSent, *parcelId, uint16_t(count), bytes);
  return inFlight == 0;
}

void NetworkAdapter::_sendPass() {
  if (stopping) return;
  _SpinGuard guard(txLock);
  _reapSent();
  _transmit(nullptr);
  forceTxInterrupt();
}

// ---- receive -----------------------------------------------------------------------

void NetworkAdapter::_postRxBuffers() {
  for (int n = 0; n < kMaxPostedRxBuffers && postedCount < kMaxPostedRxBuffers && !isRxRingFull(); ++n) {
    Packet* p = rxPool.request();
    if (p == nullptr) return;
    if (!postRxBuffer(p)) {
      p->dropRef();
      return;
    }
    ++postedCount;
  }
}

void NetworkAdapter::_convertTimestamp(Packet* p) {
  const bool stampRx = config.flags[NetAdapterConfig::kTimestampRx] != 0;
  const bool ptp = config.flags[NetAdapterConfig::kPtpTimestamps] != 0;
  if ((stampRx || ptp) && p->timestampValid && clock) {
    p->timestamp = uint64_t(clock->toUnits(int64_t(p->timestamp)));
  } else if (stampRx && !p->timestampValid) {
    p->timestamp = uint64_t(_taskMasterTime());
    p->timestampValid = 1;
  }
}

void NetworkAdapter::_deliverDeferred() {
  // Those that meet the lock held again go back to wait for its release.
  for (int32_t n = __atomic_load_n(&deferredCount, __ATOMIC_SEQ_CST); n > 0; --n) {
    Packet* p = deferredRx.pop();
    if (p == nullptr) break;
    __atomic_sub_fetch(&deferredCount, 1, __ATOMIC_SEQ_CST);
    receive(p);
  }
}

void _stackLockReleased(NetworkAdapter* adapter) {
  if (__atomic_load_n(&adapter->deferredCount, __ATOMIC_SEQ_CST) != 0) adapter->triggerReceive();
}

void NetworkAdapter::_receivePass() {
  if (stopping) return;
  _deliverDeferred();
  uint32_t count = 0;
  uint32_t bytes = 0;
  bool polledOnce = false;
  for (;;) {
    Packet* p = nullptr;
    const bool good = takeRxPacket(&p);
    if (p == nullptr) {
      if (polledOnce) break;
      polledOnce = true;
      forceRxInterrupt();
      continue;
    }
    --postedCount;
    if (!good) {
      __atomic_add_fetch(&rxErrors, 1, __ATOMIC_SEQ_CST);
      p->dropRef();
      continue;
    }
    _convertTimestamp(p);
    const uint32_t length = p->length;
    receive(p);
    _postRxBuffers();
    ++count;
    bytes += length;
  }
  rxPackets += count;
  rxBytes += bytes;
  ParcelSvc::postParcel(kParcelPacketsReceived, *parcelId, uint16_t(count), bytes);
  _postRxBuffers();
}

void NetworkAdapter::receive(Packet* packet) {
  if (!stackLock.tryLockShared()) {
    // A consumer comes or goes: the frame waits for it rather than being lost.
    if (!stopping && __atomic_add_fetch(&deferredCount, 1, __ATOMIC_SEQ_CST) <= kMaxDeferredRx) {
      deferredRx.push(packet);
      return;
    }
    __atomic_sub_fetch(&deferredCount, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&rxDroppedLocked, 1, __ATOMIC_SEQ_CST);
    packet->dropRef();
    return;
  }
  packet->vlanLevel = 0;
  const uint8_t* destination = packet->data;
  const bool group = (destination[0] & 1) != 0;
  for (NetConsumer* c : consumers) {
    if (c == packet->sender) continue;
    MacConsumer* mac = c->getMacConsumer();
    if (group || (mac != nullptr && (mac->promiscuous || std::memcmp(destination, mac->macAddress, 6) == 0))) {
      c->receive(packet);
    }
  }
  packet->dropRef();
  stackLock.unlock();
}

}  // namespace QXC
