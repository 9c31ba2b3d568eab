// The RPC server of an application: the partner of the driver's RPC channel.
// A master thread answers the driver's connect records with a new server
// thread each, with its own pipe, events and window; a server thread serves
// the records of its connection one at a time (calls of the process's own
// library exports, copies, blocks, shared memory, callback thunks) and
// reports its end to the driver. Everything reaches the kernel through the
// pipes, the events and the entry points of the RPC service.
#include "OrvaneDrv.h"

#include "drivercall.h"
#include "kernel/rpcrecords.h"
#include "nt/mm.h"
#include "nt/process.h"
#include "qxerror.h"
#include "win32/device_io.h"
#include "win32/modules.h"
#include "win32/process.h"

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace QXC;

constexpr int32_t kSlice = 1000000;       // a wait of 100 ms, in 100 ns units
constexpr int32_t kTaskEvent = 0x4;       // QXF_KERNEL_EXEC: a real-time task waits on it
constexpr int32_t kFailed = QXERROR_FAILED;
constexpr int32_t kPipeItems = 4;
// CreateToolbarEx has the most parameters: 13.
constexpr int32_t kMaxCallSlots = 13;
// Size of the one pool that the connections share. With 16 thunks in use, a request for another is
// answered kFailed.
constexpr int kThunks = 16;

// The words go both ways: callDriverWords copies the driver's block back into them, which is how a
// handle or an address returns in words[0]. QX_callDriver works on a copy and would lose it.
int32_t classic(int32_t slot, uint64_t* words, uint32_t count) {
  return orvanedrv::callDriverWords(QX_API_CODE_CLASSIC(slot), words, count);
}

int32_t typeOf(const uint8_t* record) {
  int32_t type;
  std::memcpy(&type, record, 4);
  return type;
}

template <typename T>
void write(uint8_t* record, const T& value) {
  // Clears the whole record first, so the bytes past a short answer are zero and not leftovers of
  // the stack. T must fit in kRpcRecordBytes.
  std::memset(record, 0, kRpcRecordBytes);
  std::memcpy(record, &value, sizeof value);
}

void* appAlloc(SIZE_T size) {
  PVOID base = nullptr;
  if (ZwAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) != 0)
    return nullptr;
  return base;
}

void appFree(void* base) {
  SIZE_T size = 0;
  ZwFreeVirtualMemory(NtCurrentProcess(), &base, &size, MEM_RELEASE);
}

struct Server;

// One kernel connection with its own thread. A handle of 0 means not made, which lets
// closeConnection undo a half-built connection. The set of blocks needs no lock, as the
// connection's server thread alone changes it.
struct Connection {
  Server* server = nullptr;
  int32_t pipe = 0, request = 0, response = 0, window = 0;
  void* windowMemory = nullptr;
  int32_t threadId = 0;
  std::thread thread;
  std::set<void*> blocks;  // made by allocate requests, freed by free requests
};

// The master and the server threads leave their waits when stop is set. The lock guards additions
// to connections; stopServer walks the list without it, after joining the master.
struct Server {
  win32::Process* process = nullptr;
  int32_t pipe = 0, request = 0, response = 0;
  std::atomic<bool> stop{false};
  std::thread master;
  std::mutex lock;
  std::vector<std::unique_ptr<Connection>> connections;
};

std::mutex serversLock;
// Held by a pointer that is not deleted: destroying the map at exit could destroy joinable
// threads, which calls std::terminate.
auto* servers = new std::map<EPROCESS*, std::unique_ptr<Server>>;

// Waits for event in slices until it is set (true) or the server stops.
bool await(Server* server, int32_t event) {
  // A wait that fails for a reason other than time also goes round again, so only stop makes the
  // answer false.
  while (!server->stop.load()) {
    if (::QX_waitForEvent(event, QX_FLAG_QUIET, kSlice) == 0) return true;
  }
  return false;
}

bool take(int32_t pipe, uint8_t* record) { return ::QX_getPipe(pipe, record, 1, nullptr, 0) == 0; }
bool put(int32_t pipe, const uint8_t* record) { return ::QX_putPipe(pipe, record, 1, nullptr, 0) == 0; }

