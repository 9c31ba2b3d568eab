/*
 * Gives a calling task its thread record, finds the task behind a record again, and keeps suspend
 * counts, CPU choice and local-slot bitmaps. A lookup goes from the pointer cached in the RPC
 * connection to the manager's map by id, then to records registered by task before their id was
 * known. The way back, from record to task, scans the RPC master's bindings under its lock. That
 * lock is taken while threadLock or managerLock is held, so the order must not be reversed.
 */
#include "w32/core/w32thread.h"

#include "w32/core/w32handles.h"
#include "w32/core/w32process.h"
#include "w32/core/w32threadpool.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "hw/cpus.h"
#include "kernel/taskdispatcher.h"
#include "qxerror.h"
#include "kernel/task.h"
#include "krnl0lib/dataservices/rpcconnection.h"

namespace QXC {

void* W32Thread::operator new(size_t size) { return _allocBlock(size); }
void W32Thread::operator delete(void* thread) { _freeBlock(thread); }

W32Thread* W32Thread::current() {
  RpcConnection* connection = RpcConnection::current();
  if (connection->w32Thread != nullptr) return static_cast<W32Thread*>(connection->w32Thread);
  W32Process* process = W32Process::current();
  return process != nullptr ? process->threads.currentThread(connection) : nullptr;
}

Task* W32Thread::task() const {
  Process* process = Process::current();
  RpcMaster* master = process != nullptr ? RpcMaster::of(process) : nullptr;
  if (master == nullptr) {
    _reportError(QXERROR_FAILED, "W32ThreadMgr; RpcMaster not available", "w32thread", __LINE__);
    return nullptr;
  }
  Task* found = nullptr;
  _W32TaskGuard guard(master->lock);
  for (auto& item : master->bound) {
    if (uint32_t(item.value->threadId) == threadId) {
      found = item.key;
      break;
    }
  }
  return found;
}

// Suspensions nest: the first call, with a count of 0, sets TASK_SUSPENDED and reschedules the
// task, and later ones just raise the count. Two calls return 0 and then 1 and leave suspendCount
// at 2.
uint32_t W32Thread::suspend() {
  _W32TaskGuard guard(threadLock);
  Task* bound = task();
  if (bound == nullptr || bound == Task::current()) return 0xFFFFFFFF;
  const int32_t previous = suspendCount;
  suspendCount = previous + 1;
  if (previous == 0) {
    // The dispatcher and other CPUs change the same state word.
    __atomic_fetch_or(&bound->state, TASK_SUSPENDED, __ATOMIC_SEQ_CST);
    bound->reschedule();
  }
  return uint32_t(previous);
}

uint32_t W32Thread::resume() {
  _W32TaskGuard guard(threadLock);
  Task* bound = task();
  if (bound == nullptr || bound == Task::current()) return 0xFFFFFFFF;
  const int32_t previous = suspendCount;
  if (previous == 0) return 0;
  suspendCount = previous - 1;
  // Only the step from 1 to 0 clears the state bit: with a count of 2 this call returns 2, leaves
  // 1 and the task stays suspended.
  if (previous == 1) {
    __atomic_fetch_and(&bound->state, ~TASK_SUSPENDED, __ATOMIC_SEQ_CST);
    bound->reschedule();
  }
  return uint32_t(previous);
}

W32ThreadMgr::W32ThreadMgr(const uint64_t* processAffinity) : pool(new W32ThreadPool), affinity_(processAffinity) {}

W32ThreadMgr::~W32ThreadMgr() {
  delete pool;
  pool = nullptr;
  threadIds.clear();
  tasks.clear();
  endedThreads.clear();
}

W32Thread* W32ThreadMgr::currentThread(RpcConnection* connection) {
  if (connection->w32Thread != nullptr) return static_cast<W32Thread*>(connection->w32Thread);
  const uint32_t id = uint32_t(connection->threadId);
  W32Thread* thread = nullptr;
  {
    _W32TaskGuard guard(managerLock);
    auto known = threadIds.find(id);
    if (known != threadIds.end()) {
      thread = known->value.get();
    } else if (auto started = tasks.find(Task::current()); started != tasks.end()) {
      // The id is now known, so the record moves from tasks to threadIds. The new entry is made
      // before the old one is erased, so a reference holds throughout.
      thread = started->value.get();
      thread->threadId = id;
      threadIds[id] = started->value;
      tasks.erase(started);
    } else {
      thread = new W32Thread(id, *affinity_);
      threadIds[id] = _Ptr<W32Thread>(thread);
    }
  }
  // Read and written only by the task that holds the connection.
  connection->w32Thread = thread;
  return thread;
}

void W32ThreadMgr::registerTask(Task* task, W32Thread* thread) {
  _W32TaskGuard guard(managerLock);
  if (tasks.find(task) == tasks.end()) tasks[task] = _Ptr<W32Thread>(thread);
}

// The reference goes to endedThreads before the map entry is erased, so the record outlives its
// removal. The pointer comparison guards against an id that now belongs to another record.
bool W32ThreadMgr::retire(W32Thread* thread) {
  _W32TaskGuard guard(managerLock);
  auto known = threadIds.find(thread->threadId);
  if (known != threadIds.end() && known->value.get() == thread) {
    endedThreads.append(known->value);
    threadIds.erase(known);
    return true;
  }
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    if (it->value.get() == thread) {
      endedThreads.append(it->value);
      tasks.erase(it);
      return true;
    }
  }
  return false;
}

