// ARP: resolution with the cache and the pending queue, the retry pass of the
// ARP task, requests and answers.
#include "krnl0lib/network/arp.h"

#include "cpl/errorreport.h"
#include "kernel/task.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/network/ipv4.h"
#include "krnl0lib/network/linkaggregation.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/realtime/realtimer.h"

#include <cstring>

namespace QXC {
namespace {
constexpr const char* kSource = "src/krnl0lib/network/arp";
constexpr uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr int32_t kTaskStopLimit = 5000000;  // 0.5 s in 100 ns
}  // namespace

uint32_t _ipv4Key(const uint8_t* a) { return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3]; }
void _ipv4Bytes(uint32_t key, uint8_t* out) {
  out[0] = uint8_t(key >> 24), out[1] = uint8_t(key >> 16), out[2] = uint8_t(key >> 8), out[3] = uint8_t(key);
}

// The task is only created here; resolve starts its timer when it first asks for an address.
Arp::Arp(Ipv4* ipv4) : EtherTypeConsumer(kEtherTypeArp), ipv4(ipv4) {
  task = new RealTimeTask(_Delegate<void()>(this, &Arp::_retryPass), kArpTaskPriority, kArpTaskStack, nullptr,
                          nullptr);
}

Arp::~Arp() {
  // The task is ended before anything else is torn down, since its pass uses the cache, the
  // pending queue and the pool. One that is dormant and not active needs no stopping.
  if (!(task->dormant && !task->isActive())) {
    task->stopTimer();
    task->requestAbort();
    task->reschedule();
    if (!task->pollStopped(kTaskStopLimit)) task->kill(0);
  }
  delete task;
  // Waiting frames are given back and the layer below is detached before the send pool is freed.
  flushPending();
  _detachFromLower();
  pool.freeAll();
}

int Arp::create() {
  // ARP attaches to the consumer below ipv4, beside it, not on top of it.
  NetConsumer* parent = ipv4->lowerConsumer();
  if (parent == nullptr || attach(parent) != 0) {
    return _reportError(QXERROR_NOT_CREATED, "Could not attach to parent", kSource, __LINE__);
  }
  int result = pool.allocateFor(this, kArpPoolPackets);
  if (result != 0) return _reportError(result, "Failed to allocate send pool", kSource, __LINE__);
  pool.setName("ARP_Tx");
  return 0;
}

void Arp::setFurtherAddress(const uint8_t* address) {
  const uint32_t key = _ipv4Key(address);
  // request tells whether this call took the lock, and only then may it be released here.
  const bool taken = cacheLock.request();
  if (key == 0) {
    furtherAddresses.clear();
  } else {
    furtherAddresses[key] = 1;
  }
  if (taken) cacheLock.release();
}

// True means the destination MAC is in the frame and the caller sends it. On false with a null
// unresolved, the packet has been queued or dropped here and the caller must not touch it. With a
// pointer the caller keeps the packet, no new question is started, and a true *unresolved means
// there is no hope of an answer.
bool Arp::resolve(Packet* packet, bool* unresolved) {
  const uint32_t base = kEthernetHeaderBytes + kVlanTagSize * packet->vlanLevel;
  // The destination address stands 16 bytes into the IPv4 header, which follows the Ethernet
  // header and any VLAN tags.
  const uint32_t d = _ipv4Key(packet->data + base + 16);
  const Ipv4Config own = ipv4->currentConfig();
  const uint32_t a = _ipv4Key(own.address);
  const uint32_t m = _ipv4Key(own.subnetMask);
  const uint32_t g = _ipv4Key(own.gateway);
  uint8_t* mac = packet->data;
  if ((d >> 28) == 0xE) {
    // RFC 1112: 01:00:5E and the low 23 bits of the group.
    const uint8_t group[6] = {0x01, 0x00, 0x5E, uint8_t((d >> 16) & 0x7F), uint8_t(d >> 8), uint8_t(d)};
    std::memcpy(mac, group, 6);
    return true;
  }
  if (d == 0xFFFFFFFF || (m != 0 && d == (a | ~m))) {
    std::memcpy(mac, kBroadcastMac, 6);
    return true;
  }
  const uint32_t next = (g != 0 && m != 0 && (d & m) != (a & m)) ? g : d;
  uint8_t nextBytes[4];
  _ipv4Bytes(next, nextBytes);
  if (!ipv4->_answerable(nextBytes)) {
    // No host on the link has that address (this host, loopback, a group, our
    // own): nothing is asked for it, the frame goes.
    if (unresolved != nullptr) {
      *unresolved = true;
    } else {
      packet->dropRef();
      __atomic_add_fetch(&dropped, 1, __ATOMIC_SEQ_CST);
    }
    return false;
  }
  const bool taken = cacheLock.request();
  auto found = cache.find(next);
  if (found == cache.end()) {
    // _workPending comes this way for a frame whose entry has been erased, and then drops it.
    if (unresolved != nullptr) {
      if (taken) cacheLock.release();
      *unresolved = true;
      return false;
    }
    if (!_roomLocked()) {
      if (taken) cacheLock.release();
      packet->dropRef();
      __atomic_add_fetch(&dropped, 1, __ATOMIC_SEQ_CST);
      return false;
    }
    // Frame and entry go in under one hold of the lock, so an answer that finds the entry finds
    // the frame queued as well.
    pending.push(packet);
    Entry entry = {};
    std::memcpy(entry.mac, kBroadcastMac, 6);
    entry.state = kArpRequests;
    cache.insert(next, entry);
    if (taken) cacheLock.release();
    uint8_t target[4];
    _ipv4Bytes(next, target);
    // Sent after the lock is released, so the path down to the adapter does not run under it.
    sendArp(own.address, target, nullptr, true);
    task->startTimer(0, kArpRetryPeriod);
    return false;
  }
  Entry& entry = found->value;
  // An aged entry that is being asked for again still serves its old MAC, so traffic does not
  // stall during the refresh.
  if (entry.state == kArpResolved || entry.refreshing) {
    std::memcpy(mac, entry.mac, 6);
    if (taken) cacheLock.release();
    return true;
  }
  // An address still being asked for leaves *unresolved false: the frame may go on waiting.
  if (unresolved != nullptr) {
    *unresolved = entry.state == kArpGivenUp;
  } else {
    pending.push(packet);
  }
  if (taken) cacheLock.release();
  return false;
}

