// The first-generation adapter handle: old open flags, frames handed out
// from their start or from the IPv4 payload, a receive handler that gets each
// frame's addresses, and the state record in its five sizes.
#include "krnl0lib/network/krnlnetworkadapterold.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/macconsumer.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/packetsvc";
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr int32_t kEthernetHeader = 14;
// Largest type/length value that is an IEEE 802.3 length.
constexpr uint32_t kMaxIeeeLength = 1500;
// Old open flags.
constexpr uint32_t kOldPromiscuous = 0x800000;
constexpr uint32_t kOldCheckIpChecksum = 0x400000;
constexpr uint32_t kOldRxWakeup = 0x20;
constexpr uint32_t kOldTxWakeup = 0x40;
constexpr uint32_t kOldNoLinkWait = 0x1;
constexpr uint32_t kOldFlowControl = 0x2;
constexpr uint32_t kOldRequireLink = 0x2000;
constexpr uint32_t kOldJumboFrames = 0x8000;
constexpr uint32_t kOldInterruptModeration = 0x80000;
constexpr uint32_t kOldModerationInterval = 46080;
// This bit and the next belong to config.connection, not to the old open flags; the constructor
// translates one set into the other.
constexpr uint32_t kConnectionFlowControl = 0x20000;
constexpr uint32_t kConnectionNoLinkWait = 4;
// A signal object that is a direct ring-0 callback.
constexpr uint32_t kDirectCallback = 0x4 | 0x8;
}  // namespace

void* PacketRecvContext::getContext(void* out) {
  if (out != nullptr) {
    // The record is built locally and copied bytewise, so out needs no particular alignment. A
    // context without an object reports handle 0, and a null out skips the copy and is returned as
    // it came.
    const PacketRecvRecord record{eventType, object != nullptr ? static_cast<KrnlHandle*>(object)->handle : 0,
                                  userFrame, kernelFrame, length};
    std::memcpy(out, &record, sizeof record);
  }
  return out;
}

void* PacketLinkChangeContext::getContext(void* out) {
  if (out != nullptr) {
    const PacketLinkRecord record{eventType, object != nullptr ? static_cast<KrnlHandle*>(object)->handle : 0,
                                  linkState};
    std::memcpy(out, &record, sizeof record);
  }
  return out;
}

// The base gets a null configuration because the old interface has none: everything config holds
// is derived below from the flag bits. Both contexts are bound to this handle, which is how their
// records find the handle number.
KrnlNetworkAdapterOld::KrnlNetworkAdapterOld(int32_t type, const _string<char>& name, uint32_t flags,
                                             const _string<char>& deviceName, KrnlObject* connection,
                                             int32_t recvLength, int32_t sendLength)
    : KrnlNetworkAdapter(type, name, flags, deviceName, connection, nullptr), recvContext(this), linkContext(this) {
  // Only the low 24 bits are read as old flags; the highest one tested here, kOldPromiscuous, is
  // bit 23 and just fits.
  const uint32_t f = flags & 0xFFFFFF;
  recvPoolLength = recvLength;
  sendPoolLength = sendLength;
  // Has to come before the assignments below, since it wipes the whole record; fields not set
  // afterwards stay zero.
  std::memset(&config, 0, sizeof config);
  config.flags[NetAdapterConfig::kPromiscuous] = (f & kOldPromiscuous) != 0;
  config.flags[NetAdapterConfig::kVerifyIpv4Checksum] = (f & kOldCheckIpChecksum) != 0;
  config.flags[NetAdapterConfig::kRxWakeup] = (f & kOldRxWakeup) != 0;
  config.flags[NetAdapterConfig::kTxWakeup] = (f & kOldTxWakeup) != 0;
  // The old bit is inverted: flags of 0 wait for the link, and setting 0x1 turns the wait off.
  config.flags[NetAdapterConfig::kWaitForLink] = (f & kOldNoLinkWait) == 0;
  config.flags[NetAdapterConfig::kRequireLink] = (f & kOldRequireLink) != 0;
  config.flags[NetAdapterConfig::kJumboFrames] = (f & kOldJumboFrames) != 0;
  // Old flags of 0x3 (flow control and no link wait) become 0x20000 | 4 = 0x20004.
  config.connection = ((f & kOldFlowControl) != 0 ? kConnectionFlowControl : 0) |
                      ((f & kOldNoLinkWait) != 0 ? kConnectionNoLinkWait : 0);
  const uint32_t interval = (f & kOldInterruptModeration) != 0 ? kOldModerationInterval : 0;
  config.rxInterruptInterval = interval;
  config.txInterruptInterval = interval;
  promiscuous = config.flags[NetAdapterConfig::kPromiscuous];
  checksumMark = config.flags[NetAdapterConfig::kVerifyIpv4Checksum];
  rawMode = (f & uint32_t(kOldRawMode)) != 0;
}

