// The handle table.
#include "kernel/handle.h"

#include "kassert.h"
#include "krnl0lib/frame/process.h"
#include "nt/process.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/frame/handlesvc";

KrnlHandle** _newArray(int32_t slots) {
  auto* array = static_cast<KrnlHandle**>(_allocBlock(sizeof(KrnlHandle*) * size_t(slots)));
  std::memset(array, 0, sizeof(KrnlHandle*) * size_t(slots));
  return array;
}

// A reader may still hold a table header that growth is refilling as the
// new spare: growth stores the fresh array before the count, and readers
// load the count before the array, so a count they see always fits the
// array they then read.
int32_t _countOf(const HandleTable* table) { return __atomic_load_n(&table->count, __ATOMIC_ACQUIRE); }

KrnlHandle* _slotAt(const HandleTable* table, int32_t index) {
  KrnlHandle** slots = __atomic_load_n(&table->slots, __ATOMIC_ACQUIRE);
  return __atomic_load_n(&slots[index], __ATOMIC_ACQUIRE);
}

// What a slot holds from allocation until its object is complete: taken,
// and empty to every lookup. The mark names its object (the object's
// address with the low bit set), so that only that object publishes into
// the slot or gives it back: an object gives its slot back when it retires
// and again when it is deleted, and by then the slot may be another's.
KrnlHandle* _reservedFor(const KrnlHandle* object) {
  return reinterpret_cast<KrnlHandle*>(reinterpret_cast<uintptr_t>(object) | 1);
}
bool _isReserved(const KrnlHandle* entry) { return (reinterpret_cast<uintptr_t>(entry) & 1) != 0; }

// The object of a slot that lookups may reach, or null.
KrnlHandle* _publishedAt(const HandleTable* table, int32_t index) {
  KrnlHandle* object = _slotAt(table, index);
  return _isReserved(object) ? nullptr : object;
}

// Counts a lock-free reader of the live table for its lifetime.
class _TableReader {
 public:
  explicit _TableReader(HandleSvc* service) : service_(service) {
    __atomic_add_fetch(&service_->readers, 1, __ATOMIC_SEQ_CST);
    table = __atomic_load_n(&service_->current, __ATOMIC_SEQ_CST);
  }
  ~_TableReader() { __atomic_sub_fetch(&service_->readers, 1, __ATOMIC_SEQ_CST); }
  _TableReader(const _TableReader&) = delete;
  _TableReader& operator=(const _TableReader&) = delete;

  const HandleTable* table;

 private:
  HandleSvc* service_;
};

class _Locked {
 public:
  explicit _Locked(SpinLock* lock) : lock_(lock), held_(lock->request()) {}
  ~_Locked() {
    if (held_) lock_->release();
  }
  _Locked(const _Locked&) = delete;
  _Locked& operator=(const _Locked&) = delete;

 private:
  SpinLock* lock_;
  bool held_;
};

}  // namespace

HandleSvc::HandleSvc() : _SingleInstance<HandleSvc>(this), current(&tableA) {
  tableA.slots = _newArray(kInitialHandleSlots);
  tableA.count = kInitialHandleSlots;
  tableA.capacity = kInitialHandleSlots;
}

HandleSvc::~HandleSvc() {
  _freeBlock(tableA.slots);
  _freeBlock(tableB.slots);
  for (KrnlHandle** array : retired_) _freeBlock(array);
  retired_.clear();
}

void HandleSvc::_freeRetired() {
  QX_ASSERT_HELD(lock);
  if (__atomic_load_n(&readers, __ATOMIC_SEQ_CST) != 0) return;
  for (KrnlHandle** array : retired_) _freeBlock(array);
  retired_.clear();
}

int32_t HandleSvc::allocSlot(KrnlHandle* object) {
  _Locked guard(&lock);
  HandleTable* live = current;
  for (int32_t i = hint; i < live->count; ++i) {
    if (_slotAt(live, i) == nullptr) {
      if (i == 0) break;
      __atomic_store_n(&live->slots[i], _reservedFor(object), __ATOMIC_RELEASE);
      return i;
    }
  }
  return _grow(_reservedFor(object));
}

void HandleSvc::publish(KrnlHandle* object) {
  _Locked guard(&lock);
  HandleTable* live = current;
  const int32_t index = object->handle;
  if (index <= 0 || index >= live->count || _slotAt(live, index) != _reservedFor(object)) return;
  __atomic_store_n(&live->slots[index], object, __ATOMIC_RELEASE);
}

