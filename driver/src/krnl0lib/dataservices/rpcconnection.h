// The remote-procedure-call channel into an application: per process its
// master (the pipe on which new connections are asked for), per server
// thread of the application a connection, bound to one real-time task at a
// time. A request is one record in the connection's pipe; the task waits for
// the answer and serves the callbacks that come meanwhile.
//
// A wait for an answer has a limit: it looks every kRpcWaitSlice whether the
// server thread has ended (its connection abandoned), RPC was disabled or
// the pipe is gone, and gives up after kRpcAnswerSlices slices without an answer.
#pragma once

#include "klist.h"
#include "klock.h"
#include "kernel/rpcrecords.h"
#include "kernel/task.h"
#include "kernel/tasksync.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/frame/sharedmemhandle.h"
#include "ktree.h"

#include <cstdint>

namespace QXC {

// In the tasks' time units of 100 ns: 100 ms slices, 10 s in all.
constexpr int32_t kRpcWaitSlice = 1000000;
constexpr int32_t kRpcAnswerSlices = 100;

// A request the application serves now, whose kernel block the copy
// entries may touch (within count bytes).
struct RpcOutstanding {
  int32_t type = -1;
  uint64_t kernelAddress = 0;
  int32_t count = 0;
};

class RpcMaster;

class RpcConnection {
 public:
  struct RemoteBlock {
    uint64_t appAddress;
    uint8_t owned;
  };

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* memory) { _freeBlock(memory); }
  ~RpcConnection();

  // The calling task's connection, bound on first use; a task that cannot
  // get one is ended (never returns null).
  static RpcConnection* current();
  // Returns the task's connection to the idle list; always true.
  static bool releaseCurrent();

  bool checkInitialized();
  // One request (record of size bytes) and its answer, whose expected type
  // is in answer's first word; answer receives up to kRpcRecordBytes.
  bool sendRequest(const void* request, int32_t size, void* answer, const RpcOutstanding& outstanding = {});
  bool sendResponse(const RpcCallbackReply& reply);
  void _execCallback(const RpcCallbackRecord& record);

  // The window heap and the remote blocks.
  void* alloc(int32_t size, void* localBuffer);
  void free(void* pointer);
  uint64_t toRemote(const void* pointer) const;
  int32_t readRemoteStringA(uint64_t address, char** out);
  int32_t readRemoteStringW(uint64_t address, char16_t** out);
  // A block of strings ended by an empty one (an environment block), narrow
  // or of 16-bit units; the copy is the caller's (_freeBlock).
  int32_t readRemoteStringBlock(uint64_t address, bool wide, void** out);

  // The application's export dllName!exportName called with slotCount
  // 8-byte argument slots in block (a block the application reaches, or
  // null); 0 and the function's value, or the failure's code.
  int32_t callFunction(const char* dllName, const char* exportName, const void* block, int32_t slotCount,
                       uint64_t* result);
  // A thunk in the application that calls function (this platform's
  // convention, up to six 64-bit arguments) back on the waiting task.
  int32_t makeThunk(uint64_t function, int32_t argumentCount, int32_t copyKind, uint64_t* thunk);
  // size bytes of application memory at appAddress copied into target.
  int32_t copyFromApplication(uint64_t appAddress, void* target, int32_t size);

  int32_t pipeHandle = 0;
  int32_t requestEvent = 0;
  int32_t responseEvent = 0;
  _Map<uint64_t, RemoteBlock> remoteBlocks;
  int32_t threadId = 0;
  uint64_t windowApp = 0;
  uint64_t windowKernel = 0;
  int32_t windowSize = kRpcWindowSize;
  uint64_t* windowAnchor = nullptr;  // holds the kernel address of the first block
  void* w32Thread = nullptr;
  volatile uint8_t abandoned = 0;
  // The request being served, for the copy entries' checks.
  RpcOutstanding outstanding;
  // The window's shared-memory object, held while the connection lives.
  _Held<KrnlSharedMem> window;
  RpcMaster* master = nullptr;
  // The kernel copy that slot 119 made for the text copy outstanding.
  volatile uint64_t textCopy = 0;

  uint16_t* _header(uint32_t unit) const;

 private:
  bool _put(const void* record);
  bool _take(void* record);
  bool _awaitAnswer();
  // The block header at unit as the window holds it; false when it does not
  // describe a block inside the window.
  bool _blockAt(uint32_t unit, uint32_t* size, bool* used, bool* last) const;
  int32_t _readRemoteString(uint64_t address, uint16_t flags, void** out);
};

class RpcMaster final : public ProcessRpcState {
 public:
  RpcMaster(int32_t pipe, int32_t request, int32_t response);
  ~RpcMaster() override;
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* memory) { _freeBlock(memory); }

  // The master of process, or null.
  static RpcMaster* of(Process* process);

  RpcConnection* acquireConnection();
  bool releaseConnection();
  RpcConnection* connect();
  bool exchange(const void* request, int32_t size, void* answer);
  int32_t abandonThread(int32_t threadId);
  // The abandoned connection of task, taken from the master, or null.
  RpcConnection* takeAbandoned(Task* task);
  void forget(RpcConnection* connection);
  // A connection whose text copy to the kernel is outstanding and has no
  // kernel copy yet.
  RpcConnection* awaitingTextCopy();
  // The connection bound to task, or null.
  RpcConnection* boundTo(Task* task);
  // True when the process's connections have a request outstanding of this
  // type whose kernel block holds [address, address + count).
  bool outstandingCovers(int32_t type, uint64_t address, int32_t count);
  // Kernel functions named by thunk requests, which callbacks may call, with
  // the callback kind the request gave (0 a function of the driver, 1 to 5
  // a kernel DLL's window procedure or enumeration callback).
  void noteThunkFunction(uint64_t function, int32_t kind = 0);
  bool knowsThunkFunction(uint64_t function);
  // The kind noted with function; -1 when no thunk request named it.
  int32_t thunkKind(uint64_t function);
  // Kernel copies made by slot 25, which slot 36 may release.
  void noteCallbackCopy(uint64_t address);
  bool takeCallbackCopy(uint64_t address);

  int32_t pipeHandle;
  int32_t requestEvent;
  int32_t responseEvent;
  // Set when RPC was disabled or enabled again: waits on it end. Such a
  // master stays with the process until it ends (tasks may still wait on
  // it), as the one a newer master replaced.
  volatile uint8_t disabled = 0;
  RpcMaster* previous = nullptr;
  TaskMutex lock;
  _Map<Task*, RpcConnection*> bound;
  _Map<Task*, RpcConnection*> abandoned;
  _OldList<RpcConnection*, _Allocator<RpcConnection*>> idle;
  // Guards the two tables below, which Windows threads read too.
  SpinLock tablesLock;
  // Every connection of the master, which owns them.
  _Map<RpcConnection*, uint8_t> all;
  _Map<uint64_t, uint8_t> thunkFunctions;
  _Map<uint64_t, uint8_t> callbackCopies;
};

}  // namespace QXC
