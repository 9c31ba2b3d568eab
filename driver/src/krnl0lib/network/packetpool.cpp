// Packet pools: lock-free request and free with the all-free and above-half
// handlers, filling from an adapter's packet memory, and the wait that gives
// a pool's packets back to their adapter.
#include "kernel/packet.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/network/packetmemory.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/network/packetpool";
constexpr int kHomeChecks = 100;
constexpr int64_t kHomeCheckInterval = 1'000'000;  // 100 ms
constexpr int kVlanTagBytes = 4;
}  // namespace

PacketPool::~PacketPool() = default;

Packet* PacketPool::request() {
  Packet* p = freeQueue.pop();
  if (p == nullptr) return nullptr;
  // Addresses and EtherType are rewritten by the layers on the way down; the
  // VLAN tags after the source address are refilled by the VLAN layers.
  std::memset(p->data, 0, 14);
  std::memset(p->data + 12, 0, size_t(vlanLevel) * kVlanTagBytes);
  p->flag2 = 0;
  p->insertChecksum = 0;
  p->txTimestampRequest = 0;
  p->transmitClass = 0;
  p->linkIndex = -1;
  p->vlanLevel = vlanLevel;
  p->sender = nullptr;
  p->viewCursor = 0;
  p->timestampValid = 0;
  // The popped packet is this caller's alone: a plain store, not a fence,
  // which would wait here for the frame bytes just written to leave the CPU.
  __atomic_store_n(&p->refCount, 1, __ATOMIC_RELEASE);
  return p;
}

void PacketPool::free(Packet* packet) {
  if (retired) {
    // The pool has given its packets away: a late one is not used again here.
    NetworkAdapter::_takeBackLatePacket(packet);
    return;
  }
  freeQueue.push(packet);
  const int32_t count = freeQueue.size();
  if (!allFreeHandler.isDefault() && count == total) allFreeHandler();
  if (!aboveHalfHandler.isDefault()) {
    if (count > total / 2) {
      if (__atomic_exchange_n(&aboveHalfFired, uint8_t(1), __ATOMIC_SEQ_CST) == 0) aboveHalfHandler();
    } else {
      __atomic_store_n(&aboveHalfFired, uint8_t(0), __ATOMIC_SEQ_CST);
    }
  }
}

void PacketPool::setName(const char* text) {
  std::strncpy(name, text, sizeof name - 1);
  name[sizeof name - 1] = 0;
}

void PacketPool::setAllFreeHandler(const _Delegate<void()>& handler) {
  allFreeHandler = handler;
  allFreeHandler();
}

int PacketPool::allocateFor(NetConsumer* consumer, int count) {
  if (count == 0) return 0;
  _revive();
  MacConsumer* mac = consumer->getMacConsumer();
  int result = mac != nullptr ? mac->allocatePackets(this, count) : QXERROR_BAD_CALL;
  if (result != 0) return _reportError(result, "Failed to allocate pool packets", kSource, __LINE__);
  vlanLevel = uint32_t(consumer->getVlanLevel());
  total = count;
  source = consumer->getAdapter();
  return 0;
}

int PacketPool::allocate(NetworkAdapter* adapter, int count) {
  if (count == 0) return 0;
  _revive();
  int result = adapter->allocate(this, count);
  if (result != 0) return _reportError(result, "Failed to allocate pool packets", kSource, __LINE__);
  total = count;
  source = adapter;
  return 0;
}

void PacketPool::_revive() {
  // A pool filled again after its freeAll (a handle that sets its pools up
  // anew) keeps its packets: its late packets of before were rehomed, so
  // none of them can come back here.
  __atomic_store_n(&retired, uint8_t(0), __ATOMIC_SEQ_CST);
}

void PacketPool::_awaitHome() {
  // Frames in the rings of an adapter whose registers are gone (a removed
  // board) come back only with the adapter's own stop, which follows: they
  // go to the adapter then, as late packets, and waiting for them here would
  // only hold the close for the whole limit.
  auto adapterGone = [this] { return source != nullptr && source->registersGone(); };
  for (int i = 0; i < kHomeChecks && freeQueue.size() < total && !adapterGone(); ++i) _sleep(kHomeCheckInterval);
  if (freeQueue.size() < total && adapterGone()) return;
  if (freeQueue.size() < total) {
    _logWarning("Timeout when freeing packet pool %s, only %d of %d packets freeable", name, freeQueue.size(),
                total);
  }
}

void PacketPool::freeAll() {
  _awaitHome();
  __atomic_store_n(&retired, uint8_t(1), __ATOMIC_SEQ_CST);
  while (Packet* p = freeQueue.pop()) NetworkAdapter::_takeBackLatePacket(p);
  _rehomeLatePackets();
  total = 0;
}

void PacketPool::_rehomeLatePackets() {
  // A packet still held gets no pool: its last holder hands it to its
  // adapter, never to this pool, which may be gone by then.
  if (source != nullptr) {
    source->packetMemory.forEachPacket([this](uint8_t* m) {
      auto* p = reinterpret_cast<Packet*>(m);
      PacketPool* expected = this;
      __atomic_compare_exchange_n(&p->pool, &expected, static_cast<PacketPool*>(nullptr), false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST);
    });
  }
  // What came home meanwhile.
  while (Packet* p = freeQueue.pop()) NetworkAdapter::_takeBackLatePacket(p);
}

PacketPoolNoReuse::~PacketPoolNoReuse() {
  delete memory;
}

int PacketPoolNoReuse::allocateFor(NetConsumer* consumer, int count) {
  NetworkAdapter* adapter = consumer->getAdapter();
  int result = adapter != nullptr ? allocate(adapter, count) : QXERROR_BAD_CALL;
  if (result != 0) return _reportError(result, "Failed to allocate pool packets", kSource, __LINE__);
  vlanLevel = uint32_t(consumer->getVlanLevel());
  return 0;
}

int PacketPoolNoReuse::allocate(NetworkAdapter* adapter, int count) {
  if (count == 0) return 0;
  _revive();
  if (memory == nullptr) memory = new PacketMemory();
  int result = memory->allocate(count, adapter->getBufferSize(), adapter->getPciNode(), adapter,
                                [this, adapter](void* m, uint8_t* frame, uint64_t physical, uint32_t) {
                                  auto* p = static_cast<Packet*>(m);
                                  p->init(m, frame, adapter, physical);
                                  p->poolOwned = 1;
                                  p->pool = this;
                                  free(p);
                                });
  if (result != 0) return _reportError(result, "Failed to allocate packets", kSource, __LINE__);
  total = count;
  source = adapter;
  return 0;
}

void PacketPoolNoReuse::freeAll() {
  _awaitHome();
  const bool allHome = freeQueue.size() >= total;
  __atomic_store_n(&retired, uint8_t(1), __ATOMIC_SEQ_CST);
  while (freeQueue.pop() != nullptr) {
  }
  if (memory == nullptr) return;
  if (allHome) {
    delete memory;
  } else {
    // Packets still held live in this memory: it stays until their adapter goes.
    memory->forEachPacket([this](uint8_t* m) {
      auto* p = reinterpret_cast<Packet*>(m);
      PacketPool* expected = this;
      __atomic_compare_exchange_n(&p->pool, &expected, static_cast<PacketPool*>(nullptr), false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST);
    });
    source->_adoptLateMemory(memory);
  }
  memory = nullptr;
  total = 0;
}

}  // namespace QXC
