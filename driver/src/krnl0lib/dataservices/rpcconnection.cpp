// The RPC connection, its window heap and the process's master.
#include "krnl0lib/dataservices/rpcconnection.h"

#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kernel/qxflags.h"
#include "kernel/task.h"
#include "krnl0lib/dataservices/pipeapi.h"
#include "krnl0lib/dataservices/rpcthreadattach.h"
#include "krnl0lib/realtime/eventsvc.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/rpcconnection";
constexpr int32_t kRequestFailed = QXERROR_FAILED;
// The heap counts in units of 4 bytes. A header holds a block's size shifted left by one in 16
// bits, so the window may have at most 32767 units.
constexpr int32_t kWindowUnits = kRpcWindowSize / 4;
// Requests of this many bytes or more skip the window heap in alloc and become remote blocks.
constexpr int32_t kLargeBlock = 4096;

// The first four bytes of a record are its type; memcpy reads them from a byte buffer without
// asking for alignment.
int32_t _typeOf(const void* record) {
  int32_t type;
  std::memcpy(&type, record, 4);
  return type;
}

// Does not return, so callers go on without a check after it. A lock still held here would stay
// held, which is why acquireConnection releases its own first.
[[noreturn]] void _endTask(Process* process, int32_t processError, uint32_t exitCode) {
  if (process != nullptr) process->raiseError(nullptr, processError, 0);
  Task::exitCurrent(exitCode);
}

void _requireTaskLevel(const char* text) {
  if (_executionLevel() != kLevelTask) throw XError(QXERROR_WRONG_CONTEXT, text);
}

// The waits of both pipes: the answer's event, in slices, until the limit or
// until gone() says the other side will not answer.
template <typename Gone>
bool _awaitEvent(int32_t event, Gone&& gone) {
  // With 100 slices of 100 ms the wait ends after about 10 s. gone() is asked only when a slice
  // has timed out, so an answer already signalled is still taken from a side that has just ended.
  for (int32_t slice = 0; slice < kRpcAnswerSlices; ++slice) {
    const int32_t code = QX_waitForEvent(event, int32_t(QXF_NO_CHECK), kRpcWaitSlice);
    if (code == 0) return true;
    // An early end is left to the caller without a report; only the full limit is reported below.
    if (code != QXERROR_TIMEOUT || gone()) return false;
  }
  _reportError(QXERROR_TIMEOUT, "RpcConnection; no answer from the application", kSource, __LINE__);
  return false;
}

}  // namespace

// ---- the master ----------------------------------------------------------------------

RpcMaster::RpcMaster(int32_t pipe, int32_t request, int32_t response)
    : pipeHandle(pipe), requestEvent(request), responseEvent(response) {}

// The connections are deleted through all alone, since bound, abandoned and idle hold the same
// pointers. Deleting previous runs this destructor again, down the whole chain of replaced
// masters. No lock is taken, so no task may still be waiting on the master.
RpcMaster::~RpcMaster() {
  delete previous;
  for (auto i = all.begin(); i != all.end(); i.increment()) delete i->key;
  all.clear();
}

// A process with RPC switched off gives null even if its master still exists, because tasks may
// still be waiting on that one.
RpcMaster* RpcMaster::of(Process* process) {
  if (process == nullptr || process->rpcEnabled == 0) return nullptr;
  return static_cast<RpcMaster*>(process->rpcMaster);
}

// Takes no lock itself; acquireConnection calls it with the lock held.
RpcConnection* RpcMaster::boundTo(Task* task) {
  auto found = bound.find(task);
  return found != bound.end() ? found->value : nullptr;
}

// Looks in three places in turn: the connection already bound to the task, the longest idle one,
// and last a new one from connect(). Whichever is found is bound to the task before the lock is
// released.
RpcConnection* RpcMaster::acquireConnection() {
  _requireTaskLevel("Rpc-connection must be established from task context");
  Task* task = Task::current();
  if (lock.request(0) != 0) return nullptr;
  RpcConnection* connection = boundTo(task);
  if (connection == nullptr && !idle.empty()) {
    connection = *idle.begin();
    idle.erase(idle.begin());
    bound.insert(task, connection);
  }
  bool fresh = false;
  if (connection == nullptr) {
    // The lock stays held through the whole exchange. The master has one pipe and one answer
    // event, so two tasks connecting at once could take each other's answers.
    connection = connect();
    if (connection == nullptr) {
      // Released here because _endTask does not return, and other tasks would then wait on the
      // lock for good.
      lock.release();
      _reportError(kRequestFailed, "No RPC connection available", kSource, __LINE__);
      _endTask(Process::current(), QXERROR_RPC_TASK_ENDED, kRequestFailed);
    }
    bound.insert(task, connection);
    // Only a connection made just now is attached below; one from the idle list went through that
    // when it was first bound.
    fresh = true;
  }
  lock.release();
  // Outside the lock: an entry point may itself call into the application
  // on the connection just bound.
  if (fresh) {
    if (RpcThreadAttach* attach = _rpcThreadAttach()) attach->attachNewThread(Process::current());
  }
  return connection;
}