KrnlNetworkAdapterOld::~KrnlNetworkAdapterOld() {
  // The handle's stack access goes first, so that no frame reaches the
  // closure or the contexts while they go.
  detachAccess();
  oldRecvClosure = _Delegate<void(uint64_t, uint64_t, uint32_t)>();
}

// Distance from the frame start to the pointer the application sees: 0 in raw mode, 14 otherwise.
// Raw mode on the handle wins over the flags of a call. On other handles, a frame must be sent or
// released with the same raw flag it was obtained with, or the computed start is 14 bytes off and
// the lookup in lent fails.
int32_t KrnlNetworkAdapterOld::_offset(int32_t flags) const {
  return rawMode != 0 || (flags & kOldRawMode) != 0 ? 0 : kEthernetHeader;
}

// Undoes the offset added when the frame was handed out: with offset 14, 0x100E gives back 0x1000.
// A null or too small pointer gives 0 rather than wrapping round to a huge address.
uint64_t KrnlNetworkAdapterOld::_frameStart(void* pointer, int32_t flags) const {
  const uint64_t address = reinterpret_cast<uint64_t>(pointer);
  const uint64_t offset = uint64_t(_offset(flags));
  return address > offset ? address - offset : 0;
}

// The EtherType sits behind the two MAC addresses and 4 bytes for each VLAN tag: at 12 untagged,
// at 16 with one tag, which then needs 18 bytes of frame. A shorter frame counts as not IPv4, so
// the read stays within its length.
bool KrnlNetworkAdapterOld::_isIpv4(const Packet* packet) {
  const uint32_t at = 12 + 4 * packet->vlanLevel;
  if (packet->length < at + 2) return false;
  return (uint16_t(packet->data[at]) << 8 | packet->data[at + 1]) == kEtherTypeIpv4;
}

// ---- frames from the stack ----------------------------------------------------------

void KrnlNetworkAdapterOld::receive(Packet* packet) {
  // Never waits: while installHandler holds the lock exclusively, the frame is simply not taken.
  // Each return after this point has to unlock.
  if (!handlerLock.tryLockShared()) return;
  // With no handler and no recvPacket call so far, nobody would empty recvQueue, so the frame is
  // not kept.
  if (oldRecvClosure.isDefault() && !recvApiUsed) {
    handlerLock.unlock();
    return;
  }
  if (!packet->swap(&recvPool)) {
    _dropPacket();
    handlerLock.unlock();
    return;
  }
  // Queued unfiltered, because whether only IPv4 is wanted depends on the flags of the later
  // recvPacket call, which does the check itself.
  if (oldRecvClosure.isDefault()) {
    recvQueue.push(packet);
    handlerLock.unlock();
    return;
  }
  // With a handler, the flags given at its installation decide between whole frames and IPv4
  // payloads.
  const bool whole = rawMode != 0 || (handlerFlags & kOldRawMode) != 0;
  if (!whole && !_isIpv4(packet)) {
    packet->release(&recvPool);
    handlerLock.unlock();
    return;
  }
  const uint64_t offset = whole ? 0 : kEthernetHeader;
  const uint64_t mapped = views.toApplication(packet->data);
  // A frame without an application address must stay 0; adding the offset would turn it into a
  // false address of 14.
  const uint64_t user = mapped != 0 ? mapped + offset : 0;
  const uint64_t kernel = reinterpret_cast<uint64_t>(packet->data) + offset;
  if (consume != 0) {
    // A direct callback owns the frame it is given and hands it back with
    // the release call: lent under its kernel address, never queued.
    if (!lent.lend(reinterpret_cast<uint64_t>(packet->data), packet)) {
      packet->release(&recvPool);
      handlerLock.unlock();
      return;
    }
  } else {
    // Queued before the closure runs, so that an application woken by the signal already finds the
    // frame with recvPacket.
    recvQueue.push(packet);
  }
  // Called with the lock still held shared, which keeps the closure from being replaced during the
  // call. The length counts from the frame start, Ethernet header included, even when the
  // addresses point behind it.
  oldRecvClosure(user, kernel, packet->length);
  handlerLock.unlock();
}

// ---- handlers ---------------------------------------------------------------------------------

