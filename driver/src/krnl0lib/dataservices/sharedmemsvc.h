// Shared memory: one block that an application and the real-time kernel both
// address, behind a handle of type 6. The mapped kind is driver memory (pool
// or physically contiguous) mapped into the application; the locked kind is
// an application buffer locked and mapped into system space. A named block is
// shared by every creator of the name and lives as long as some handle refers
// to it.
//
// Every handle keeps its own application view: two processes that share a
// name each see the block at their own address, and closing one handle
// removes only that handle's view (from the process that made it). A locked
// block stays locked until its last handle goes.
#pragma once

#include "kernel/krnlcontainer.h"
#include "kernel/krnlobject.h"
#include "kernel/qxflags.h"
#include "hw/sysbasics.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/sharedmemhandle.h"
#include "ktree.h"
#include "nt/mm.h"
#include "nt/process.h"

#include <cstdint>

namespace QXC {

// One view of a block in an application process.
struct AppView {
  uint64_t address = 0;
  PEPROCESS process = nullptr;  // referenced while the view exists
};

// The memory itself, reference-counted; several handle objects may refer to
// one. The release hook runs when only one reference (the share master's)
// is left.
class UserSharedMemory {
 public:
  virtual ~UserSharedMemory() = default;
  // Removes view (made by attach for one handle) and what create did once
  // the last view is gone.
  virtual void release(AppView* view) = 0;
  virtual int32_t create(uint32_t size, uint32_t flags, uint64_t appBuffer) = 0;
  // Makes the memory visible to the calling application; view receives it.
  virtual int32_t attach(uint32_t size, uint32_t flags, uint64_t appBuffer, AppView* view) = 0;

  void addReference() { __atomic_add_fetch(&references, 1, __ATOMIC_ACQ_REL); }
  // Deletes the object with its last reference.
  void dropReference();

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* memory) { _freeBlock(memory); }

  volatile int32_t references = 1;
  _Delegate<void(UserSharedMemory*)> releaseHook;
  uint64_t appAddress = 0;  // the latest attach's
  uint64_t sysAddress = 0;
  uint32_t size = 0;
};

class MappedSharedMem final : public UserSharedMemory {
 public:
  struct Block {
    void* system;
    MDL* mdl;
    uint32_t size;
    uint32_t flags;
    volatile int32_t mapCount;
  };
  ~MappedSharedMem() override;
  void release(AppView* view) override;
  int32_t create(uint32_t size, uint32_t flags, uint64_t appBuffer) override;
  int32_t attach(uint32_t size, uint32_t flags, uint64_t appBuffer, AppView* view) override;

  Block* block = nullptr;

 private:
  void _freeBlock();
};

class LockedSharedMem final : public UserSharedMemory {
 public:
  ~LockedSharedMem() override;
  void release(AppView* view) override;
  int32_t create(uint32_t size, uint32_t flags, uint64_t appBuffer) override;
  int32_t attach(uint32_t size, uint32_t flags, uint64_t appBuffer, AppView* view) override;

  MDL* mdl = nullptr;

 private:
  void _unlock();
};

// The name table's entry: holds the named block while some handle uses it.
struct ShareMaster {
  ShareMaster() { KeInitializeMutex(&mutex, 0); }
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* master) { _freeBlock(master); }

  KMUTEX mutex;
  UserSharedMemory* object = nullptr;
};

// The mapped kind (locked = false) and the locked kind over an application
// buffer (locked = true) share one handle class: only the block differs.
class KrnlUserSharedMem : public KrnlSharedMem {
 public:
  KrnlUserSharedMem(int32_t type, const _string<char>& name, uint32_t flags, uint32_t size, bool locked,
                    uint64_t appBuffer);
  ~KrnlUserSharedMem() override;
  int32_t init() override { return createObject(); }
  uint64_t getAppAddress() const override { return view.address; }
  uint64_t getSysAddress() const override { return object != nullptr ? object->sysAddress : 0; }
  // Never more than the block: a second creator of a name may ask for more.
  uint32_t getSize() const override { return object != nullptr && object->size < size ? object->size : size; }
  int32_t createObject();

  UserSharedMemory* object = nullptr;
  uint32_t size;
  uint8_t locked;
  uint64_t appBuffer;
  AppView view;

 private:
  UserSharedMemory* _newObject() const;
};

class KrnlMappedMem final : public KrnlUserSharedMem {
 public:
  KrnlMappedMem(int32_t type, const _string<char>& name, uint32_t flags, uint32_t size)
      : KrnlUserSharedMem(type, name, flags, size, false, 0) {}
};

class KrnlLockedMem final : public KrnlUserSharedMem {
 public:
  KrnlLockedMem(int32_t type, const _string<char>& name, uint32_t flags, uint32_t size, uint64_t appBuffer)
      : KrnlUserSharedMem(type, name, flags, size, true, appBuffer) {}
};

// An application buffer locked for the remote-procedure-call channel.
class KrnlLockedSharedMem final : public KrnlSharedMem {
 public:
  KrnlLockedSharedMem(int32_t type, const _string<char>& name, uint32_t flags);
  ~KrnlLockedSharedMem() override;
  void cleanup() override;
  // Unregisters the locked area, unlocks the pages and frees the MDL.
  void _unlock();
  uint64_t getAppAddress() const override { return appAddress; }
  uint64_t getSysAddress() const override { return sysAddress; }
  uint32_t getSize() const override { return size; }
  // Locks size bytes at buffer into system space; 0 or the lock's code.
  int32_t lock(uint64_t buffer, uint32_t size);

  uint64_t appAddress = 0;
  uint64_t sysAddress = 0;
  uint32_t size = 0;
  MDL* mdl = nullptr;
};

using OldSharedMemList = _KrnlContainer<KrnlLockedSharedMem, _OldList<KrnlLockedSharedMem*, _Allocator<KrnlLockedSharedMem*>>>;

class SharedMemSvc final : public Service, public _SingleInstance<SharedMemSvc>, public OldSharedMemList {
 public:
  SharedMemSvc();
  ~SharedMemSvc() override;
  const char* getName() const override { return "SharedMemSvc"; }

  // The master of name, made empty when there is none; never removed.
  ShareMaster* master(const _string<char>& name);

  _Map<_string<char>, ShareMaster*> names;
  Mutex namesMutex;
};

int QX_createMappedSharedMem(int32_t* phHandle, const char* name, int32_t size, int32_t flags);
int QX_createLockedSharedMem(int32_t* phHandle, const char* name, int32_t size, int32_t flags);
int QX_createSharedMemEx(int32_t* phHandle, const char* pName, int32_t size, int32_t flags);
int QX_getSharedMem(void** ppPtr, const char* pName);
int QX_getSharedMemEx(int32_t handle, void** ppPtr, int32_t flags);
int QX_freeSharedMemEx(int32_t handle, int32_t flags);
int QX_querySharedMemInfo(int32_t handle, void* pInfo, int32_t flags);
int QX_readMem(void* pBuffer, void* pAppPtr, int32_t size, int32_t offset);
int QX_writeMem(void* pBuffer, void* pAppPtr, int32_t size, int32_t offset);

}  // namespace QXC