// The connection itself lives on, with its window and remote blocks, and the next task to need one
// may get it. False means that the lock failed or that nothing was bound.
bool RpcMaster::releaseConnection() {
  _requireTaskLevel("Rpc-connection must be handled in task-context");
  Task* task = Task::current();
  if (lock.request(0) != 0) return false;
  auto found = bound.find(task);
  const bool had = found != bound.end();
  if (had) {
    // Stored in the idle list before the erase, since found is not valid after it.
    idle.append(found->value);
    bound.erase(found);
  }
  lock.release();
  return had;
}

// A bound connection may be in use by its task, so it is only flagged and moved to abandoned. An
// idle one has no user and is deleted at once. An unknown thread still gives 0.
int32_t RpcMaster::abandonThread(int32_t threadId) {
  _requireTaskLevel("Rpc-connection must be handled in task-context");
  if (lock.request(0) != 0) return kRequestFailed;
  bool done = false;
  for (auto i = bound.begin(); i != bound.end() && !done; i.increment()) {
    if (i->value->threadId != threadId) continue;
    // The record stays with its task, which finds the flag on its next use.
    __atomic_store_n(&i->value->abandoned, uint8_t(1), __ATOMIC_RELEASE);
    // It stays in all, so the master still owns it until RpcConnection::current() collects it for
    // its task.
    abandoned.insert(i->key, i->value);
    bound.erase(i);
    done = true;
    break;
  }
  for (auto i = idle.begin(); i != idle.end() && !done; ++i) {
    RpcConnection* connection = *i;
    if (connection->threadId != threadId) continue;
    idle.erase(i);
    // Must come before the delete: all would otherwise keep a dead pointer that the table walks
    // read and the destructor deletes again.
    forget(connection);
    delete connection;
    break;
  }
  lock.release();
  return 0;
}

// Takes the connection out of the abandoned table only. The caller must still call forget() and
// delete it, as RpcConnection::current() does.
RpcConnection* RpcMaster::takeAbandoned(Task* task) {
  if (lock.request(0) != 0) return nullptr;
  RpcConnection* connection = nullptr;
  auto found = abandoned.find(task);
  if (found != abandoned.end()) {
    connection = found->value;
    abandoned.erase(found);
  }
  lock.release();
  return connection;
}

// size must not exceed kRpcRecordBytes, and answer must have room for that many bytes whatever the
// expected answer type. The rest of the request record is sent as zeros.
bool RpcMaster::exchange(const void* request, int32_t size, void* answer) {
  uint8_t record[kRpcRecordBytes] = {};
  std::memcpy(record, request, size_t(size));
  // The record goes in before the event is set, so that the woken side finds it.
  if (_putPipeRecord(pipeHandle, record, kRpcRecordBytes) != 0) return false;
  if (QX_setEvent(requestEvent | QX_FLAG_QUIET) != 0) return false;
  if (!_awaitEvent(responseEvent, [this] { return disabled != 0 || !_pipeOfHandle(pipeHandle); })) return false;
  uint8_t got[kRpcRecordBytes] = {};
  if (_getPipeRecord(pipeHandle, got, kRpcRecordBytes) != 0) return false;
  std::memcpy(answer, got, kRpcRecordBytes);
  return true;
}