// Declared early because the two are mutually recursive: serve can run an export that calls a
// thunk, and runThunk serves records while it waits.
void serve(Connection* c, const uint8_t* record, uint8_t* answer);

// ---- callback thunks ------------------------------------------------------------------

struct ThunkSlot {
  std::atomic<bool> used{false};
  Connection* connection = nullptr;
  uint64_t function = 0;
  int32_t argumentCount = 0;
  int32_t copyKind = 0;
};
ThunkSlot thunkSlots[kThunks];

// Called by the application (on the server thread, inside a call it serves):
// the kernel function runs on the waiting task, and whatever the task asks
// meanwhile is served here.
uint64_t runThunk(int index, const uint64_t (&passed)[6]) {
  ThunkSlot& slot = thunkSlots[index];
  Connection* c = slot.connection;
  uint64_t arguments[6];
  std::memcpy(arguments, passed, sizeof arguments);
  if (slot.copyKind != 0) {
    uint64_t words[3] = {uint32_t(slot.copyKind), 0, uint64_t(uintptr_t(arguments))};
    classic(kRpcSlotCopyCallbackArgs, words, 3);
  }
  RpcCallbackRecord callback{kRpcCallback, 0, slot.function, slot.argumentCount, {}, int32_t(GetLastError())};
  std::memcpy(callback.arguments, arguments, sizeof arguments);
  uint8_t record[kRpcRecordBytes];
  write(record, callback);
  // The preset answer: if the record cannot be put or the server stops first, the application gets
  // value 0.
  RpcCallbackReply reply{kRpcCallbackReply, kFailed, 0, 0};
  if (put(c->pipe, record)) {
    ::QX_setEvent(c->response);
    // The waiting task may ask for other things before it replies, for example a copy to the
    // kernel: that is served and answered here, and the wait goes on until kRpcCallbackReply
    // arrives. A callback inside a served call runs its own loop and takes its own reply, so
    // replies must come innermost first.
    while (await(c->server, c->request)) {
      uint8_t got[kRpcRecordBytes];
      if (!take(c->pipe, got)) continue;
      if (typeOf(got) == kRpcCallbackReply) {
        std::memcpy(&reply, got, sizeof reply);
        break;
      }
      uint8_t answer[kRpcRecordBytes];
      serve(c, got, answer);
      put(c->pipe, answer);
      ::QX_setEvent(c->response);
    }
  }
  if (slot.copyKind != 0) {
    uint64_t words[3] = {uint32_t(slot.copyKind), 0, uint64_t(uintptr_t(arguments))};
    classic(kRpcSlotReleaseCallbackArgs, words, 3);
  }
  SetLastError(DWORD(reply.lastError));
  return reply.value;
}

// A plain function pointer carries no context, so each slot has a function of its own with its
// index built in; entry i of the table below leads to slot i.
template <int I>
uint64_t thunk(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f) {
  return runThunk(I, {a, b, c, d, e, f});
}

using ThunkFunction = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
template <int... I>
constexpr std::array<ThunkFunction, sizeof...(I)> thunkTable(std::integer_sequence<int, I...>) {
  return {&thunk<I>...};
}
const auto kThunkFunctions = thunkTable(std::make_integer_sequence<int, kThunks>{});

// ---- serving records ------------------------------------------------------------------

using Export = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t, uint64_t, uint64_t, uint64_t);