// Needs cacheLock held. A full cache gives up its longest-resolved entry; entries under question
// are kept, and if there are no others the new address gets no place.
bool Arp::_roomLocked() {
  if (cache.size() < kArpCacheEntries) return true;
  auto oldest = cache.end();
  for (auto it = cache.begin(); it != cache.end(); it.increment()) {
    const Entry& entry = it->value;
    if (entry.state != kArpResolved || entry.refreshing) continue;
    if (oldest == cache.end() || entry.resolvedAt < oldest->value.resolvedAt) oldest = it;
  }
  if (oldest == cache.end()) return false;
  cache.erase(oldest);
  return true;
}

// targetMac is read only for answers, so requests may pass null. Over a link aggregator a request
// goes out once on each link, an answer once.
void Arp::sendArp(const uint8_t* sender, const uint8_t* target, const uint8_t* targetMac, bool request) {
  MacConsumer* mac = getMacConsumer();
  if (mac == nullptr) return;
  auto* aggregator = mac->isAggregator() ? static_cast<LinkAggregator*>(mac) : nullptr;
  const int32_t copies = aggregator != nullptr && request ? aggregator->_linkCount() : 1;
  for (int32_t link = 0; link < copies; ++link) {
    Packet* p = pool.request();
    // With the pool empty this copy is skipped; a request is repeated by the retry pass while its
    // entry has tries left.
    if (p == nullptr) continue;
    const uint32_t base = kEthernetHeaderBytes + kVlanTagSize * p->vlanLevel;
    std::memcpy(p->data, request ? kBroadcastMac : targetMac, 6);
    uint8_t* arp = p->data + base;
    _writeBe16(arp, 1);  // Ethernet
    _writeBe16(arp + 2, kEtherTypeIpv4);
    arp[4] = 6, arp[5] = 4;
    _writeBe16(arp + 6, request ? kArpOpRequest : kArpOpReply);
    std::memcpy(arp + 8, mac->macAddress, 6);
    std::memcpy(arp + 14, sender, 4);
    if (request) {
      // The MAC being asked for is unknown, so its field is zero.
      std::memset(arp + 18, 0, 6);
    } else {
      std::memcpy(arp + 18, targetMac, 6);
    }
    std::memcpy(arp + 24, target, 4);
    p->length = base + kArpPacketBytes;
    // The adapter empties its backlog from class 0 upwards, so ARP frames that have to wait go
    // first.
    p->transmitClass = 0;
    if (aggregator != nullptr && request) p->linkIndex = link;
    send(p);
  }
}

bool Arp::_isOwnAddress(uint32_t address) {
  if (address == _ipv4Key(ipv4->currentConfig().address)) return true;
  const bool taken = cacheLock.request();
  const bool further = furtherAddresses.find(address) != furtherAddresses.end();
  if (taken) cacheLock.release();
  return further;
}