// Asks the application for a server thread and checks everything in its answer before a connection
// is built. The result is entered in all but not bound; acquireConnection does that. Null means
// failure.
RpcConnection* RpcMaster::connect() {
  const RpcConnectRecord request{kRpcConnect, 0, kRpcWindowSize};
  uint8_t buffer[kRpcRecordBytes] = {};
  if (!exchange(&request, sizeof request, buffer)) return nullptr;
  RpcConnectAnswer answer;
  std::memcpy(&answer, buffer, sizeof answer);
  if (answer.status != 0) {
    _reportError(answer.status, "Unable to establish RPC connection, server error", kSource, __LINE__);
    return nullptr;
  }
  if (answer.type != kRpcConnectAnswer) {
    _reportError(QXERROR_INVALID_HANDLE, "Unable to establish RPC connection, invalid response type", kSource, __LINE__);
    return nullptr;
  }
  const int32_t invalidData = qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  if (answer.threadId == 0 || answer.pipe == 0 || answer.requestEvent == 0 || answer.responseEvent == 0 ||
      answer.window == 0) {
    _reportError(invalidData, "Unable to establish RPC connection, invalid response data", kSource, __LINE__);
    return nullptr;
  }
  // The connection's pipe carries whole records: items of 72 to 80 bytes.
  {
    // The pipe is held only for this check. The connection keeps just the handle and looks it up
    // again on each use.
    HeldPipe pipe = _pipeOfHandle(answer.pipe);
    if (!pipe || (pipe->shape().kind != kPipeItems && pipe->shape().kind != kPipeLockFreeItems) ||
        pipe->shape().itemSize < int32_t(sizeof(RpcCallbackRecord)) || pipe->shape().itemSize > kRpcRecordBytes) {
      _reportError(invalidData, "Unable to establish RPC connection, invalid response data", kSource, __LINE__);
      return nullptr;
    }
  }
  _Held<KrnlSharedMem> window = _sharedMemOf(answer.window);
  if (window == nullptr) {
    _reportError(QXERROR_INVALID_HANDLE, "Unable to establish RPC connection, cannot retrieve user-mode pointer",
                 kSource, __LINE__);
    return nullptr;
  }
  // Two addresses of the same memory: the heap works through the kernel one, and toRemote turns it
  // into the application's.
  const uint64_t app = window->getAppAddress(), kernel = window->getSysAddress();
  // A window smaller than asked for would let the heap run past its block.
  if (app == 0 || kernel == 0 || window->getSize() < uint32_t(kRpcWindowSize)) {
    _reportError(QXERROR_BAD_VALUE, "Unable to establish RPC connection, invalid pointers (%p, %p)", kSource, __LINE__,
                 reinterpret_cast<void*>(uintptr_t(app)), reinterpret_cast<void*>(uintptr_t(kernel)));
    return nullptr;
  }
  auto* connection = new RpcConnection();
  connection->master = this;
  connection->pipeHandle = answer.pipe;
  connection->requestEvent = answer.requestEvent;
  connection->responseEvent = answer.responseEvent;
  connection->threadId = answer.threadId;
  connection->windowApp = app;
  connection->windowKernel = kernel;
  // Moves the hold into the connection, which keeps the window's memory object alive as long as
  // the heap uses it.
  connection->window = static_cast<_Held<KrnlSharedMem>&&>(window);
  connection->windowAnchor = static_cast<uint64_t*>(_allocBlock(sizeof(uint64_t)));
  *connection->windowAnchor = kernel;
  // One free block over the whole window, the last.
  uint16_t* first = connection->_header(0);
  // Low bit clear means free. The second word says that the block before has size 0, so there is
  // none, and its low bit marks this block as the last.
  first[0] = uint16_t(kWindowUnits * 2);
  first[1] = 1;
  // Entered only when complete, as other threads walk this table under the lock and read the
  // connection's fields.
  _SpinGuard guard(tablesLock);
  all.insert(connection, 1);
  return connection;
}

// Ends the master's ownership without deleting; a connection that is not in the table is ignored.
void RpcMaster::forget(RpcConnection* connection) {
  _SpinGuard guard(tablesLock);
  auto found = all.find(connection);
  if (found != all.end()) all.erase(found);
}

bool RpcMaster::outstandingCovers(int32_t type, uint64_t address, int32_t count) {
  _SpinGuard guard(tablesLock);
  for (auto i = all.begin(); i != all.end(); i.increment()) {
    const RpcOutstanding o = i->key->outstanding;
    if (o.type != type || address < o.kernelAddress || count < 0) continue;
    // For a block at 0x1000 with count 16, address 0x1008 with count 8 gives 8 + 8 = 16 and is
    // covered; count 9 gives 17 and is not.
    if (address - o.kernelAddress + uint64_t(count) <= uint64_t(o.count)) return true;
  }
  return false;
}

RpcConnection* RpcMaster::awaitingTextCopy() {
  _SpinGuard guard(tablesLock);
  for (auto i = all.begin(); i != all.end(); i.increment()) {
    RpcConnection* c = i->key;
    // A text copy has kernel address 0 because its length is not known beforehand.
    // copyFromApplication refuses a null target, so its requests do not match here. Once textCopy
    // is set the connection no longer matches either.
    if (c->outstanding.type == kRpcCopyToKernel && c->outstanding.kernelAddress == 0 && c->textCopy == 0) return c;
  }
  return nullptr;
}

void RpcMaster::noteThunkFunction(uint64_t function, int32_t kind) {
  _SpinGuard guard(tablesLock);
  thunkFunctions.insert(function, uint8_t(kind));
}

bool RpcMaster::knowsThunkFunction(uint64_t function) { return thunkKind(function) >= 0; }

// Kinds are kept as unsigned bytes, so -1 cannot be mistaken for one.
int32_t RpcMaster::thunkKind(uint64_t function) {
  _SpinGuard guard(tablesLock);
  auto it = thunkFunctions.find(function);
  return it != thunkFunctions.end() ? int32_t(it->value) : -1;
}

void RpcMaster::noteCallbackCopy(uint64_t address) {
  _SpinGuard guard(tablesLock);
  callbackCopies.insert(address, 1);
}