int32_t HandleSvc::_grow(KrnlHandle* entry) {
  QX_ASSERT_HELD(lock);
  HandleTable* live = current;
  // The spare is filled and then published. It always gets a fresh array:
  // its old one may still be read by a reader of an older table.
  HandleTable* spare = live == &tableA ? &tableB : &tableA;
  const int32_t size = live->count;
  const int32_t capacity = size + (size > 1 ? size : 1);
  KrnlHandle** array = _newArray(capacity);
  for (int32_t i = 0; i < size; ++i) array[i] = _slotAt(live, i);
  array[size] = entry;
  if (spare->slots != nullptr) retired_.append(spare->slots);
  __atomic_store_n(&spare->slots, array, __ATOMIC_RELEASE);
  spare->capacity = capacity;
  spare->flag = live->flag;
  __atomic_store_n(&spare->count, size + 1, __ATOMIC_RELEASE);
  hint = spare->count;
  __atomic_store_n(&current, spare, __ATOMIC_SEQ_CST);
  _freeRetired();
  return size;
}

void HandleSvc::releaseSlot(KrnlHandle* object) {
  _Locked guard(&lock);
  HandleTable* live = current;
  const int32_t index = object->handle;
  if (index <= 0 || index >= live->count) return;
  KrnlHandle* entry = _slotAt(live, index);
  if (entry != object && entry != _reservedFor(object)) return;
  __atomic_store_n(&live->slots[index], static_cast<KrnlHandle*>(nullptr), __ATOMIC_RELEASE);
  if (index < hint) hint = index;
}

void HandleSvc::_awaitReaders() {
  while (__atomic_load_n(&readers, __ATOMIC_SEQ_CST) != 0) __builtin_ia32_pause();
}

_HandleRef HandleSvc::reference(int32_t handle, int32_t* code) {
  int32_t ignored = 0;
  int32_t& failure = code != nullptr ? *code : ignored;
  failure = 0;
  if (handle == QX_INVALID_HANDLE) {
    failure = _reportError(QXERROR_BAD_PARAMETER, "Uninitialized/invalid handle.", kSource, __LINE__);
    return _HandleRef();
  }
  KrnlHandle* object;
  _HandleRef held;
  {
    _TableReader reader(this);
    if (handle < 0 || handle >= _countOf(reader.table)) {
      failure = _reportError(kHandleOutOfBounds, "Handle out of bounds.", kSource, __LINE__);
      return _HandleRef();
    }
    object = _publishedAt(reader.table, handle);
    if (object == nullptr) {
      failure = _reportError(kHandleEmpty, "Handle does not refer to an object.", kSource, __LINE__);
      return _HandleRef();
    }
    // Taken while the slot's object cannot be freed under the reader: a
    // deletion empties the slot and then waits for the readers.
    object->hold();
    held = _HandleRef(object);
  }
  if ((__atomic_load_n(&object->holds, __ATOMIC_SEQ_CST) & KrnlHandle::kDeletePending) != 0) {
    failure = _reportError(kHandleEmpty, "Handle does not refer to an object.", kSource, __LINE__);
    return _HandleRef();
  }
  if (__atomic_load_n(&object->terminated, __ATOMIC_SEQ_CST)) {
    failure = _reportError(kHandleTerminated, "Handle object is already terminated.", kSource, __LINE__);
    return _HandleRef();
  }
  // A process reaches only its own objects and those that belong to no
  // process.
  // An application (a caller in user mode) reaches nothing of no process:
  // such objects are the driver's own.
  Process* caller = Process::current();
  const bool foreign = object->owner != nullptr ? caller != nullptr && object->owner != caller
                                                : caller != nullptr && ExGetPreviousMode() == UserMode;
  if (foreign) {
    failure = _reportError(kHandleForeign, "Handle belongs to another process.", kSource, __LINE__);
    return _HandleRef();
  }
  return held;
}

_HandleRef HandleSvc::referenceNamed(int32_t type, const _string<char>& name) {
  if (name.isEmpty()) return _HandleRef();
  Process* caller = Process::current();
  KrnlHandle* found = nullptr;
  _HandleRef held;
  {
    _TableReader reader(this);
    const int32_t count = _countOf(reader.table);
    for (int32_t i = 1; i < count && found == nullptr; ++i) {
      KrnlHandle* object = _publishedAt(reader.table, i);
      if (object == nullptr || object->type != type || object->owner != caller) continue;
      if (!_string<char>::equals(object->name, name)) continue;
      // Taken while the reader keeps the slot's object from being freed.
      object->hold();
      held = _HandleRef(object);
      found = object;
    }
  }
  if (found != nullptr && (__atomic_load_n(&found->holds, __ATOMIC_SEQ_CST) & KrnlHandle::kDeletePending) != 0) {
    return _HandleRef();
  }
  return held;
}

}  // namespace QXC
