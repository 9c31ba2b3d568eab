/*
 * Keeps handles as small heap objects whose address is the handle value, so a value is looked up
 * in handleSet before the memory behind it is read. add and remove change handleSet and map32
 * together under handleLock. Handles made for an address in DLL memory go into addressMap under
 * addressLock instead and are not entered in handleSet, so validate does not accept them. Linked
 * objects form a ring with a third lock. Releases that may destroy an object are mostly done after
 * the lock is dropped.
 */
#include "w32/core/w32handles.h"

#include "kernel/task.h"
#include "w32/core/w32forward.h"
#include "w32/core/w32process.h"

namespace QXC {

// Without a current task, or when request fails, taken_ is false and the destructor leaves the
// mutex alone.
_W32TaskGuard::_W32TaskGuard(TaskMutex& mutex)
    : mutex_(mutex), taken_(Task::current() != nullptr && mutex.request(0) == 0) {}

_W32TaskGuard::~_W32TaskGuard() {
  if (taken_) mutex_.release();
}

// The pointer is borrowed from the handle; a caller that another task's remove could overtake
// needs hold.
W32CountedObject* W32ObjectHandle::validate(uint64_t value) {
  return validateIn(W32Process::current(), value);
}

W32CountedObject* W32ObjectHandle::validateIn(W32Process* process, uint64_t value) {
  if (value == 0 || process == nullptr) return nullptr;
  return process->handles.objectOf(value);
}

_Ptr<W32CountedObject> W32ObjectHandle::hold(uint64_t value) {
  W32Process* process = W32Process::current();
  if (value == 0 || process == nullptr) return _Ptr<W32CountedObject>();
  return process->handles.hold(value);
}

W32HandleTable::~W32HandleTable() {
  // The counted-object list first, then the address map, then the handles.
  while (objectList.next != nullptr && objectList.next != &objectList) {
    // Each call moves objectList.next on by one, until the head points to itself again.
    unlinkObject(static_cast<W32CountedObject*>(objectList.next));
  }
  for (auto& item : addressMap) item.value->release();
  addressMap.clear();
  // map32 only borrows its handles, so it is emptied before the releases below can delete them.
  map32.clear();
  for (auto& item : handleSet) item.value->release();
  handleSet.clear();
}

uint64_t W32HandleTable::add(W32CountedObject* object, bool register32) {
  auto* handle = new W32ObjectHandle(object);
  // The count starts at 0; this first reference belongs to the map entry.
  handle->addRef();
  const uint64_t value = reinterpret_cast<uint64_t>(handle);
  _W32TaskGuard guard(handleLock);
  handleSet.insert(value, handle);
  // An earlier handle with the same low bits keeps the entry.
  if (register32) map32.insert(uint32_t(value), handle);
  return value;
}

bool W32HandleTable::remove(uint64_t value) {
  W32ObjectHandle* handle = nullptr;
  {
    _W32TaskGuard guard(handleLock);
    auto it = handleSet.find(value);
    if (it == handleSet.end()) return false;
    handle = it->value;
    handleSet.erase(it);
    auto low = map32.find(uint32_t(value));
    // The entry may belong to another handle: 0x100001230 and 0x200001230 share the low half
    // 0x1230, and removing the later one must leave the earlier one's entry.
    if (low != map32.end() && low->value == handle) map32.erase(low);
  }
  // The set's reference goes outside the lock: the object's destructor may
  // forward a call.
  handle->release();
  return true;
}

uint64_t W32HandleTable::find(const _Closure<bool(W32ObjectHandle*)>& predicate) {
  _W32TaskGuard guard(handleLock);
  for (auto& item : handleSet) {
    W32ObjectHandle* handle = item.value;
    handle->addRef();
    // Runs with handleLock held, so a slow predicate keeps other tasks out of the table.
    const bool match = predicate.invoke(handle);
    handle->release();
    if (match) return item.key;
  }
  return 0;
}

uint64_t W32HandleTable::fromLow32(uint32_t value) {
  _W32TaskGuard guard(handleLock);
  auto it = map32.find(value);
  return it != map32.end() ? reinterpret_cast<uint64_t>(it->value) : 0;
}

W32CountedObject* W32HandleTable::objectOf(uint64_t value) {
  _W32TaskGuard guard(handleLock);
  auto it = handleSet.find(value);
  if (it == handleSet.end()) return nullptr;
  W32ObjectHandle* handle = it->value;
  // A live handle at 0x1000 holds 0x1000 ^ kW32HandleValidationTag; its destructor leaves plain
  // 0x1000, which fails here.
  if (handle->validation != (value ^ kW32HandleValidationTag)) return nullptr;
  return handle->object.get();
}

_Ptr<W32CountedObject> W32HandleTable::hold(uint64_t value) {
  _W32TaskGuard guard(handleLock);
  auto it = handleSet.find(value);
  if (it == handleSet.end()) return _Ptr<W32CountedObject>();
  W32ObjectHandle* handle = it->value;
  if (handle->validation != (value ^ kW32HandleValidationTag)) return _Ptr<W32CountedObject>();
  // The returned _Ptr is built before guard is destroyed, so the reference exists before remove
  // can take the lock.
  return handle->object;
}

uint64_t W32HandleTable::addForAddress(uint64_t address, W32CountedObject* object) {
  auto* handle = new W32ObjectHandle(object);
  handle->addRef();
  _W32TaskGuard guard(addressLock);
  if (!addressMap.insert(address, handle).inserted) {
    // The existing entry stays.
    W32ObjectHandle* existing = addressMap.find(address)->value;
    // Drops the new handle's only reference and with it its hold on object; the caller gets a
    // handle that may refer to a different object than the one passed.
    handle->release();
    return reinterpret_cast<uint64_t>(existing);
  }
  return reinterpret_cast<uint64_t>(handle);
}

bool W32HandleTable::removeAddress(uint64_t address) {
  W32ObjectHandle* handle = nullptr;
  {
    _W32TaskGuard guard(addressLock);
    auto it = addressMap.find(address);
    if (it == addressMap.end()) return false;
    handle = it->value;
    addressMap.erase(it);
  }
  handle->release();
  return true;
}

W32ObjectHandle* W32HandleTable::findAddress(uint64_t address) {
  _W32TaskGuard guard(addressLock);
  auto it = addressMap.find(address);
  return it != addressMap.end() ? it->value : nullptr;
}

W32ObjectHandle* W32HandleTable::findOrCreateForAddress(uint64_t address,
                                                        const _Closure<W32CountedObject*()>& factory) {
  _W32TaskGuard guard(addressLock);
  auto it = addressMap.find(address);
  if (it != addressMap.end()) return it->value;
  // The factory runs under addressLock, so two tasks that meet at one address cannot both create
  // an object for it.
  auto* handle = new W32ObjectHandle(factory.invoke());
  handle->addRef();
  addressMap.insert(address, handle);
  return handle;
}

// Appends at the tail. The object must not be linked yet, since its next and previous are
// overwritten.
void W32HandleTable::linkObject(W32CountedObject* object) {
  _RefCounting<W32CountedObject>::addRef(object);
  _W32TaskGuard guard(objectListLock);
  if (objectList.next == nullptr) objectList.next = objectList.previous = &objectList;
  object->previous = objectList.previous;
  object->next = &objectList;
  objectList.previous->next = object;
  objectList.previous = object;
}

bool W32HandleTable::unlinkObject(W32CountedObject* object) {
  {
    _W32TaskGuard guard(objectListLock);
    // A null next marks an unlinked object, so a second call cannot drop the list's reference
    // twice.
    if (object->next == nullptr) return false;
    object->previous->next = object->next;
    object->next->previous = object->previous;
    object->next = object->previous = nullptr;
  }
  _RefCounting<W32CountedObject>::release(object);
  return true;
}

int32_t W32HandleTable::handleCount() {
  _W32TaskGuard guard(handleLock);
  return handleSet.size();
}

int32_t W32HandleTable::addressCount() {
  _W32TaskGuard guard(addressLock);
  return addressMap.size();
}

W32WindowsHandle::W32WindowsHandle(uint64_t windowsHandle)
    : windowsHandle(windowsHandle), owner(W32Process::current()) {}

// Runs on the last release, for instance from W32HandleTable::remove, which has left its lock by
// then.
W32WindowsHandle::~W32WindowsHandle() {
  // A closing process's application closes its own handles; a failed
  // forward is not reported.
  if (owner == nullptr || owner->closing != 0 || Task::current() == nullptr) return;
  W32::_RpcForward<W32::Handle>::call("kernel32.dll", "CloseHandle", windowsHandle);
}

}  // namespace QXC