// The caller's CPU is the starting answer and stays when no CPU is eligible. With counts 2, 1, 1
// on three eligible CPUs the strict comparison picks index 1, the lower of the tied ones.
int32_t W32ThreadMgr::chooseCpu() {
  Cpus* cpus = Cpus::_current;
  if (cpus == nullptr) return -1;
  const int32_t n = cpus->cpuCount() < 64 ? cpus->cpuCount() : 64;
  int32_t counts[64] = {};
  int32_t result = -1;
  if (Task* own = Task::current(); own != nullptr && own->dispatcher != nullptr) result = own->dispatcher->cpuIndex;
  {
    _W32TaskGuard guard(managerLock);
    for (auto& item : threadIds) {
      Task* bound = item.value->task();
      if (bound != nullptr && bound->dispatcher != nullptr && bound->dispatcher->cpuIndex >= 0 &&
          bound->dispatcher->cpuIndex < n) {
        ++counts[bound->dispatcher->cpuIndex];
      }
    }
  }
  int32_t best = 0x7FFFFFFF;
  for (int32_t i = 0; i < n; ++i) {
    Cpu* cpu = cpus->cpu(i);
    const bool eligible = ((*affinity_ >> i) & 1) != 0 && cpu != nullptr && cpu->isRealTimeCapable();
    if (eligible && counts[i] < best) {
      best = counts[i];
      result = i;
    }
  }
  return result;
}

uint32_t W32ThreadMgr::tlsAlloc(int32_t kind) {
  uint32_t index = kNoIndex;
  {
    _SpinGuard guard(tlsLock);
    uint64_t& bitmap = kind == kTls ? tlsBitmap : flsBitmap;
    if (bitmap != ~0ull) {
      // The lowest clear bit: a bitmap of 0b1011 gives index 2. A full bitmap is excluded above,
      // as the builtin is undefined for 0.
      index = uint32_t(__builtin_ctzll(~bitmap));
      bitmap |= 1ull << index;
    }
  }
  if (index == kNoIndex) return index;
  // Taken after the TLS lock is released: the two are never held together.
  _W32TaskGuard guard(managerLock);
  // A value left by the slot's previous user would otherwise show through, since tlsFree clears
  // only the bit.
  for (auto& item : threadIds) {
    (kind == kTls ? item.value->tlsSlots : item.value->flsSlots)[index] = nullptr;
  }
  return index;
}

bool W32ThreadMgr::tlsFree(uint32_t index, int32_t kind) {
  _SpinGuard guard(tlsLock);
  uint64_t& bitmap = kind == kTls ? tlsBitmap : flsBitmap;
  // The range test comes first, because shifting by 64 or more is undefined.
  if (index >= W32Thread::kSlots || (bitmap & (1ull << index)) == 0) return false;
  bitmap &= ~(1ull << index);
  return true;
}

}  // namespace QXC
