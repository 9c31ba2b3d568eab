// The neighbour cache: lookups, entries made by solicitations and
// advertisements, and the resolution task's passes.
#include "krnl0lib/network/ipaddresstable.h"

#include "cpl/errorreport.h"
#include "kernel/task.h"
#include "krnl0lib/realtime/realtimer.h"

#include <cassert>
#include <cstring>

namespace QXC {
namespace {
constexpr const char* kSource = "src/krnl0lib/network/ipaddresstable";
constexpr uint8_t kUnknownMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr int32_t kTaskStopLimit = 5000000;  // 0.5 s in 100 ns
}  // namespace

IpAddressTable::IpAddressTable(const _Delegate<int(const uint8_t*)>& request, const _Delegate<void()>& afterPass)
    : request(request), afterPass(afterPass) {
  task = new RealTimeTask(_Delegate<void()>(this, &IpAddressTable::_pass), kNdpTaskPriority, kNdpTaskStack, nullptr,
                          nullptr);
}

IpAddressTable::~IpAddressTable() { _stopTask(); }

void IpAddressTable::_stopTask() {
  if (task == nullptr) return;
  if (!(task->dormant && !task->isActive())) {
    task->stopTimer();
    task->requestAbort();
    task->reschedule();
    if (!task->pollStopped(kTaskStopLimit)) task->kill(0);
  }
  delete task;
  task = nullptr;
}

int IpAddressTable::lookup(const uint8_t* address, uint8_t* mac) {
  int result = QXERROR_BAD_INDEX;
  const bool taken = lock.request();
  auto found = map.find(_ipv6Key(address));
  if (found != map.end() && (found->value.state == kNeighbourResolved || found->value.refreshing)) {
    std::memcpy(mac, found->value.mac, 6);
    result = 0;
  }
  if (taken) lock.release();
  return result;
}

bool IpAddressTable::update(const uint8_t* address, const uint8_t* mac) {
  const bool taken = lock.request();
  auto found = map.find(_ipv6Key(address));
  if (found != map.end() && found->value.state == kNeighbourResolved && !found->value.refreshing &&
      std::memcmp(found->value.mac, mac, 6) == 0) {
    found->value.resolvedAt = _taskMasterTime();  // the neighbour confirmed itself
  }
  if (taken) lock.release();
  return advertised(address, mac);
}

bool IpAddressTable::advertised(const uint8_t* address, const uint8_t* mac) {
  bool accepted = false;
  const bool taken = lock.request();
  auto found = map.find(_ipv6Key(address));
  if (found != map.end() && found->value.state != kNeighbourResolved) {
    std::memcpy(found->value.mac, mac, 6);
    found->value.state = kNeighbourResolved;
    found->value.refreshing = 0;
    found->value.resolvedAt = _taskMasterTime();
    _armLocked(found->value.resolvedAt + kNeighbourLifetime);
    accepted = true;
  }
  if (taken) lock.release();
  return accepted;
}

bool IpAddressTable::_startResolution(const Ipv6Key& key) {
  assert(lock.heldByCaller());
  if (map.size() >= kNeighbourCacheEntries && !_evictOldestLocked()) return false;
  Entry entry = {};
  std::memcpy(entry.mac, kUnknownMac, 6);
  entry.state = kNeighbourSolicitations - 1;
  map.insert(key, entry);
  _armLocked(_taskMasterTime() + kNdpRetryPeriod);
  return true;
}

bool IpAddressTable::_evictOldestLocked() {
  assert(lock.heldByCaller());
  // Only a resolved entry makes room: entries still being asked for have
  // frames waiting on them.
  auto oldest = map.end();
  for (auto it = map.begin(); it != map.end(); it.increment()) {
    const Entry& entry = it->value;
    if (entry.state != kNeighbourResolved || entry.refreshing) continue;
    if (oldest == map.end() || entry.resolvedAt < oldest->value.resolvedAt) oldest = it;
  }
  if (oldest == map.end()) return false;
  map.erase(oldest);
  return true;
}

void IpAddressTable::_armLocked(int64_t due) {
  assert(lock.heldByCaller());
  if (task == nullptr || (timerDue != 0 && timerDue <= due)) return;
  timerDue = due;
  // A relative start: the first pass that far from now, then every second.
  const int64_t delay = due - _taskMasterTime();
  task->startTimer(delay > 0 ? -delay : 0, kNdpRetryPeriod);
}

void IpAddressTable::_pass() {
  // Held frames are worked before the count-down: those of a neighbour whose
  // last solicitation went out a pass ago are dropped now, so that
  // solicitation had its second to be answered.
  if (!afterPass.isDefault()) afterPass();
  const int64_t now = _taskMasterTime();
  _Vector<Ipv6Key> asked;
  int64_t nextExpiry = 0;
  const bool taken = lock.request();
  timerDue = now + kNdpRetryPeriod;
  auto it = map.begin();
  while (it != map.end()) {
    auto at = it;
    it.increment();
    Entry& entry = at->value;
    if (entry.state == kNeighbourResolved) {
      const int64_t expiry = entry.resolvedAt + kNeighbourLifetime;
      if (now < expiry) {
        if (nextExpiry == 0 || expiry < nextExpiry) nextExpiry = expiry;
        continue;
      }
      // Aged: asked for again; its address stays in use meanwhile.
      entry.state = kNeighbourSolicitations + 1;
      entry.refreshing = 1;
    }
    if (entry.state == kNeighbourGivenUp) {
      map.erase(at);
      continue;
    }
    --entry.state;
    asked.append(at->key);
  }
  if (asked.empty()) {
    timerDue = 0;
    if (nextExpiry != 0) {
      _armLocked(nextExpiry);
    } else if (task != nullptr) {
      task->stopTimer();
    }
  }
  if (taken) lock.release();
  for (const Ipv6Key& key : asked) {
    if (request(key.bytes) != 0) {
      _reportError(QXERROR_NOT_CREATED, "Address resolution request failed", kSource, __LINE__);
      break;
    }
  }
}

}  // namespace QXC