int32_t KrnlNetworkAdapterOld::installHandler(int32_t eventCode, KrnlObject* signal, int32_t flags) {
  switch (eventCode) {
    case QX_NETWORK_RECV: {
      int32_t result = SignalSlot::install(&recvContext, signal);
      if (result != 0) return result;
      handlerFlags = flags;
      // Keeps receive out while the closure and consume change, so it sees the two as a matching
      // pair.
      ExclusiveGuard guard(&handlerLock);
      if (signal == nullptr) {
        oldRecvClosure = _Delegate<void(uint64_t, uint64_t, uint32_t)>();
        consume = 0;
        return 0;
      }
      if (!oldRecvClosure.isDefault()) {
        _reportError(kRecvHandlerPresentReport, "Already have recieve handler!", kSource, __LINE__);
        return kHandlerAlreadyPresent;
      }
      oldRecvClosure = _Delegate<void(uint64_t, uint64_t, uint32_t)>(this, &KrnlNetworkAdapterOld::_onRecv);
      // Both bits are needed: a signal with only 0x4 set is treated as an ordinary one and its
      // frames go to recvQueue.
      consume = (signal->flags & kDirectCallback) == kDirectCallback;
      return 0;
    }
    case QX_NETWORK_LINK_CHANGE: {
      int32_t result = SignalSlot::install(&linkContext, signal);
      if (result != 0) return result;
      // A null signal passes an empty delegate, which takes the link handler away again.
      return setEventHandler(signal != nullptr ? _Delegate<void()>(this, &KrnlNetworkAdapterOld::_onLinkChange)
                                               : _Delegate<void()>());
    }
    case QX_NETWORK_SEND_COMPLETE:
    case QX_NETWORK_SEND_AVAILABLE:
      return KrnlNetworkQueue::installHandler(eventCode, signal, flags);
    default:
      return kNoValidAdapterCommand;
  }
}

// Reached through oldRecvClosure from receive. The context is filled before signalling because
// getContext copies its record from these fields.
void KrnlNetworkAdapterOld::_onRecv(uint64_t userFrame, uint64_t kernelFrame, uint32_t length) {
  if (recvContext.signal == nullptr) return;
  recvContext.userFrame = userFrame;
  recvContext.kernelFrame = kernelFrame;
  recvContext.length = length;
  SignalSlot::signal(&recvContext);
}

void KrnlNetworkAdapterOld::_onLinkChange() {
  if (linkContext.signal == nullptr) return;
  MacConsumer* consumer = mac();
  NetworkAdapter* below = consumer != nullptr ? consumer->getAdapter() : nullptr;
  // The state is read when the event is handled, not carried by it; without an adapter below it is
  // reported as 0.
  linkContext.linkState = below != nullptr ? below->getLinkState() : 0;
  SignalSlot::signal(&linkContext);
}

// ---- packets --------------------------------------------------------------------------------

int32_t KrnlNetworkAdapterOld::requestPacket(void** frame, int32_t flags) {
  *frame = nullptr;
  pollSend();
  Packet* packet = sendPool.request();
  if (packet == nullptr) return _reportError(kNoMorePackets, "No more packets available", kSource, __LINE__);
  const uint64_t address = _lend(packet, flags);
  // _lend gives the frame start, or 0 when the frame cannot be lent; the packet then goes back
  // here, since the application never got it.
  if (address == 0) {
    packet->dropRef();
    return QXERROR_FEATURE_NOT_SUPPORTED;
  }
  *frame = reinterpret_cast<void*>(address + uint64_t(_offset(flags)));
  return 0;
}

int32_t KrnlNetworkAdapterOld::recvPacket(void** frame, int32_t* length, int32_t flags) {
  // Set before polling: receive discards frames while this is 0 and no handler is present, so the
  // first call would lose what its own poll brings in.
  __atomic_store_n(&recvApiUsed, uint8_t(1), __ATOMIC_SEQ_CST);
  pollRecv();
  const bool whole = _offset(flags) == 0;
  // Frames that are not IPv4 are released and skipped, so one call may consume several; the loop
  // ends with a frame, an error or an empty queue.
  for (;;) {
    Packet* packet = recvQueue.pop();
    if (packet == nullptr) return QXERROR_NO_DATA;
    if (!whole && !_isIpv4(packet)) {
      packet->release(&recvPool);
      continue;
    }
    const uint64_t address = _lend(packet, flags);
    if (address == 0) {
      packet->release(&recvPool);
      return QXERROR_FEATURE_NOT_SUPPORTED;
    }
    *frame = reinterpret_cast<void*>(address + uint64_t(_offset(flags)));
    if (length != nullptr) *length = int32_t(packet->length);
    return 0;
  }
}

