#include "cpl/msgbufferpool.h"

#include "cpl/blockalloc.h"
#include "katomic.h"

#include <new>

namespace QXC {

MsgBufferPool::MsgBufferPool()
    : freeList_{nullptr, 0}, areas_(nullptr), backup_(nullptr), lock_(0), started_(0) {}

MsgBufferPool::~MsgBufferPool() {
  Area* area = areas_;
  while (area != nullptr) {
    Area* next = area->link;
    _freeBlock(area->memory);
    _freeBlock(area);
    area = next;
  }
}

MsgBufferPool& MsgBufferPool::instance() {
  // Never destroyed: buffers may be taken and given back until the very end.
  alignas(MsgBufferPool) static unsigned char storage[sizeof(MsgBufferPool)];
  static MsgBufferPool* pool = new (storage) MsgBufferPool();
  return *pool;
}

void MsgBufferPool::_lock() {
  while (_atomicExchange8(&lock_, 1) != 0) {
    __builtin_ia32_pause();
  }
}

void MsgBufferPool::_unlock() { __atomic_store_n(&lock_, 0, __ATOMIC_RELEASE); }

// An area record with its memory, registered on the pool's chunk stack; null
// when memory is short (the pool then just has no backup).
MsgBufferPool::Area* MsgBufferPool::_newArea() {
  void* memory = _tryAllocBlock(kAreaSize);
  if (memory == nullptr) {
    return nullptr;
  }
  auto* area = static_cast<Area*>(_tryAllocBlock(sizeof(Area)));
  if (area == nullptr) {
    _freeBlock(memory);
    return nullptr;
  }
  area->memory = memory;
  Area* top = __atomic_load_n(&areas_, __ATOMIC_ACQUIRE);
  do {
    area->link = top;
  } while (!__atomic_compare_exchange_n(&areas_, &top, area, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  return area;
}

// Pushes the area's buffers, the last first, so that they are handed out in
// address order.
void MsgBufferPool::_carve(Area* area) {
  auto* buffers = static_cast<MsgBuffer*>(area->memory);
  for (int i = kBuffersPerArea - 1; i >= 0; --i) {
    give(&buffers[i]);
  }
}

bool MsgBufferPool::_prepareBackup() {
  Area* area = _newArea();
  if (area == nullptr) {
    return false;
  }
  Area* none = nullptr;
  if (!__atomic_compare_exchange_n(&backup_, &none, area, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    // Another processor got a backup in first: serve this area's buffers now.
    _carve(area);
  }
  return true;
}

bool MsgBufferPool::_start() {
  _lock();
  if (started_ == 0) {
    Area* first = _newArea();
    if (first == nullptr) {
      _unlock();
      return false;
    }
    _prepareBackup();
    _carve(first);
    __atomic_store_n(&started_, 1, __ATOMIC_RELEASE);
  }
  _unlock();
  return true;
}

void MsgBufferPool::give(MsgBuffer* buffer) {
  FreeList seen{__atomic_load_n(&freeList_.head, __ATOMIC_ACQUIRE),
                __atomic_load_n(&freeList_.counter, __ATOMIC_ACQUIRE)};
  for (;;) {
    *reinterpret_cast<MsgBuffer**>(buffer) = seen.head;
    FreeList next{buffer, seen.counter + 1};
    if (_atomicCompareExchange128(&freeList_, &seen, &next)) {
      return;
    }
  }
}

MsgBuffer* MsgBufferPool::_pop() {
  FreeList seen{__atomic_load_n(&freeList_.head, __ATOMIC_ACQUIRE),
                __atomic_load_n(&freeList_.counter, __ATOMIC_ACQUIRE)};
  for (;;) {
    if (seen.head == nullptr) {
      return nullptr;
    }
    // The head may have been taken meanwhile and its first bytes overwritten;
    // the counter then differs and the exchange fails, so the value read is
    // never used. Buffers live as long as the pool, so the read is always valid.
    FreeList next{*reinterpret_cast<MsgBuffer* volatile*>(seen.head), seen.counter + 1};
    if (_atomicCompareExchange128(&freeList_, &seen, &next)) {
      return seen.head;
    }
  }
}

MsgBuffer* MsgBufferPool::take() {
  if (__atomic_load_n(&started_, __ATOMIC_ACQUIRE) == 0 && !_start()) {
    return nullptr;
  }
  for (;;) {
    if (MsgBuffer* buffer = _pop()) {
      return buffer;
    }
    _lock();
    if (__atomic_load_n(&freeList_.head, __ATOMIC_ACQUIRE) != nullptr) {
      _unlock();
      continue;
    }
    Area* spare = backup_;
    if (spare == nullptr) {
      _unlock();
      // A backup whose preparation failed earlier is tried again here, so that
      // a passing shortage does not leave every later exception without text.
      if (!_prepareBackup()) {
        return nullptr;
      }
      continue;
    }
    backup_ = nullptr;
    _carve(spare);
    _unlock();
    _prepareBackup();
  }
}

int MsgBufferPool::areaCount() const {
  int n = 0;
  for (Area* a = areas_; a != nullptr; a = a->link) {
    ++n;
  }
  return n;
}

const void* MsgBufferPool::backupArea() const {
  Area* spare = backup_;
  return spare ? spare->memory : nullptr;
}

bool MsgBufferPool::isInArea(const MsgBuffer* buffer, const void* area) const {
  auto* first = static_cast<const MsgBuffer*>(area);
  return buffer >= first && buffer < first + kBuffersPerArea;
}

}  // namespace QXC
