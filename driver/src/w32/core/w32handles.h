// The HANDLEs that kernel DLLs receive: a small validated object per handle,
// whose address is the HANDLE value, referring to a counted object; the
// per-process table that owns them, its map of 32-bit values and its map of
// objects that DLL code embeds in its own memory; and the object that wraps
// a real handle of the application process.
#pragma once

#include "kclosure.h"
#include "kernel/tasksync.h"
#include "ktree.h"
#include "w32/core/w32countedobject.h"

#include <cstdint>

namespace QXC {

class W32Process;

// XORed with an object's own address into its validation word.
constexpr uint64_t kW32HandleValidationTag = 0x5A3C96E1F00DBA11ull;

// The pseudo handles of the current process and the current thread.
constexpr int64_t kW32CurrentProcess = -1;
constexpr int64_t kW32CurrentThread = -2;

class W32ValidatedObject {
 public:
  W32ValidatedObject() : validation(reinterpret_cast<uint64_t>(this) ^ kW32HandleValidationTag) {}
  // A stale pointer to a destroyed object no longer validates.
  virtual ~W32ValidatedObject() { validation = reinterpret_cast<uint64_t>(this); }
  W32ValidatedObject(const W32ValidatedObject&) = delete;
  W32ValidatedObject& operator=(const W32ValidatedObject&) = delete;

  volatile uint64_t validation;
};

class W32ObjectHandle : public W32ValidatedObject {
 public:
  explicit W32ObjectHandle(W32CountedObject* object) : object(object) {}
  ~W32ObjectHandle() override = default;

  void addRef() { __atomic_add_fetch(&refCount, 1, __ATOMIC_SEQ_CST); }
  void release() {
    if (__atomic_sub_fetch(&refCount, 1, __ATOMIC_SEQ_CST) == 0) delete this;
  }
  // The object of a handle value of the calling process, or null: the value
  // must be in the process's handle set and carry its validation word.
  // Memory at the value is read only for values found in the set.
  static W32CountedObject* validate(uint64_t value);
  // The same against a given process (tests and process-less callers).
  static W32CountedObject* validateIn(W32Process* process, uint64_t value);
  // validate with a reference held for the caller.
  static _Ptr<W32CountedObject> hold(uint64_t value);

  volatile int32_t refCount = 0;
  _Ptr<W32CountedObject> object;
};

class W32HandleTable {
 public:
  W32HandleTable() = default;
  ~W32HandleTable();
  W32HandleTable(const W32HandleTable&) = delete;
  W32HandleTable& operator=(const W32HandleTable&) = delete;

  // A new handle for object; register32 also enters its low 32 bits.
  uint64_t add(W32CountedObject* object, bool register32);
  bool remove(uint64_t handle);
  // The first handle in address order for which predicate answers true.
  uint64_t find(const _Closure<bool(W32ObjectHandle*)>& predicate);
  // The handle registered for the low 32 bits of value, or 0.
  uint64_t fromLow32(uint32_t value);
  // Whether value is a handle of this table; its object when it is.
  W32CountedObject* objectOf(uint64_t value);
  // The same with a reference taken under the handle lock, so that a close
  // by another task cannot free the object while the caller uses it.
  _Ptr<W32CountedObject> hold(uint64_t value);

  uint64_t addForAddress(uint64_t address, W32CountedObject* object);
  bool removeAddress(uint64_t address);
  W32ObjectHandle* findAddress(uint64_t address);
  W32ObjectHandle* findOrCreateForAddress(uint64_t address, const _Closure<W32CountedObject*()>& factory);

  // The process's counted-object list (objects DLL code embeds in its own
  // memory, created on their first use); the list holds one reference.
  void linkObject(W32CountedObject* object);
  // Unlinks object and drops the list's reference; false when not linked.
  bool unlinkObject(W32CountedObject* object);

  template <typename Lambda>
  uint64_t findIf(const Lambda& predicate) {
    return find(_LambdaClosure<Lambda, decltype(&Lambda::operator())>(predicate));
  }
  template <typename Lambda>
  W32ObjectHandle* findOrCreateForAddressWith(uint64_t address, const Lambda& factory) {
    return findOrCreateForAddress(address, _LambdaClosure<Lambda, decltype(&Lambda::operator())>(factory));
  }

  int32_t handleCount();
  int32_t addressCount();

  _Map<uint64_t, W32ObjectHandle*> handleSet;  // one reference per entry
  _Map<uint32_t, W32ObjectHandle*> map32;      // no reference of its own
  TaskMutex addressLock;
  _Map<uint64_t, W32ObjectHandle*> addressMap;  // one reference per entry
  TaskMutex handleLock;
  W32ListNode objectList;  // circular once the first object is linked
  TaskMutex objectListLock;
};

// Takes a task mutex for the scope when the caller is a task; process
// teardown and set-up on a Windows thread have the table to themselves.
class _W32TaskGuard {
 public:
  explicit _W32TaskGuard(TaskMutex& mutex);
  ~_W32TaskGuard();
  _W32TaskGuard(const _W32TaskGuard&) = delete;
  _W32TaskGuard& operator=(const _W32TaskGuard&) = delete;

 private:
  TaskMutex& mutex_;
  bool taken_;
};

// A real handle of the application process.
class W32WindowsHandle : public _W32CountedObject<kW32WindowsHandle> {
 public:
  // Owner: the calling process's W32Process.
  explicit W32WindowsHandle(uint64_t windowsHandle);
  W32WindowsHandle(uint64_t windowsHandle, W32Process* owner) : windowsHandle(windowsHandle), owner(owner) {}
  // Closes the handle in the application unless its process is closing.
  ~W32WindowsHandle() override;

  uint64_t windowsHandle;
  W32Process* owner;
};

}  // namespace QXC