int32_t KrnlNetworkAdapterOld::releasePacket(void* frame, int32_t flags) {
  // Takes the frame off the lent list, so releasing the same frame twice fails the second time.
  Packet* packet = lent.takeBack(_frameStart(frame, flags));
  if (packet == nullptr) {
    return _reportError(QXERROR_BAD_PARAMETER, "Packet not held by the application", kSource, __LINE__);
  }
  _giveBack(packet);
  return 0;
}

int32_t KrnlNetworkAdapterOld::sendPacket(void* frame, int32_t size, int32_t flags) {
  const uint64_t start = _frameStart(frame, flags);
  // Only looks the frame up: if a check below fails, the application still holds it and can retry
  // or release it.
  Packet* packet = lent.find(start);
  if (packet == nullptr) {
    return _reportError(QXERROR_BAD_PARAMETER, "Packet not held by the application", kSource, __LINE__);
  }
  const bool whole = _offset(flags) == 0;
  int64_t bytes = 0;
  if (whole) {
    const uint32_t at = 12 + 4 * packet->vlanLevel;
    const uint32_t typeOrLength = uint32_t(packet->data[at]) << 8 | packet->data[at + 1];
    // An IEEE 802.3 frame carries its own length, which overrides size: a field of 100 sends 114
    // bytes. A real EtherType such as 0x0800 (2048) is above 1500, so size is used.
    bytes = typeOrLength <= kMaxIeeeLength ? int64_t(typeOrLength) + kEthernetHeader : int64_t(size);
  } else {
    // Here size covers the IPv4 packet only: 28 bytes make a 42-byte frame. The sum is 64-bit, so
    // a size near the 32-bit limit cannot wrap past the range check.
    bytes = int64_t(size) + kEthernetHeader;
    if (!ipv4) return QXERROR_NOT_SUPPORTED;
  }
  if (bytes < 0 || bytes > maxPacketSize) {
    return _reportError(kPacketSizeOutOfRange, "Packet size out of range", kSource, __LINE__);
  }
  // Taken off only now: a concurrent call for the same frame finds it gone.
  packet = lent.takeBack(start);
  if (packet == nullptr) {
    return _reportError(QXERROR_BAD_PARAMETER, "Packet not held by the application", kSource, __LINE__);
  }
  packet->transmitClass = uint32_t(flags) & QXF_TRANSMIT_CLASS;
  packet->length = uint32_t(bytes);
  if (whole) {
    macConsumer ? macConsumer->send(packet) : packet->dropRef();
  } else {
    ipv4->send(packet);
  }
  return 0;
}

// ---- state ------------------------------------------------------------------------------------

int32_t KrnlNetworkAdapterOld::getState(void* record, uint32_t size) {
  QXNetworkAdapterState state{};
  KrnlNetworkAdapter::getState(&state);
  const uint32_t drops = state.dropCount;
  MacConsumer* consumer = mac();
  NetworkAdapter* below = consumer != nullptr ? consumer->getAdapter() : nullptr;
  const uint8_t linkUp = below != nullptr && below->isLinkUp() != 0;
  // Received frames minus error frames: the old record does not subtract
  // the handle's drops.
  const uint32_t received = state.recvCount + drops;
  // This size alone selects the QXAdapterState layout; any other size gets the older layout below.
  if (size == sizeof(QXAdapterState)) {
    QXAdapterState out{};
    out.structSize = size;
    out.sendCount = state.sendCount;
    out.arpDropCount = state.arpDropCount;
    out.arpPendingCount = state.arpPendingCount;
    out.recvCount = received;
    out.errorCount = state.errorCount;
    out.dropCount = drops;
    out.linkState = state.linkState;
    std::memcpy(out.macAddress, state.macAddress, 6);
    // Derived from linkState here, while the older layout takes linkUp from the adapter's own
    // isLinkUp.
    out.linkUp = state.linkState != 0;
    std::memcpy(record, &out, sizeof out);
    return 0;
  }
  QXAdapterStateV962 out{};
  out.structSize = size;
  out.sendCount = state.sendCount;
  out.arpDropCount = state.arpDropCount;
  out.arpPendingCount = state.arpPendingCount;
  out.recvCount = received;
  out.errorCount = state.errorCount;
  out.linkUp = linkUp;
  std::memcpy(out.macAddress, state.macAddress, 6);
  out.dropCount = drops;
  // The older records are prefixes of this one: only size bytes are written.
  std::memcpy(record, &out, size < sizeof out ? size : sizeof out);
  return 0;
}

}  // namespace QXC
