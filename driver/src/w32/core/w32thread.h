// The Win32 thread model of kernel DLLs on real-time tasks: a W32Thread
// record for every task that calls a Win32 function, found through the
// task's RPC connection, whose id is that of the application's server
// thread bound to the connection; and the process's thread manager with
// its maps of records and the bitmaps of thread- and fiber-local slots.
#pragma once

#include "w32/core/w32countedobject.h"
#include "w32/core/w32threadlocal.h"

#include "kernel/tasksync.h"
#include "klock.h"
#include "kptr.h"
#include "ktree.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

class RpcConnection;
class Task;
class W32ThreadPool;

class W32Thread : public _W32CountedObject<kW32Thread> {
 public:
  static constexpr uint32_t kSlots = 64;

  explicit W32Thread(uint32_t id, uint64_t affinity = 0) : affinityMask(affinity), threadId(id) {}
  ~W32Thread() override = default;

  // The record of the calling task (never null at task level: a task that
  // cannot get an RPC connection is ended by the RPC layer).
  static W32Thread* current();
  uint32_t getThreadId() const { return threadId; }
  // The task bound to this thread's id now, or null.
  Task* task() const;
  // The previous suspend count, or 0xFFFFFFFF when refused (no task, or the
  // calling thread itself).
  uint32_t suspend();
  uint32_t resume();

  static void* operator new(size_t size);
  static void operator delete(void* thread);

  uint64_t affinityMask;
  void* tlsSlots[kSlots] = {};
  void* flsSlots[kSlots] = {};
  TaskMutex threadLock;
  int32_t suspendCount = 0;
  uint32_t threadId;
  int64_t lastSwitchTime = 0;
  int32_t switchBackOff = 0;
  // The caches of the string and locale exports, by key.
  W32ThreadLocalStore localObjects;
};

class W32ThreadMgr {
 public:
  enum : int32_t { kTls = 0, kFls = 1 };
  static constexpr uint32_t kNoIndex = 0xFFFFFFFF;

  // New records take the process's affinity mask as it is then.
  explicit W32ThreadMgr(const uint64_t* processAffinity);
  ~W32ThreadMgr();
  W32ThreadMgr(const W32ThreadMgr&) = delete;
  W32ThreadMgr& operator=(const W32ThreadMgr&) = delete;

  // The record of the task holding connection, made on its first call.
  W32Thread* currentThread(RpcConnection* connection);
  // A thread whose task started before its id was known.
  void registerTask(Task* task, W32Thread* thread);
  // Moves an ending thread to the ended list; false when it is unknown.
  bool retire(W32Thread* thread);
  // The eligible real-time CPU with the fewest Win32 threads, or the
  // caller's CPU (-1 without one).
  int32_t chooseCpu();

  // The lowest free slot of kind, cleared in every known thread, or kNoIndex.
  uint32_t tlsAlloc(int32_t kind);
  bool tlsFree(uint32_t index, int32_t kind);

  // The process's thread pool, which goes first.
  W32ThreadPool* pool;
  TaskMutex managerLock;
  _Map<uint32_t, _Ptr<W32Thread>> threadIds;
  _Map<Task*, _Ptr<W32Thread>> tasks;
  _Vector<_Ptr<W32Thread>> endedThreads;
  SpinLock tlsLock;
  uint64_t tlsBitmap = 0;
  uint64_t flsBitmap = 0;
  // The callback FlsAlloc gave each fiber-local slot (PE code, Microsoft
  // convention), called with a thread's value when the thread ends.
  using FlsCallback = void(__attribute__((ms_abi)) *)(void* value);
  FlsCallback flsCallbacks[64] = {};

 private:
  const uint64_t* affinity_;
};

}  // namespace QXC