RpcCallAnswer call(const RpcCallRecord& request) {
  RpcCallAnswer answer{kRpcCallAnswer, kFailed, 0, 0};
  if (request.slotCount < 0 || request.slotCount > kMaxCallSlots) return answer;
  const auto* dll = reinterpret_cast<const char*>(uintptr_t(request.dllName));
  const auto* name = reinterpret_cast<const char*>(uintptr_t(request.exportName));
  SetLastError(DWORD(request.lastError));
  HMODULE module = dll != nullptr ? LoadLibraryA(dll) : nullptr;
  FARPROC function = module != nullptr && name != nullptr ? GetProcAddress(module, name) : nullptr;
  if (function == nullptr) {
    answer.lastError = int32_t(GetLastError());
    return answer;
  }
  // Unused slots stay 0: with slotCount 2, 16 bytes are copied and a[2] to a[12] are 0. All 13 are
  // passed each time; in the Windows x64 convention the caller cleans the stack, so a function
  // with fewer parameters ignores the rest.
  uint64_t a[kMaxCallSlots] = {};
  if (request.slotCount > 0)
    std::memcpy(a, reinterpret_cast<const void*>(uintptr_t(request.arguments)), size_t(request.slotCount) * 8);
  answer.value = reinterpret_cast<Export>(function)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                                   a[10], a[11], a[12]);
  // Status 0 says that the function ran, not that it succeeded; its own result is in value and
  // lastError.
  answer.status = 0;
  answer.lastError = int32_t(GetLastError());
  return answer;
}

// Bytes of text at source with its terminator (or, for a block, up to and
// including the empty string that ends it).
size_t textBytes(uint64_t source, uint16_t flags) {
  const size_t unit = (flags & kRpcTextWide) != 0 ? 2 : 1;
  const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(source));
  auto at = [&](size_t i) {
    uint16_t v = 0;
    std::memcpy(&v, p + i * unit, unit);
    return v;
  };
  size_t i = 0;
  if ((flags & kRpcTextBlock) == 0) {
    while (at(i) != 0) ++i;
    return (i + 1) * unit;
  }
  // For the narrow block a, 0, b, 0, 0 the index passes each string's zero, moves to 2 and then to
  // 4, finds the empty string there and answers 5.
  while (true) {
    if (at(i) == 0) return (i + 1) * unit;  // the empty string
    while (at(i) != 0) ++i;
    ++i;
  }
}

// Turns one record into one answer and leaves the sending to the caller, so serverThread and
// runThunk can share it. An unknown type is answered too, with its number plus 1 and kFailed.
void serve(Connection* c, const uint8_t* record, uint8_t* answer) {
  switch (typeOf(record)) {
    case kRpcCall: {
      RpcCallRecord request;
      std::memcpy(&request, record, sizeof request);
      write(answer, call(request));
      return;
    }
    case kRpcCopyToKernel: {
      RpcCopyRecord request;
      std::memcpy(&request, record, sizeof request);
      RpcCopyAnswer result{kRpcCopyAnswer, 0, request.destination};
      // With a count the bytes go to the given destination. With count 0 the source is text: its
      // length is measured, 0 is passed as destination, and the kernel address comes back in
      // words[0].
      const int32_t count = request.count > 0 ? request.count : int32_t(textBytes(request.source, request.flags));
      uint64_t words[3] = {request.count > 0 ? request.destination : 0, request.source, uint32_t(count)};
      result.status = classic(kRpcSlotFillKernelBuffer, words, 3);
      if (request.count == 0) result.kernelAddress = words[0];
      write(answer, result);
      return;
    }
    case kRpcAllocate: {
      RpcAllocateRecord request;
      std::memcpy(&request, record, sizeof request);
      RpcAddressAnswer result{kRpcAllocateAnswer, 0, 0};
      // No memory, a count of 0 and a failed copy are all answered with address 0; status stays 0,
      // so the address is what tells. The nothrow form matters, as serverThread catches only
      // ThreadExit.
      void* block = request.count > 0 ? ::operator new(size_t(request.count), std::nothrow) : nullptr;
      if (block != nullptr) {
        uint64_t words[3] = {uint64_t(uintptr_t(block)), request.contents, uint32_t(request.count)};
        if (classic(kRpcSlotCopyToApplication, words, 3) == 0) {
          c->blocks.insert(block);
          result.address = uint64_t(uintptr_t(block));
        } else {
          ::operator delete(block);
        }
      }
      write(answer, result);
      return;
    }
    case kRpcFree: {
      RpcFreeRecord request;
      std::memcpy(&request, record, sizeof request);
      void* block = reinterpret_cast<void*>(uintptr_t(request.address));
      // Only a block made on this connection is deleted. A second free of the same address finds
      // nothing in the set and is answered kFailed.
      const bool known = c->blocks.erase(block) != 0;
      if (known) ::operator delete(block);
      write(answer, RpcStatusAnswer{kRpcFreeAnswer, known ? 0 : kFailed});
      return;
    }
    case kRpcShare: {
      RpcShareRecord request;
      std::memcpy(&request, record, sizeof request);
      uint64_t words[3] = {0, request.address, uint32_t(request.length)};
      const int32_t status = classic(kRpcSlotLockMemory, words, 3);
      write(answer, RpcShareAnswer{kRpcShareAnswer, status, int32_t(words[0])});
      return;
    }
    case kRpcMakeThunk: {
      RpcThunkRecord request;
      std::memcpy(&request, record, sizeof request);
      RpcAddressAnswer result{kRpcThunkAnswer, kFailed, 0};
      for (int i = 0; i < kThunks; ++i) {
        bool expected = false;
        if (!thunkSlots[i].used.compare_exchange_strong(expected, true)) continue;
        thunkSlots[i].connection = c;
        thunkSlots[i].function = request.function;
        thunkSlots[i].argumentCount = request.argumentCount;
        thunkSlots[i].copyKind = request.copyKind;
        result.status = 0;
        result.address = uint64_t(uintptr_t(reinterpret_cast<void*>(kThunkFunctions[size_t(i)])));
        break;
      }
      write(answer, result);
      return;
    }
    default:
      write(answer, RpcStatusAnswer{typeOf(record) + 1, kFailed});
      return;
  }
}

