// The packet queue of every network handle: its pools, the receive queue fed
// by the stack, the packet operations of the API and the handler slots.
#include "krnl0lib/network/krnlnetworkqueue.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/netaccess.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/realtime/parcelsvc.h"

#include <cstring>

namespace QXC {

namespace {

// How often a wait for a send packet looks whether the adapter is gone.
constexpr int32_t kRemovalLookPeriod = 1000000;  // 100 ms in 100 ns
constexpr const char* kSource = "src/krnl0lib/packetsvc";
}  // namespace

// Writes eight bytes, the event code first and the handle at byte 4, or nothing when out is null.
// The cast holds because the slots are built with a KrnlNetworkQueue as their owner, which is a
// KrnlHandle; without an object the handle word is 0.
void* PacketEventContext::getContext(void* out) {
  if (out != nullptr) {
    const int32_t words[2] = {eventType, object != nullptr ? static_cast<KrnlHandle*>(object)->handle : 0};
    std::memcpy(out, words, sizeof words);
  }
  return out;
}

KrnlNetworkQueue::KrnlNetworkQueue(int32_t type, const _string<char>& name, uint32_t flags)
    : KrnlNetworkInterface(type, name, flags),
      recvSlot(QX_NETWORK_RECV, this),
      sendCompleteSlot(QX_NETWORK_SEND_COMPLETE, this),
      sendAvailableSlot(QX_NETWORK_SEND_AVAILABLE, this),
      linkChangeSlot(QX_NETWORK_LINK_CHANGE, this) {
  handlerLock.value = 0;
}

KrnlNetworkQueue::~KrnlNetworkQueue() = default;

// ---- attach and detach ------------------------------------------------------------

int32_t KrnlNetworkQueue::attachAccess() {
  // A failure returns at once and leaves the pools filled so far as they are. detachAccess looks
  // at each pool's total before freeing it, so it also fits an attach that stopped halfway.
  NetConsumer* consumer = getNetConsumer();
  if (consumer == nullptr) return _reportError(QXERROR_BAD_CALL, "Failed to allocate receive pool", kSource, __LINE__);
  int32_t result = recvPool.allocateFor(consumer, recvPoolLength);
  if (result != 0) return _reportError(result, "Failed to allocate receive pool", kSource, __LINE__);
  result = sendPool.allocateFor(consumer, sendPoolLength);
  if (result != 0) return _reportError(result, "Failed to allocate send pool", kSource, __LINE__);
  if (usesUserPool) {
    result = userRecvPool.allocateFor(consumer, recvPoolLength);
    if (result != 0) return _reportError(result, "Failed to allocate user mode receive pool", kSource, __LINE__);
  }
  // Room for the case that the caller holds everything at once: the send packets, the received
  // frames and their user-mode copies. With 256 packets in each pool this is 256 + 2 * 256 = 768
  // entries.
  result = lent.reserve(sendPoolLength + 2 * recvPoolLength);
  if (result != 0) return _reportError(result, "Failed to allocate send pool", kSource, __LINE__);
  // This one hook serves two listeners: a requestPacket that sleeps for a packet, and the
  // send-available slot of the application.
  sendPool.setAboveHalfHandler(_Delegate<void()>(this, &KrnlNetworkQueue::_onSendAvailable));
  recvPool.setName("RawEthernet_Rx");
  sendPool.setName("RawEthernet_Tx");
  userRecvPool.setName("RawEthernet_Rx_UserMode");
  return 0;
}

void KrnlNetworkQueue::detachAccess() {
  // The handlers go before the packets do. Draining the lent packets refills the send pool, which
  // could otherwise raise send events in the middle of the teardown.
  sendPool.allFreeHandler = _Delegate<void()>();
  sendPool.setAboveHalfHandler(_Delegate<void()>());
  // Frames still queued belong to the receive pool, and what the caller still
  // holds can never come back through it once the handle is gone: all of it
  // goes home first, so that freeing the pools does not wait for it.
  while (Packet* p = recvQueue.pop()) p->release(&recvPool);
  lent.drain([this](Packet* p) { _giveBack(p); });
  // Nothing is lent any more: the application sees no frame from here on.
  views.unmapAll();
  if (recvPool.total != 0) recvPool.freeAll();
  if (sendPool.total != 0) sendPool.freeAll();
  if (userRecvPool.total != 0) userRecvPool.freeAll();
}

void KrnlNetworkQueue::_abortWaits() {
  // Raised before the event is set, so that the woken caller finds it. A requester that finds the
  // pool empty later on skips its sleep because of this flag and returns QXERROR_ABORTED.
  __atomic_store_n(&terminated, uint8_t(1), __ATOMIC_SEQ_CST);
  __atomic_store_n(&requesterWaiting, uint8_t(0), __ATOMIC_SEQ_CST);
  requestEvent.set();
}

void KrnlNetworkQueue::_hookAccess(NetAccess* netAccess) {
  // Both closures change under one hold of the stack lock, so the stack does not see one of them
  // set and the other not.
  _underStackLock(netAccess, [&] {
    netAccess->recvClosure = _Delegate<void(Packet*)>(this, &KrnlNetworkQueue::receive);
    netAccess->linkClosure = _Delegate<void()>(this, &KrnlNetworkQueue::_onLinkChange);
    return 0;
  });
}

void KrnlNetworkQueue::_unhookAccess(_NetRef& access) {
  // An empty reference is left alone, so a second call does nothing. The closures are emptied
  // before the reference is dropped, so that the access no longer points at this queue if it lives
  // on.
  if (auto* netAccess = static_cast<NetAccess*>(access.get())) {
    _underStackLock(netAccess, [&] {
      netAccess->recvClosure = _Delegate<void(Packet*)>();
      netAccess->linkClosure = _Delegate<void()>();
      return 0;
    });
    access.reset();
  }
}

void KrnlNetworkQueue::_sendThrough(_NetRef& access, Packet* packet) {
  if (access) {
    access->send(packet);
  } else {
    // With no access to send through, the packet's reference is dropped so that it is not lost to
    // its pool.
    packet->dropRef();
  }
}

// ---- frames from the stack ----------------------------------------------------------

void KrnlNetworkQueue::receive(Packet* packet) {
  // The stack is not made to wait: a frame that arrives while a handler is being installed or
  // removed is passed over, and dropCount does not include it.
  if (!handlerLock.tryLockShared()) return;
  // With no receive handler and no recvPacket call so far nobody would empty the queue, so the
  // frame is ignored and the receive pool stays full.
  if (recvClosure.isDefault() && !recvApiUsed) {
    handlerLock.unlock();
    return;
  }
  // A frame is kept only in exchange with the receive pool, and whoever takes it from the queue
  // pays the pool back with release. When the exchange fails, the frame counts as dropped.
  if (!packet->swap(&recvPool)) {
    _dropPacket();
  } else {
    recvQueue.push(packet);
    // Called after the push, so a handler that fetches packets finds this frame. The shared lock
    // is still held, which keeps installHandler from changing the closure while it runs.
    if (!recvClosure.isDefault()) recvClosure();
  }
  handlerLock.unlock();
}

// Only records the loss, in the error report, a parcel and dropCount; the packet itself stays with
// the calling method, which has to release it where needed. The parcel is skipped when there is no
// adapter below or it has no parcel id.
void KrnlNetworkQueue::_dropPacket() {
  _reportError(QXERROR_NO_PACKETS, "Packet dropped", kSource, __LINE__);
  NetConsumer* consumer = getNetConsumer();
  NetworkAdapter* below = consumer != nullptr ? consumer->getAdapter() : nullptr;
  if (below != nullptr && below->parcelId != nullptr) ParcelSvc::postParcel(kParcelPacketDropped, *below->parcelId, 2, 1);
  __atomic_add_fetch(&dropCount, 1, __ATOMIC_SEQ_CST);
}

// ---- packets lent to the caller -----------------------------------------------------

uint64_t KrnlNetworkQueue::_lend(Packet* packet, int32_t flags) {
  const uint64_t address = _frameAddress(packet, flags);
  // On a return of 0 the packet still belongs to the calling method: requestPacket and recvPacket
  // then send it home themselves.
  if (address == 0) {
    _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Packet memory not mapped into the application", kSource, __LINE__);
    return 0;
  }
  // The address is the key under which releasePacket and sendPacket find the packet again, so the
  // caller must hand back pData unchanged.
  if (!lent.lend(address, packet)) {
    _reportError(QXERROR_NO_MEMORY, "No room to lend the packet", kSource, __LINE__);
    return 0;
  }
  return address;
}

// A caller with QXF_USER_EXEC gets the address in its own view of the frame, other callers the
// kernel address. A result of 0 means that the application has no view of this frame.
uint64_t KrnlNetworkQueue::_frameAddress(Packet* packet, int32_t flags) {
  return (flags & QXF_USER_EXEC) != 0 ? views.toApplication(packet->data) : reinterpret_cast<uint64_t>(packet->data);
}

int32_t KrnlNetworkQueue::mapPacketMemory() {
  NetConsumer* consumer = getNetConsumer();
  NetworkAdapter* below = consumer != nullptr ? consumer->getAdapter() : nullptr;
  // Having no adapter below counts as success, with nothing mapped.
  return below != nullptr ? views.mapFor(below) : 0;
}

// ---- packet operations ----------------------------------------------------------------

bool KrnlNetworkQueue::_adapterGone() {
  NetConsumer* consumer = getNetConsumer();
  NetworkAdapter* below = consumer != nullptr ? consumer->getAdapter() : nullptr;
  // A handle without a consumer or an adapter counts as not gone, so its packet calls do not fail
  // with QXERROR_DEVICE_GONE.
  return below != nullptr && below->registersGone();
}

int32_t KrnlNetworkQueue::requestPacket(QXNetworkPacket* record, int32_t flags) {
  // An abort call takes no packet and leaves record alone. It lowers the waiting mark and wakes
  // the sleeper, which reads the lowered mark as its order to give up.
  if ((flags & QXF_ABORT) != 0) {
    __atomic_store_n(&requesterWaiting, uint8_t(0), __ATOMIC_SEQ_CST);
    requestEvent.set();
    return 0;
  }
  if (_adapterGone()) return QXERROR_DEVICE_GONE;
  pollSend();
  Packet* packet = sendPool.request();
  while (packet == nullptr) {
    if ((flags & QXF_WAIT) == 0) return _reportError(QXERROR_NO_PACKETS, "No packets available", kSource, __LINE__);
    // _onSendAvailable sets the event only while this mark is up, so it has to be raised before
    // the last look at the pool and before the sleep.
    __atomic_store_n(&requesterWaiting, uint8_t(1), __ATOMIC_SEQ_CST);
    // A packet that came back between the request and the mark has already
    // passed the handler: look once more before sleeping.
    packet = sendPool.request();
    if (packet != nullptr) break;
    // A close that came first leaves nothing to wait for. A removal of the
    // adapter below signals nobody here (its packets in flight never come
    // back), so the wait looks at the adapter now and then.
    if (__atomic_load_n(&terminated, __ATOMIC_SEQ_CST) == 0) requestEvent.wait(kRemovalLookPeriod);
    // A timeout or a returned packet leaves the mark up; only an abort lowers it during the sleep.
    // After a timeout the pool is asked again, so a packet that came home without setting the
    // event is found after about 100 ms at the latest.
    if (__atomic_load_n(&requesterWaiting, __ATOMIC_SEQ_CST) == 0 || __atomic_load_n(&terminated, __ATOMIC_SEQ_CST)) {
      return _reportError(QXERROR_ABORTED, "Request packet waiting aborted", kSource, __LINE__);
    }
    if (_adapterGone()) return QXERROR_DEVICE_GONE;
    packet = sendPool.request();
  }
  __atomic_store_n(&requesterWaiting, uint8_t(0), __ATOMIC_SEQ_CST);
  const uint64_t address = _lend(packet, flags);
  if (address == 0) {
    packet->dropRef();
    return QXERROR_FEATURE_NOT_SUPPORTED;
  }
  record->length = 0;
  record->timestamp = 0;
  record->pData = address;
  return 0;
}

int32_t KrnlNetworkQueue::releasePacket(const QXNetworkPacket* record, int32_t flags) {
  // Taking the entry out makes a second release of the same address fail with
  // QXERROR_BAD_PARAMETER. Only pData of the record is used.
  Packet* packet = lent.takeBack(record->pData);
  if (packet == nullptr) {
    return _reportError(QXERROR_BAD_PARAMETER, "Packet not held by the application", kSource, __LINE__);
  }
  // A packet of the handle's own send or user-mode pool goes home; a
  // received frame pays the receive pool back. (A requested send packet
  // released into the receive pool would shrink the send pool for good.)
  _giveBack(packet);
  return 0;
}

void KrnlNetworkQueue::_giveBack(Packet* packet) {
  // Read once, so that both comparisons see the same pool. Packets of the send and user-mode pools
  // find their own way home by dropRef; anything else is treated as a received frame.
  PacketPool* home = __atomic_load_n(&packet->pool, __ATOMIC_ACQUIRE);
  if (home == &userRecvPool || home == &sendPool) {
    packet->dropRef();
  } else {
    packet->release(&recvPool);
  }
}

int32_t KrnlNetworkQueue::sendPacket(const QXNetworkPacket* record, int32_t flags) {
  // Only a look, so that a wrong length leaves the packet with the caller, who can correct the
  // record and send again or release it.
  if (lent.find(record->pData) == nullptr) {
    return _reportError(QXERROR_BAD_PARAMETER, "Packet not held by the application", kSource, __LINE__);
  }
  // Both ends are allowed: with a maxPacketSize of 1514, lengths 0 and 1514 pass while -1 and 1515
  // are refused.
  if (record->length < 0 || record->length > maxPacketSize) {
    return _reportError(kPacketSizeOutOfRange, "Packet size out of range", kSource, __LINE__);
  }
  // Taken off only now: a concurrent call of the caller for the same packet
  // finds it gone.
  Packet* packet = lent.takeBack(record->pData);
  if (packet == nullptr) {
    return _reportError(QXERROR_BAD_PARAMETER, "Packet not held by the application", kSource, __LINE__);
  }
  // From takeBack on the packet is no longer the caller's, even when the call fails here. It goes
  // back to its pool and must not be released again.
  if (_adapterGone()) {
    packet->dropRef();
    return QXERROR_DEVICE_GONE;
  }
  packet->transmitClass = uint32_t(flags) & QXF_TRANSMIT_CLASS;
  packet->length = uint32_t(record->length);
  transmit(packet);
  return 0;
}

int32_t KrnlNetworkQueue::recvPacket(QXNetworkPacket* record, int32_t flags) {
  // Set before the queue is looked at: from now on receive keeps frames even without a handler.
  // Frames that came before the first call, with no handler installed, were not queued.
  __atomic_store_n(&recvApiUsed, uint8_t(1), __ATOMIC_SEQ_CST);
  pollRecv();
  Packet* packet = recvQueue.pop();
  // Frames that came before the adapter's device went are still taken.
  if (packet == nullptr) return _adapterGone() ? QXERROR_DEVICE_GONE : QXERROR_NO_DATA;
  // The application gets a copy from the user-mode pool when the handle has one; otherwise the
  // received frame itself is lent.
  if ((flags & QXF_USER_EXEC) != 0 && usesUserPool) {
    Packet* copy = userRecvPool.request();
    // Without a free copy the frame is lost and not put back into the queue; the next call goes on
    // with the frame behind it.
    if (copy == nullptr) {
      _reportError(QXERROR_NO_PACKETS, "Packet dropped", kSource, __LINE__);
      _dropPacket();
      packet->release(&recvPool);
      return _reportError(QXERROR_NO_PACKETS, "Receive packet dropped", kSource, __LINE__);
    }
    std::memcpy(copy->data, packet->data, packet->length);
    copy->length = packet->length;
    copy->vlanLevel = packet->vlanLevel;
    if (packet->timestampValid) {
      copy->timestamp = packet->timestamp;
      copy->timestampValid = 1;
    }
    // The received frame pays the receive pool back right after the copy, so an application that
    // holds its packets for long does not drain the pool the stack feeds from.
    packet->release(&recvPool);
    packet = copy;
  }
  const uint64_t address = _lend(packet, flags);
  if (address == 0) {
    // The packet is either the copy or the received frame, and each has its own way home, as in
    // _giveBack.
    if (packet->poolOwned && packet->pool == &userRecvPool) {
      packet->dropRef();
    } else {
      packet->release(&recvPool);
    }
    return QXERROR_FEATURE_NOT_SUPPORTED;
  }
  record->pData = address;
  record->length = int32_t(packet->length);
  // A timestamp of 0 tells the caller that the frame carried no valid one.
  record->timestamp = packet->timestampValid ? packet->timestamp : 0;
  return 0;
}

// ---- commands ---------------------------------------------------------------------------

int32_t KrnlNetworkQueue::execCommand(int32_t command, void* parameter, int32_t) {
  switch (command) {
    case QX_NETWORK_CLEAR_RECV_QUEUE:
      // Bounded by the pool length, so that frames arriving during the call cannot keep it running
      // without end: with a pool of 256 it takes off at most 256 frames.
      for (int32_t i = 0; i < recvPoolLength; ++i) {
        Packet* p = recvQueue.pop();
        if (p == nullptr) break;
        p->release(&recvPool);
      }
      return 0;
    case QX_NETWORK_GET_MAX_PACKET_SIZE:
      if (parameter == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
      std::memcpy(parameter, &maxPacketSize, sizeof maxPacketSize);
      return 0;
    default:
      return _reportError(kNoValidAdapterCommand, "no valid adapter command", kSource, __LINE__);
  }
}

// ---- handlers ------------------------------------------------------------------------------

PacketEventContext* KrnlNetworkQueue::_slotFor(int32_t eventCode) {
  switch (eventCode) {
    case QX_NETWORK_RECV:
      return &recvSlot;
    case QX_NETWORK_LINK_CHANGE:
      return &linkChangeSlot;
    case QX_NETWORK_SEND_COMPLETE:
      return &sendCompleteSlot;
    case QX_NETWORK_SEND_AVAILABLE:
      return &sendAvailableSlot;
    default:
      // Null is how installHandler recognises an event code it has to refuse.
      return nullptr;
  }
}

int32_t KrnlNetworkQueue::setEventHandler(const _Delegate<void()>& handler) {
  // The exclusive lock waits for an _onLinkChange that is still running, so a removed handler is
  // no longer being called when this returns. An empty handler is accepted at any time, but a
  // present one has to be removed before another can be set.
  ExclusiveGuard guard(&handlerLock);
  if (!handler.isDefault() && !linkEventClosure.isDefault()) {
    _reportError(kEventHandlerPresentReport, "Already have event handler!", kSource, __LINE__);
    return kHandlerAlreadyPresent;
  }
  linkEventClosure = handler;
  return 0;
}

int32_t KrnlNetworkQueue::installHandler(int32_t eventCode, KrnlObject* signal, int32_t) {
  PacketEventContext* slot = _slotFor(eventCode);
  if (slot == nullptr) return kNoValidAdapterCommand;
  // The slot is filled before the closure that signals it is armed, so an event cannot arrive at a
  // slot that is not ready. If the slot refuses, the closures stay as they were.
  int32_t result = SignalSlot::install(slot, signal);
  if (result != 0) return result;
  switch (eventCode) {
    case QX_NETWORK_RECV: {
      ExclusiveGuard guard(&handlerLock);
      if (signal == nullptr) {
        recvClosure = _Delegate<void()>();
      } else if (!recvClosure.isDefault()) {
        _reportError(kRecvHandlerPresentReport, "Already have recieve handler!", kSource, __LINE__);
        return kHandlerAlreadyPresent;
      } else {
        recvClosure = _Delegate<void()>(this, &KrnlNetworkQueue::_onRecv);
      }
      return 0;
    }
    case QX_NETWORK_LINK_CHANGE:
      return setEventHandler(signal != nullptr ? _Delegate<void()>(this, &KrnlNetworkQueue::_onLinkEvent)
                                               : _Delegate<void()>());
    case QX_NETWORK_SEND_COMPLETE:
      // Completion is tied to the whole pool and not to single packets: the event comes when all
      // send packets are back.
      sendPool.setAllFreeHandler(signal != nullptr ? _Delegate<void()>(this, &KrnlNetworkQueue::_onSendComplete)
                                                   : _Delegate<void()>());
      return 0;
    // Only QX_NETWORK_SEND_AVAILABLE gets here. It needs no closure of its own, since attachAccess
    // has already hooked _onSendAvailable to the send pool.
    default:
      return 0;
  }
}

void KrnlNetworkQueue::_onRecv() { SignalSlot::signal(&recvSlot); }
void KrnlNetworkQueue::_onLinkEvent() { SignalSlot::signal(&linkChangeSlot); }
void KrnlNetworkQueue::_onSendComplete() { SignalSlot::signal(&sendCompleteSlot); }

void KrnlNetworkQueue::_onSendAvailable() {
  // The event is set only for a marked waiter; otherwise it could stay set and end the sleep of a
  // later request too early.
  if (__atomic_load_n(&requesterWaiting, __ATOMIC_SEQ_CST) != 0) requestEvent.set();
  SignalSlot::signal(&sendAvailableSlot);
}

void KrnlNetworkQueue::_onLinkChange() {
  // As in receive, the stack does not wait here: a link change that meets a handler installation
  // in progress is not signalled.
  if (!handlerLock.tryLockShared()) return;
  if (!linkEventClosure.isDefault()) linkEventClosure();
  handlerLock.unlock();
}

}  // namespace QXC