// An address can be taken once for each time it was noted as present: the entry is erased here,
// and a second release of it gets false.
bool RpcMaster::takeCallbackCopy(uint64_t address) {
  _SpinGuard guard(tablesLock);
  auto found = callbackCopies.find(address);
  if (found == callbackCopies.end()) return false;
  callbackCopies.erase(found);
  return true;
}

// ---- the connection -------------------------------------------------------------------

RpcConnection::~RpcConnection() {
  // The key is the block's kernel address. Blocks that were the caller's own buffers are not owned
  // and stay untouched; no request goes to the application from here.
  for (auto i = remoteBlocks.begin(); i != remoteBlocks.end(); i.increment()) {
    if (i->value.owned) _freeBlock(reinterpret_cast<void*>(uintptr_t(i->key)));
  }
  remoteBlocks.clear();
  // Nonzero only when a text copy was made but not yet collected by _readRemoteString.
  if (textCopy != 0) _freeBlock(reinterpret_cast<void*>(uintptr_t(textCopy)));
  if (windowAnchor != nullptr) _freeBlock(windowAnchor);
}

// The checks run from the task outwards to its process and master. Each failure ends the task,
// with its own process error where there is a process to record it.
RpcConnection* RpcConnection::current() {
  Task* task = Task::current();
  if (task == nullptr) throw XError(QXERROR_WRONG_CONTEXT, "RPC-connections must be established from RealTimeTask level");
  Process* process = Process::current();
  if (process == nullptr) {
    _reportError(QXERROR_INTERNAL, "RpcConnection; No process context!", kSource, __LINE__);
    Task::exitCurrent(uint32_t(QXERROR_INTERNAL));
  }
  RpcMaster* master = RpcMaster::of(process);
  if (master == nullptr) {
    _reportError(QXERROR_RPC_NOT_ENABLED, "RPC is not enabled for process %X", kSource, __LINE__,
                 unsigned(process->processId));
    _endTask(process, qxErrorCode(QXERROR_RPC_TASK_ENDED, 2), QXERROR_RPC_NOT_ENABLED);
  }
  // Asked before acquireConnection, which would otherwise give the task a new connection although
  // the server thread it was working with is gone.
  if (RpcConnection* gone = master->takeAbandoned(task)) {
    _reportError(QXERROR_INTERNAL, "RpcConnection; Connection abandoned!", kSource, __LINE__);
    master->forget(gone);
    delete gone;
    _endTask(process, qxErrorCode(QXERROR_RPC_TASK_ENDED, 1), uint32_t(QXERROR_INTERNAL));
  }
  return master->acquireConnection();
}

// Makes the same checks as current() but does not look for an abandoned connection. The result is
// true whether or not one was bound.
bool RpcConnection::releaseCurrent() {
  if (Task::current() == nullptr)
    throw XError(QXERROR_WRONG_CONTEXT, "RPC-connections must be established from RealTimeTask level");
  Process* process = Process::current();
  if (process == nullptr) {
    _reportError(QXERROR_INTERNAL, "RpcConnection; No process context!", kSource, __LINE__);
    Task::exitCurrent(uint32_t(QXERROR_INTERNAL));
  }
  RpcMaster* master = RpcMaster::of(process);
  if (master == nullptr) {
    _reportError(QXERROR_RPC_NOT_ENABLED, "RPC is not enabled", kSource, __LINE__);
    _endTask(process, qxErrorCode(QXERROR_RPC_TASK_ENDED, 3), QXERROR_RPC_NOT_ENABLED);
  }
  master->releaseConnection();
  return true;
}

bool RpcConnection::checkInitialized() {
  // connect() refuses a zero application address, so zero here means that the connection was never
  // set up.
  if (windowApp != 0) return true;
  _reportError(kRequestFailed, "Rpc connection not initialized!", kSource, __LINE__);
  // Only a task can be ended; at other levels the caller gets false and has to stop by itself.
  if (_executionLevel() == kLevelTask) _endTask(Process::current(), qxErrorCode(QXERROR_RPC_TASK_ENDED, 4), kRequestFailed);
  return false;
}

bool RpcConnection::_put(const void* record) {
  // Whole records of kRpcRecordBytes are read from the caller's buffer, so shorter structures are
  // first copied into a full one.
  return _putPipeRecord(pipeHandle, record, kRpcRecordBytes) == 0;
}

bool RpcConnection::_take(void* record) { return _getPipeRecord(pipeHandle, record, kRpcRecordBytes) == 0; }

bool RpcConnection::_awaitAnswer() {
  // A removed pipe, an ended server thread or disabled RPC end the wait.
  return _awaitEvent(responseEvent, [this] {
    // The acquire load pairs with the release store in abandonThread. The pipe is looked up by
    // handle each time, so its removal is noticed at the end of a slice.
    return __atomic_load_n(&abandoned, __ATOMIC_ACQUIRE) != 0 || master == nullptr || master->disabled != 0 ||
           !_pipeOfHandle(pipeHandle);
  });
}