void releaseThunks(Connection* c) {
  for (ThunkSlot& slot : thunkSlots) {
    if (slot.used.load() && slot.connection == c) {
      // Cleared before used is dropped: the other way round, a thread that claims the slot in
      // between could have its connection overwritten with null.
      slot.connection = nullptr;
      slot.used = false;
    }
  }
}

void serverThread(Connection* c, std::promise<int32_t> started) {
  win32::ProcessThread in(*c->server->process);
  c->threadId = int32_t(GetCurrentThreadId());
  started.set_value(c->threadId);
  try {
    while (await(c->server, c->request)) {
      uint8_t record[kRpcRecordBytes], answer[kRpcRecordBytes];
      if (!take(c->pipe, record)) continue;
      serve(c, record, answer);
      put(c->pipe, answer);
      ::QX_setEvent(c->response);
    }
  } catch (const win32::ThreadExit&) {
    // The thread ended inside a call it served: no answer goes back.
  }
  // Reached after a stop and after ThreadExit alike: thunks and blocks that the kernel did not
  // give back go first, then the driver is told of the thread's end.
  releaseThunks(c);
  for (void* block : c->blocks) ::operator delete(block);
  c->blocks.clear();
  uint64_t words[1] = {uint32_t(c->threadId)};
  classic(kRpcSlotAbandonThread, words, 1);
}

void closeConnection(Connection* c) {
  // The join comes first because the thread uses the pipe and events closed below; stop must be
  // set by then, or the thread may wait on. The window is given back to the driver before its
  // memory is freed.
  if (c->thread.joinable()) c->thread.join();
  if (c->window != 0) {
    const uint64_t words[1] = {uint32_t(c->window)};
    QX_callDriver(QX_API_CODE_CLASSIC(28), words, 1);
  }
  if (c->windowMemory != nullptr) appFree(c->windowMemory);
  if (c->pipe != 0) ::QX_removePipe(c->pipe);
  if (c->request != 0) ::QX_closeEvent(c->request);
  if (c->response != 0) ::QX_closeEvent(c->response);
}

