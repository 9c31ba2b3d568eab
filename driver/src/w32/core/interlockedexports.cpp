#include "w32/core/interlockedexports.h"

#include "katomic.h"

#include <cstring>

namespace QXC::W32 {
namespace {

// One 16-byte read of the header: a compare-exchange of it with itself, so
// first, sequence and depth are seen from one moment.
SListHeader _read(SListHeader* header) {
  SListHeader seen{};
  _atomicCompareExchange128(header, &seen, &seen);
  return seen;
}

// Replaces seen by desired; false (seen refreshed) when another CPU was first.
bool _replace(SListHeader* header, SListHeader& seen, const SListHeader& desired) {
  return _atomicCompareExchange128(header, &seen, &desired);
}

}  // namespace

QXC_W32_MS void ApiCoreInterlocked::InitializeSListHead(SListHeader* header) {
  std::memset(static_cast<void*>(header), 0, sizeof *header);
}

QXC_W32_MS int32_t ApiCoreInterlocked::InterlockedCompareExchange(volatile int32_t* target, int32_t exchange,
                                                                  int32_t comparand) {
  return __sync_val_compare_and_swap(target, comparand, exchange);
}

QXC_W32_MS int32_t ApiCoreInterlocked::InterlockedDecrement(volatile int32_t* target) {
  // Wraps like the processor's add, not as signed overflow.
  return int32_t(uint32_t(__sync_fetch_and_add(target, -1)) - 1u);
}

QXC_W32_MS int32_t ApiCoreInterlocked::InterlockedExchange(volatile int32_t* target, int32_t value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

QXC_W32_MS int32_t ApiCoreInterlocked::InterlockedExchangeAdd(volatile int32_t* target, int32_t addend) {
  return __sync_fetch_and_add(target, addend);
}

QXC_W32_MS int32_t ApiCoreInterlocked::InterlockedIncrement(volatile int32_t* target) {
  return int32_t(uint32_t(__sync_fetch_and_add(target, 1)) + 1u);
}

QXC_W32_MS SListEntry* ApiCoreInterlocked::InterlockedPushEntrySList(SListHeader* header, SListEntry* entry) {
  SListHeader seen = _read(header);
  while (true) {
    // Atomic stores: a pop on another CPU may still read this link from a
    // header it saw before the entry last left the list.
    __atomic_store_n(&entry->next, reinterpret_cast<SListEntry*>(seen.first), __ATOMIC_RELAXED);
    const SListHeader desired{reinterpret_cast<uint64_t>(entry), seen.sequence + 1, seen.depth + 1};
    if (_replace(header, seen, desired)) return reinterpret_cast<SListEntry*>(seen.first);
  }
}

QXC_W32_MS SListEntry* ApiCoreInterlocked::InterlockedPopEntrySList(SListHeader* header) {
  SListHeader seen = _read(header);
  while (true) {
    if (seen.first == 0) return nullptr;
    auto* top = reinterpret_cast<SListEntry*>(seen.first);
    // The link is read before the exchange; a top taken meanwhile by another
    // CPU changes the sequence, so a stale link never lands in the header.
    const uint64_t next = reinterpret_cast<uint64_t>(__atomic_load_n(&top->next, __ATOMIC_RELAXED));
    const SListHeader desired{next, seen.sequence + 1, seen.depth - 1};
    if (_replace(header, seen, desired)) {
      __atomic_store_n(&top->next, nullptr, __ATOMIC_RELAXED);
      return top;
    }
  }
}

QXC_W32_MS SListEntry* ApiCoreInterlocked::InterlockedFlushSList(SListHeader* header) {
  SListHeader seen = _read(header);
  while (true) {
    if (seen.first == 0) return nullptr;
    const SListHeader desired{0, seen.sequence + 1, 0};
    if (_replace(header, seen, desired)) return reinterpret_cast<SListEntry*>(seen.first);
  }
}

QXC_W32_MS uint16_t ApiCoreInterlocked::QueryDepthSList(SListHeader* header) {
  uint16_t depth;
  std::memcpy(&depth, reinterpret_cast<const char*>(header) + offsetof(SListHeader, depth), sizeof depth);
  return depth;
}

}  // namespace QXC::W32