// answer is both input and output: its first word gives the expected type on entry, and it must
// hold kRpcRecordBytes. It is overwritten only on success. size must not exceed kRpcRecordBytes.
bool RpcConnection::sendRequest(const void* request, int32_t size, void* answer, const RpcOutstanding& now) {
  uint8_t record[kRpcRecordBytes] = {};
  std::memcpy(record, request, size_t(size));
  const int32_t expected = _typeOf(answer);
  // A callback may make requests of its own meanwhile: the outer one is
  // outstanding again once it is done.
  const RpcOutstanding outer = {outstanding.type, outstanding.kernelAddress, outstanding.count};
  auto restore = [&] {
    outstanding.type = outer.type;
    outstanding.kernelAddress = outer.kernelAddress;
    outstanding.count = outer.count;
  };
  // Set before the record is put, because the application may start serving the request, copies
  // included, as soon as it can read it.
  outstanding.type = now.type;
  outstanding.kernelAddress = now.kernelAddress;
  outstanding.count = now.count;
  if (!_put(record)) {
    restore();
    return false;
  }
  QX_setEvent(requestEvent | QX_FLAG_QUIET);
  for (;;) {
    uint8_t got[kRpcRecordBytes] = {};
    // Each pass waits with the full limit again, so a request that is interrupted by callbacks may
    // take longer than one limit in all.
    if (!_awaitAnswer() || !_take(got)) {
      restore();
      return false;
    }
    if (_typeOf(got) == kRpcCallback) {
      RpcCallbackRecord callback;
      std::memcpy(&callback, got, sizeof callback);
      const RpcOutstanding mine = {outstanding.type, outstanding.kernelAddress, outstanding.count};
      // Runs on this same task and sends its own reply; the loop then goes back to waiting for the
      // answer to the request.
      _execCallback(callback);
      outstanding.type = mine.type;
      outstanding.kernelAddress = mine.kernelAddress;
      outstanding.count = mine.count;
      continue;
    }
    // Done before the type check, so that a wrong answer also leaves the outer request
    // outstanding.
    restore();
    if (_typeOf(got) != expected) {
      _reportError(QXERROR_INTERNAL, "RpcConnection::sendRequest; response type mismatch", kSource, __LINE__);
      return false;
    }
    std::memcpy(answer, got, kRpcRecordBytes);
    return true;
  }
}

// The reply to a callback has no answer of its own, so nothing is awaited here.
bool RpcConnection::sendResponse(const RpcCallbackReply& reply) {
  uint8_t record[kRpcRecordBytes] = {};
  std::memcpy(record, &reply, sizeof reply);
  const bool put = _put(record);
  QX_setEvent(requestEvent | QX_FLAG_QUIET);
  return put;
}