RpcConnectAnswer connect(Server* server) {
  RpcConnectAnswer answer{kRpcConnectAnswer, kFailed, 0, 0, 0, 0, 0};
  auto c = std::make_unique<Connection>();
  c->server = server;
  if (::QX_createPipe(&c->pipe, nullptr, kRpcRecordBytes, kPipeItems, 0, 0) != 0 ||
      ::QX_createEvent(&c->request, nullptr, 0) != 0 || ::QX_createEvent(&c->response, nullptr, kTaskEvent) != 0) {
    closeConnection(c.get());
    return answer;
  }
  c->windowMemory = appAlloc(kRpcWindowSize);
  uint64_t words[3] = {0, uint64_t(uintptr_t(c->windowMemory)), uint32_t(kRpcWindowSize)};
  if (c->windowMemory == nullptr || classic(kRpcSlotLockMemory, words, 3) != 0) {
    c->window = int32_t(words[0]);
    closeConnection(c.get());
    return answer;
  }
  c->window = int32_t(words[0]);
  std::promise<int32_t> started;
  std::future<int32_t> id = started.get_future();
  c->thread = std::thread(&serverThread, c.get(), std::move(started));
  // The call of id.get() blocks until the new thread has stored its id, so the answer goes out
  // with the thread already running.
  answer = {kRpcConnectAnswer, 0, id.get(), c->pipe, c->request, c->response, c->window};
  std::lock_guard guard(server->lock);
  server->connections.push_back(std::move(c));
  return answer;
}

void masterThread(Server* server) {
  win32::ProcessThread in(*server->process);
  // This pipe carries the connect records; a connection's later requests go through its own pipe,
  // so a long call does not hold up new connections.
  while (await(server, server->request)) {
    uint8_t record[kRpcRecordBytes], answer[kRpcRecordBytes];
    if (!take(server->pipe, record)) continue;
    if (typeOf(record) == kRpcConnect) {
      write(answer, connect(server));
    } else {
      write(answer, RpcStatusAnswer{typeOf(record) + 1, kFailed});
    }
    put(server->pipe, answer);
    ::QX_setEvent(server->response);
  }
}

void stopServer(std::unique_ptr<Server> server) {
  server->stop = true;
  // Once the master has ended no connection can be added, so the list can be walked. QX_enableRpc
  // also comes here with a server that has no thread yet, hence the checks.
  if (server->master.joinable()) server->master.join();
  for (auto& c : server->connections) closeConnection(c.get());
  if (server->pipe != 0) ::QX_removePipe(server->pipe);
  if (server->request != 0) ::QX_closeEvent(server->request);
  if (server->response != 0) ::QX_closeEvent(server->response);
}

}  // namespace

int32_t QX_enableRpc() {
  EPROCESS* process = win32::Process::current().kernel();
  {
    std::lock_guard guard(serversLock);
    if (servers->count(process) != 0) return 0x10190000;
  }
  auto server = std::make_unique<Server>();
  server->process = &win32::Process::current();
  int32_t code = ::QX_createPipe(&server->pipe, nullptr, kRpcRecordBytes, kPipeItems, 0, 0);
  if (code == 0) code = ::QX_createEvent(&server->request, nullptr, 0);
  if (code == 0) code = ::QX_createEvent(&server->response, nullptr, kTaskEvent);
  uint64_t words[3] = {uint32_t(server->pipe), uint32_t(server->request), uint32_t(server->response)};
  if (code == 0) code = classic(kRpcSlotEnable, words, 3);
  if (code != 0) {
    stopServer(std::move(server));
    return code;
  }
  server->master = std::thread(&masterThread, server.get());
  // The kernel DLLs' library loader asks this library to load DLLs for them.
  win32::registerModule("OrvaneDrv.dll", {{"QX_loadKernel", reinterpret_cast<void*>(&::QX_loadKernel)}});
  std::lock_guard guard(serversLock);
  (*servers)[process] = std::move(server);
  return 0;
}

int32_t QX_disableRpc() {
  std::unique_ptr<Server> server;
  {
    std::lock_guard guard(serversLock);
    auto it = servers->find(win32::Process::current().kernel());
    if (it == servers->end()) return 0x10370000;
    // Taken out of the map under the lock, so a second call finds no server to stop. The joins
    // happen after the lock is released, as they can last a slice or longer.
    server = std::move(it->second);
    servers->erase(it);
  }
  uint64_t none[1] = {0};
  // The driver is told before the pipe and events it was given are closed. With count 0 the array
  // only supplies a pointer.
  classic(kRpcSlotDisable, none, 0);
  stopServer(std::move(server));
  return 0;
}
