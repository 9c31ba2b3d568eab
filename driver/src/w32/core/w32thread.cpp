#include "w32/core/w32thread.h"

#include "w32/core/w32handles.h"
#include "w32/core/w32process.h"

#include "cpl/blockalloc.h"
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

W32ThreadMgr::~W32ThreadMgr() {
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

uint32_t W32ThreadMgr::tlsAlloc(int32_t kind) {
  uint32_t index = kNoIndex;
  {
    _SpinGuard guard(tlsLock);
    uint64_t& bitmap = kind == kTls ? tlsBitmap : flsBitmap;
    if (bitmap != ~0ull) {
      index = uint32_t(__builtin_ctzll(~bitmap));
      bitmap |= 1ull << index;
    }
  }
  if (index == kNoIndex) return index;
  // Taken after the TLS lock is released: the two are never held together.
  _W32TaskGuard guard(managerLock);
  for (auto& item : threadIds) {
    (kind == kTls ? item.value->tlsSlots : item.value->flsSlots)[index] = nullptr;
  }
  return index;
}

bool W32ThreadMgr::tlsFree(uint32_t index, int32_t kind) {
  _SpinGuard guard(tlsLock);
  uint64_t& bitmap = kind == kTls ? tlsBitmap : flsBitmap;
  if (index >= W32Thread::kSlots || (bitmap & (1ull << index)) == 0) return false;
  bitmap &= ~(1ull << index);
  return true;
}

}  // namespace QXC