namespace {

// Window procedures and enumeration callbacks are kernel DLL code, in the
// Microsoft x64 convention. Called from a function of its own: GCC merges a
// call through this type with a host-convention call beside it.
typedef uint64_t(__attribute__((ms_abi)) * PeCallbackFunction)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                                uint64_t);
__attribute__((noinline)) uint64_t _callPeCallback(uint64_t function, const uint64_t (&a)[6]) {
  return reinterpret_cast<PeCallbackFunction>(uintptr_t(function))(a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // namespace

// Called from the wait in sendRequest. A reply goes out in every case, with a failure status when
// the call is refused.
void RpcConnection::_execCallback(const RpcCallbackRecord& record) {
  // The waiting task's Win32 last error travels with every record both ways.
  Task* task = Task::current();
  if (task != nullptr) task->lastError = uint32_t(record.lastError);
  RpcCallbackReply reply{kRpcCallbackReply, 0, 0, 0};
  using Function = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  const int32_t kind = master != nullptr ? master->thunkKind(record.function) : -1;
  if (record.argumentCount < 0 || record.argumentCount > 6 || kind < 0) {
    // Only functions that a thunk request of the process named are called.
    reply.status = kRequestFailed;
  } else {
    // Six arguments are passed whatever the count, the unused ones as 0. In both calling
    // conventions the caller cleans up, so a function that takes fewer ignores the rest.
    uint64_t a[6] = {};
    for (int32_t i = 0; i < record.argumentCount; ++i) a[i] = record.arguments[i];
    // A nonzero kind means kernel DLL code, which takes its arguments in other registers than the
    // driver's own functions do.
    if (kind != 0) {
      reply.value = _callPeCallback(record.function, a);
    } else {
      reply.value = reinterpret_cast<Function>(uintptr_t(record.function))(a[0], a[1], a[2], a[3], a[4], a[5]);
    }
  }
  // Read after the call, which may have changed it.
  reply.lastError = task != nullptr ? int32_t(task->lastError) : 0;
  sendResponse(reply);
}

// ---- the window heap and the remote blocks -----------------------------------------------

uint16_t* RpcConnection::_header(uint32_t unit) const {
  // A header is one unit of two 16-bit words: size * 2 + used, then size of the block before * 2 +
  // last. Sizes include the header. A used block of 3 units behind one of 5 has the words 7 and
  // 10, or 7 and 11 if it is the last.
  return reinterpret_cast<uint16_t*>(uintptr_t(windowKernel) + uint64_t(unit) * 4);
}

bool RpcConnection::_blockAt(uint32_t unit, uint32_t* size, bool* used, bool* last) const {
  if (unit >= uint32_t(kWindowUnits)) return false;
  uint16_t words[2];
  // Both words are copied once, so the checks and the results rest on the same values even if the
  // application writes to the window meanwhile.
  std::memcpy(words, _header(unit), sizeof words);
  *size = words[0] >> 1;
  *used = (words[0] & 1) != 0;
  *last = (words[1] & 1) != 0;
  // A size of 0 would keep a walk on the same unit, and a larger one must not reach past the
  // window. The last mark has to agree with where the block ends.
  if (*size == 0 || unit + *size > uint32_t(kWindowUnits)) return false;
  return *last == (unit + *size == uint32_t(kWindowUnits));
}

// Takes the first free window block that fits, or else makes a remote block of localBuffer or of a
// new driver block. The caller must compare the result with localBuffer to know whether its data
// still has to be copied.
void* RpcConnection::alloc(int32_t size, void* localBuffer) {
  if (size <= 0) return nullptr;
  if (size < kLargeBlock && windowKernel != 0) {
    // Rounded up to whole units plus one for the header: 10 bytes need 3 + 1 = 4 units.
    const uint32_t need = uint32_t((size + 3) / 4 + 1);
    uint32_t unit = 0, blockSize = 0;
    bool used = false, last = false;
    for (int32_t steps = 0; steps < kWindowUnits && _blockAt(unit, &blockSize, &used, &last); ++steps) {
      if (!used && blockSize >= need) {
        uint16_t* header = _header(unit);
        if (blockSize == need) {
          // The second word stays as it is, since neither the block before nor the last mark
          // changes.
          header[0] = uint16_t(need * 2 + 1);
          return reinterpret_cast<uint8_t*>(header) + 4;
        }
        // Carved from the end of the free block.
        const uint32_t rest = blockSize - need;
        // Taking 4 units from a last free block of 100 at unit 0 leaves rest = 96. The new block
        // at unit 96 gets the words 9 and 193, and the free one shrinks to 192 and loses its last
        // mark.
        uint16_t* carved = _header(unit + rest);
        carved[0] = uint16_t(need * 2 + 1);
        carved[1] = uint16_t(rest * 2 | (last ? 1 : 0));
        header[0] = uint16_t(rest * 2);
        header[1] = uint16_t(header[1] & ~1);
        if (!last) {
          // The block behind records the size of the one before it, which is now the carved one.
          uint16_t* next = _header(unit + blockSize);
          next[1] = uint16_t(need * 2 | (next[1] & 1));
        }
        return reinterpret_cast<uint8_t*>(carved) + 4;
      }
      if (last) break;
      unit += blockSize;
    }
  }
  // Reached for large blocks, without a window, or when no free block was big enough.
  bool owned = false;
  if (localBuffer == nullptr) {
    localBuffer = _allocBlock(size_t(size));
    owned = true;
  }
  const uint64_t key = uint64_t(uintptr_t(localBuffer));
  uint64_t app = 0;
  if (windowApp != 0) {
    const RpcAllocateRecord request{kRpcAllocate, 0, key, size, 0};
    uint8_t answer[kRpcRecordBytes] = {};
    int32_t expected = kRpcAllocateAnswer;
    std::memcpy(answer, &expected, 4);
    // Naming the block as outstanding lets the copy entries touch exactly these size bytes while
    // the application serves the request.
    if (sendRequest(&request, sizeof request, answer, {kRpcAllocate, key, size})) {
      RpcAddressAnswer got;
      std::memcpy(&got, answer, sizeof got);
      app = got.address;
    }
  }
  if (remoteBlocks.find(key) == remoteBlocks.end()) {
    remoteBlocks.insert(key, RemoteBlock{app, uint8_t(owned ? 1 : 0)});
  } else if (owned) {
    _freeBlock(localBuffer);
    return nullptr;
  }
  return localBuffer;
}

// Remote blocks are found by their start address; anything else must be the start of a used window
// block. Other pointers, null included, are ignored.
void RpcConnection::free(void* pointer) {
  const uint64_t address = uint64_t(uintptr_t(pointer));
  auto found = remoteBlocks.find(address);
  if (found != remoteBlocks.end()) {
    const RemoteBlock block = found->value;
    // Erased before the request below, which may serve callbacks that use this table themselves.
    remoteBlocks.erase(found);
    if (block.owned) _freeBlock(pointer);
    if (windowApp != 0 && block.appAddress != 0) {
      const RpcFreeRecord request{kRpcFree, 0, block.appAddress};
      uint8_t answer[kRpcRecordBytes] = {};
      int32_t expected = kRpcFreeAnswer;
      std::memcpy(answer, &expected, 4);
      sendRequest(&request, sizeof request, answer);
    }
    return;
  }
  if (windowKernel == 0 || address < windowKernel + 4 || address >= windowKernel + uint64_t(windowSize)) return;
  // The block's header lies 4 bytes before the pointer: windowKernel + 388 gives offset 384 and so
  // unit 96.
  const uint64_t offset = address - windowKernel - 4;
  if (offset % 4 != 0) return;
  const uint32_t target = uint32_t(offset / 4);
  // Walk to the block: its predecessor comes from the walk, not from the
  // header that the application could have rewritten.
  uint32_t unit = 0, previous = UINT32_MAX, blockSize = 0;
  bool used = false, last = false;
  for (int32_t steps = 0; steps < kWindowUnits && _blockAt(unit, &blockSize, &used, &last); ++steps) {
    if (unit == target) break;
    // Passing the target means that the pointer lies inside a block and not at its start.
    if (last || unit > target) return;
    previous = unit;
    unit += blockSize;
  }
  // The walk also stops at a bad header, so the block is read and checked again. A block that is
  // already free is left alone.
  if (unit != target || !used || !_blockAt(unit, &blockSize, &used, &last)) return;
  uint16_t* header = _header(unit);
  header[0] = uint16_t(blockSize * 2);
  // Absorb a free next block.
  uint32_t nextSize = 0;
  bool nextUsed = false, nextLast = false;
  // The next block's header becomes plain data of the merged block, which takes over its last
  // mark.
  if (!last && _blockAt(unit + blockSize, &nextSize, &nextUsed, &nextLast) && !nextUsed) {
    blockSize += nextSize;
    last = nextLast;
    header[0] = uint16_t(blockSize * 2);
    header[1] = uint16_t((header[1] & ~1) | (last ? 1 : 0));
  }
  // Be absorbed by a free previous block.
  uint32_t previousSize = 0;
  bool previousUsed = false, previousLast = false;
  if (previous != UINT32_MAX && _blockAt(previous, &previousSize, &previousUsed, &previousLast) && !previousUsed) {
    uint16_t* before = _header(previous);
    blockSize += previousSize;
    // Undoes the carving in alloc: a free block of 96 units and the freed 4 give 100, so the word
    // is 200 and the last mark comes back.
    before[0] = uint16_t(blockSize * 2);
    before[1] = uint16_t((before[1] & ~1) | (last ? 1 : 0));
    unit = previous;
  }
  // Done once, after both merges, when the final start and size of the free block are known.
  if (!last) {
    uint16_t* next = _header(unit + blockSize);
    next[1] = uint16_t(blockSize * 2 | (next[1] & 1));
  }
}

// Window addresses keep their offset: windowKernel + 388 becomes windowApp + 388. A remote block
// is translated only by its start address, and any other address comes back unchanged.
uint64_t RpcConnection::toRemote(const void* pointer) const {
  const uint64_t address = uint64_t(uintptr_t(pointer));
  if (windowKernel != 0 && address >= windowKernel && address < windowKernel + uint64_t(windowSize))
    return windowApp + (address - windowKernel);
  auto found = remoteBlocks.find(address);
  if (found != remoteBlocks.end()) return found->value.appAddress;
  return address;
}

// The length of the text is unknown here, so the request names no kernel block. The copy is made
// while the request is outstanding and reaches this method through textCopy. A null address gives
// a null string and 0.
int32_t RpcConnection::_readRemoteString(uint64_t address, uint16_t flags, void** out) {
  if (!checkInitialized()) return kRequestFailed;
  if (address == 0) {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  const RpcCopyRecord request{kRpcCopyToKernel, 0, address, 0, 0, flags};
  uint8_t answer[kRpcRecordBytes] = {};
  int32_t expected = kRpcCopyAnswer;
  std::memcpy(answer, &expected, 4);
  // Must be 0 before the request goes out, since awaitingTextCopy passes over connections that
  // already have a copy.
  textCopy = 0;
  const bool sent = sendRequest(&request, sizeof request, answer, {kRpcCopyToKernel, 0, 0});
  const uint64_t made = textCopy;
  // From here the local variable alone owns the copy; the destructor would otherwise free it a
  // second time.
  textCopy = 0;
  RpcCopyAnswer got;
  std::memcpy(&got, answer, sizeof got);
  // Only the copy that slot 119 made for this request is handed out.
  if (!sent || got.kernelAddress != made || (made == 0 && got.status == 0)) {
    if (made != 0) _freeBlock(reinterpret_cast<void*>(uintptr_t(made)));
    return kRequestFailed;
  }
  if (out == nullptr) {
    if (made != 0) _freeBlock(reinterpret_cast<void*>(uintptr_t(made)));
    return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  }
  *out = reinterpret_cast<void*>(uintptr_t(made));
  // A nonzero status may come without a copy, in which case *out is null.
  return got.status;
}

int32_t RpcConnection::readRemoteStringA(uint64_t address, char** out) {
  return _readRemoteString(address, 0, reinterpret_cast<void**>(out));
}

int32_t RpcConnection::readRemoteStringW(uint64_t address, char16_t** out) {
  return _readRemoteString(address, kRpcTextWide, reinterpret_cast<void**>(out));
}

int32_t RpcConnection::readRemoteStringBlock(uint64_t address, bool wide, void** out) {
  return _readRemoteString(address, uint16_t(kRpcTextBlock | (wide ? kRpcTextWide : 0)), out);
}

// Both names are placed where the application can reach them and sent as its addresses. The task's
// last error goes out with the call and is replaced by the one that comes back.
int32_t RpcConnection::callFunction(const char* dllName, const char* exportName, const void* block, int32_t slotCount,
                                    uint64_t* result) {
  if (!checkInitialized()) return kRequestFailed;
  if (Process* process = Process::current(); process != nullptr && process->is32Bit != 0) {
    // Argument slots of 4 bytes are not built: a 32-bit application is refused.
    return QXERROR_NOT_SUPPORTED;
  }
  auto copyIn = [this](const char* text) -> void* {
    const int32_t bytes = int32_t(std::strlen(text) + 1);
    // With no room in the window the string itself becomes the remote block; the result then
    // equals text and needs no copying.
    void* shared = alloc(bytes, const_cast<char*>(text));
    if (shared != nullptr && shared != text) std::memcpy(shared, text, size_t(bytes));
    return shared;
  };
  void* dll = copyIn(dllName);
  void* name = copyIn(exportName);
  Task* task = Task::current();
  const int32_t lastError = task != nullptr ? int32_t(task->lastError) : 0;
  const RpcCallRecord request{kRpcCall, 0, toRemote(dll), toRemote(name), lastError, slotCount,
                              block != nullptr ? toRemote(block) : 0};
  uint8_t answer[kRpcRecordBytes] = {};
  int32_t expected = kRpcCallAnswer;
  std::memcpy(answer, &expected, 4);
  const bool sent = sendRequest(&request, sizeof request, answer);
  // Freed before the result is looked at, so a failed call releases them too. This may send
  // requests of its own, but the answer is already in the local buffer.
  free(name);
  free(dll);
  if (!sent) return kRequestFailed;
  RpcCallAnswer got;
  std::memcpy(&got, answer, sizeof got);
  // Stored whatever the status, so callers must look at the returned code first.
  if (result != nullptr) *result = got.value;
  if (task != nullptr) task->lastError = uint32_t(got.lastError);
  return got.status;
}

int32_t RpcConnection::makeThunk(uint64_t function, int32_t argumentCount, int32_t copyKind, uint64_t* thunk) {
  if (!checkInitialized()) return kRequestFailed;
  // Callbacks may call only functions named here.
  if (master != nullptr) master->noteThunkFunction(function, copyKind);
  const RpcThunkRecord request{kRpcMakeThunk, 0, function, argumentCount, copyKind};
  uint8_t answer[kRpcRecordBytes] = {};
  int32_t expected = kRpcThunkAnswer;
  std::memcpy(answer, &expected, 4);
  if (!sendRequest(&request, sizeof request, answer)) return kRequestFailed;
  RpcAddressAnswer got;
  std::memcpy(&got, answer, sizeof got);
  if (thunk != nullptr) *thunk = got.address;
  return got.status;
}

// The bytes do not travel in the answer record, which brings only the status and an address. They
// are written to target while the request is outstanding, so target must stay valid until this
// returns.
int32_t RpcConnection::copyFromApplication(uint64_t appAddress, void* target, int32_t size) {
  if (!checkInitialized()) return kRequestFailed;
  if (appAddress == 0 || target == nullptr || size <= 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  const uint64_t kernel = uint64_t(uintptr_t(target));
  const RpcCopyRecord request{kRpcCopyToKernel, 0, appAddress, kernel, size, 0};
  uint8_t answer[kRpcRecordBytes] = {};
  int32_t expected = kRpcCopyAnswer;
  std::memcpy(answer, &expected, 4);
  // The outstanding entry limits the copy to the size bytes at target.
  if (!sendRequest(&request, sizeof request, answer, {kRpcCopyToKernel, kernel, size})) return kRequestFailed;
  RpcCopyAnswer got;
  std::memcpy(&got, answer, sizeof got);
  return got.status;
}

}  // namespace QXC