// Reads the frame without taking it over: no path here drops or keeps the packet.
void Arp::dispatch(Packet* packet) {
  const uint32_t base = kEthernetHeaderBytes + kVlanTagSize * packet->vlanLevel;
  // Checked before any field is read, as the fields lie at fixed offsets up to the end of the ARP
  // packet.
  if (packet->length < base + kArpPacketBytes) return;
  const uint8_t* arp = packet->data + base;
  // Ethernet and IPv4 addresses only: other sizes would move the fields.
  if (_readBe16(arp) != 1 || _readBe16(arp + 2) != kEtherTypeIpv4 || arp[4] != 6 || arp[5] != 4) return;
  uint8_t senderMac[6], senderIp[4], targetMac[6], targetIp[4];
  std::memcpy(senderMac, arp + 8, 6);
  std::memcpy(senderIp, arp + 14, 4);
  std::memcpy(targetMac, arp + 18, 6);
  std::memcpy(targetIp, arp + 24, 4);
  switch (_readBe16(arp + 6)) {
    case kArpOpRequest:
      // The roles swap in the answer: the address asked for becomes the sender, the asker the
      // target.
      if (_isOwnAddress(_ipv4Key(targetIp))) sendArp(targetIp, senderIp, senderMac, false);
      break;
    case kArpOpReply: {
      // Only an answer to a question of ours is taken: a reply for an address
      // that is resolved (or never asked for) cannot take it over.
      bool accepted = false;
      const bool taken = cacheLock.request();
      auto found = cache.find(_ipv4Key(senderIp));
      if (found != cache.end() && (found->value.state != kArpResolved)) {
        std::memcpy(found->value.mac, senderMac, 6);
        found->value.state = kArpResolved;
        found->value.refreshing = 0;
        // The entry's lifetime counts from here, for a first answer as for a refresh.
        found->value.resolvedAt = _taskMasterTime();
        accepted = true;
      }
      if (taken) cacheLock.release();
      // Done after the release, since resolve asks for the lock itself.
      if (accepted) _workPending();
      break;
    }
    case kArpOpReverseRequest: {
      MacConsumer* mac = getMacConsumer();
      // The question here is which IP belongs to a MAC, so it is answered only when that MAC is
      // ours.
      if (mac != nullptr && std::memcmp(targetMac, mac->macAddress, 6) == 0) {
        sendArp(ipv4->currentConfig().address, senderIp, senderMac, false);
      }
      break;
    }
    default:
      _logWarning("Unknown ARP opcode");
      break;
  }
}

// Hands the frame straight to the layer below ipv4, and so has to write the EtherType itself,
// behind any VLAN tags.
void Arp::_sendResolved(Packet* packet) {
  _writeBe16(packet->data + _etherTypeOffset(packet->vlanLevel), kEtherTypeIpv4);
  if (NetConsumer* lower = ipv4->lowerConsumer()) {
    lower->send(packet);
  } else {
    packet->dropRef();
  }
}

void Arp::_workPending() {
  // The count is fixed at the start because unanswered frames go back to the end of the queue;
  // looping until it is empty would never finish while one of them waits.
  const int32_t count = pending.size();
  for (int32_t i = 0; i < count; ++i) {
    Packet* p = pending.pop();
    if (p == nullptr) break;
    bool failed = false;
    // Passing &failed keeps the frame in this loop's hands: resolve then neither queues nor drops
    // it.
    if (resolve(p, &failed)) {
      _sendResolved(p);
    } else if (failed) {
      p->dropRef();
      __atomic_add_fetch(&dropped, 1, __ATOMIC_SEQ_CST);
    } else {
      pending.push(p);
    }
  }
}

void Arp::_retryPass() {
  // Frames are worked before the count-down: those of an address whose last
  // request went out a pass ago are dropped now, so that request had its
  // second to be answered.
  _workPending();
  const int64_t now = _taskMasterTime();
  // Addresses are collected under the lock and asked for after its release.
  _Vector<uint32_t> asked;
  int64_t nextExpiry = 0;
  const bool taken = cacheLock.request();
  auto it = cache.begin();
  while (it != cache.end()) {
    auto at = it;
    // Moved on before the entry is looked at, because erase(at) below must not take the loop's
    // position with it.
    it.increment();
    Entry& entry = at->value;
    if (entry.state == kArpResolved) {
      const int64_t expiry = entry.resolvedAt + kArpEntryLifetime;
      if (now < expiry) {
        if (nextExpiry == 0 || expiry < nextExpiry) nextExpiry = expiry;
        continue;
      }
      // Aged: asked for again; its address stays in use meanwhile.
      entry.state = kArpRequests + 1;
      entry.refreshing = 1;
    }
    // All tries are used up. _workPending has just dropped the frames that waited for it; an aged
    // entry loses its old MAC here too.
    if (entry.state == kArpGivenUp) {
      cache.erase(at);
      continue;
    }
    // An aged entry was set one higher above, so it leaves this line with kArpRequests, the same
    // as a new one.
    --entry.state;
    asked.append(at->key);
  }
  if (taken) cacheLock.release();
  const Ipv4Config own = ipv4->currentConfig();
  for (uint32_t key : asked) {
    uint8_t target[4];
    _ipv4Bytes(key, target);
    sendArp(own.address, target, nullptr, true);
  }
  // While questions are open the periodic timer runs on. With none left it is set to the earliest
  // expiry, or stopped if no resolved entry remains.
  if (asked.empty()) {
    if (nextExpiry != 0) {
      task->startTimer(nextExpiry, kArpRetryPeriod);
    } else {
      task->stopTimer();
    }
  }
}

void Arp::flushPending() {
  while (Packet* p = pending.pop()) p->dropRef();
}

}  // namespace QXC
