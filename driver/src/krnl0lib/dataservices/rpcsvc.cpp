// The RPC service's entry points. They run on the calling application's
// Windows thread; the kernel blocks they touch are only those that the
// process's own connections have outstanding (or copies they made).
#include "krnl0lib/dataservices/rpcsvc.h"

#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kernel/krnlobject.h"
#include "kernel/rpcrecords.h"
#include "krnl0lib/dataservices/rpcconnection.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/frame/process.h"
#include "nt/process.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/rpcsvc";
// The refusal of a kernel address that no outstanding request names.
constexpr int32_t kNotNamed = qxErrorCode(QXERROR_INVALID_ADDRESS, 1);
// The largest block slot 119 makes, and the longest string a thunk copies.
constexpr int32_t kMaxKernelBlock = 0x1000000;
constexpr int32_t kMaxCallbackString = 0x10000;

RpcMaster* _masterOfCaller() { return RpcMaster::of(Process::current()); }

bool _fromApp(void* to, uint64_t from, size_t bytes) {
  return nt::copyFromUser(to, reinterpret_cast<const void*>(uintptr_t(from)), bytes) == 0;
}
bool _toApp(uint64_t to, const void* from, size_t bytes) {
  return nt::copyToUser(reinterpret_cast<void*>(uintptr_t(to)), from, bytes) == 0;
}

int32_t _abandon(int32_t threadId) {
  // Without a real-time dispatcher the Windows thread runs this itself; the
  // master's task mutex is for tasks only.
  if (_executionLevel() != kLevelTask) return QXERROR_WRONG_CONTEXT;
  RpcMaster* master = _masterOfCaller();
  return master != nullptr ? master->abandonThread(threadId) : QXERROR_FAILED;
}

// A kernel copy of bytes (zeroed to size first), noted for the release.
uint64_t _copyOf(RpcMaster* master, uint64_t source, size_t bytes, size_t size) {
  auto* copy = static_cast<uint8_t*>(_allocBlock(size));
  if (copy == nullptr) return 0;
  std::memset(copy, 0, size);
  if (!_fromApp(copy, source, bytes)) {
    _freeBlock(copy);
    return 0;
  }
  const uint64_t address = uint64_t(uintptr_t(copy));
  master->noteCallbackCopy(address);
  return address;
}

// A NUL-terminated string of units of unitSize bytes, bounded.
uint64_t _stringCopy(RpcMaster* master, uint64_t source, size_t unitSize) {
  size_t units = 0;
  for (; units < size_t(kMaxCallbackString); ++units) {
    uint16_t unit = 0;
    if (!_fromApp(&unit, source + units * unitSize, unitSize)) return 0;
    if (unit == 0) break;
  }
  return _copyOf(master, source, units * unitSize, (units + 1) * unitSize);
}

void _releaseCopy(RpcMaster* master, uint64_t copy) {
  if (copy != 0 && master->takeCallbackCopy(copy)) _freeBlock(reinterpret_cast<void*>(uintptr_t(copy)));
}

bool _isWindowPositionMessage(int32_t message) { return message == 36 || message == 70 || message == 71; }

// The callback record of slots 25 and 26 for the caller's master: its kind
// (word 1, 1 to 5) and address (word 3), and its four slots read from the
// application; false when the caller has no master, the kind is out of
// range or the record cannot be read.
struct CallbackRecord {
  RpcMaster* master = nullptr;
  int32_t kind = 0;
  uint64_t address = 0;
  uint64_t slots[4] = {};
};
bool _readCallbackRecord(const QXCallBlock* block, CallbackRecord& r) {
  r.master = _masterOfCaller();
  if (r.master == nullptr) return false;
  r.kind = int32_t(uint32_t(block->words[1]));
  r.address = block->words[3];
  return r.kind >= 1 && r.kind <= 5 && _fromApp(r.slots, r.address, sizeof r.slots);
}

struct FontKind {
  size_t record, axisOffset, fixed, metricLong, metricShort;
};
const FontKind kNarrowFont{260, 192, 196, 104, 80};
const FontKind kWideFont{420, 352, 356, 112, 88};

}  // namespace

RpcSvc::RpcSvc() : _SingleInstance<RpcSvc>(this) {
  Kernel* kernel = _kernel();
  struct Entry {
    int32_t slot;
    ClassicDispatchEntry::Function function;
  };
  const Entry entries[] = {
      {kRpcSlotEnable, &_enableProcess},
      {kRpcSlotDisable, &_disableProcess},
      {kRpcSlotAbandonThread, &_abandonThreadEntry},
      {kRpcSlotFillKernelBuffer, &_fillKernelBuffer},
      {kRpcSlotCopyToApplication, &_copyToApplication},
      {kRpcSlotCopyCallbackArgs, &_copyCallbackArgs},
      {kRpcSlotReleaseCallbackArgs, &_releaseCallbackArgs},
      {kRpcSlotNotImplemented, &_notImplemented},
  };
  for (const Entry& e : entries) kernel->registerDispatch(QX_API_CODE_CLASSIC(e.slot), new ClassicDispatchEntry(e.function));
}

int RpcSvc::_enableProcess(QXCallBlock* block) {
  Process* process = Process::current();
  if (process == nullptr) return QXERROR_FAILED;
  auto* master = new RpcMaster(int32_t(uint32_t(block->words[1])), int32_t(uint32_t(block->words[2])),
                               int32_t(uint32_t(block->words[3])));
  if (auto* old = static_cast<RpcMaster*>(process->rpcMaster)) {
    // Tasks bound to the old master keep their records; their waits end.
    old->disabled = 1;
    master->previous = old;
  }
  process->rpcMaster = master;
  process->rpcEnabled = 1;
  return 0;
}

int RpcSvc::_disableProcess(QXCallBlock*) {
  Process* process = Process::current();
  if (process == nullptr || process->rpcEnabled == 0) return 0;
  if (auto* master = static_cast<RpcMaster*>(process->rpcMaster)) master->disabled = 1;
  process->rpcEnabled = 0;
  return 0;
}

int RpcSvc::_abandonThreadEntry(QXCallBlock* block) {
  const int32_t threadId = int32_t(uint32_t(block->words[1]));
  if (_masterOfCaller() == nullptr) return QXERROR_FAILED;
  // The master's task mutex is taken by a task: the one acting for this thread.
  if (_executionLevel() != kLevelWindows) return _abandon(threadId);
  return _switchToTask<int32_t>("RpcSvc::_abandonThreadEntry", &_abandon, threadId);
}

int RpcSvc::_fillKernelBuffer(QXCallBlock* block) {
  RpcMaster* master = _masterOfCaller();
  if (master == nullptr) return kNotNamed;
  const uint64_t kernel = block->words[1], source = block->words[2];
  const int32_t count = int32_t(uint32_t(block->words[3]));
  if (count < 0 || count > kMaxKernelBlock) return kNotNamed;
  if (kernel == 0) {
    // A new block: the kernel copy of text that a copy request asked for.
    RpcConnection* connection = master->awaitingTextCopy();
    if (connection == nullptr) return kNotNamed;
    void* made = _allocBlock(size_t(count > 0 ? count : 1));
    if (made == nullptr) return QXERROR_FAILED;
    if (source != 0 && count > 0 && !_fromApp(made, source, size_t(count))) {
      _freeBlock(made);
      return QXERROR_INVALID_ADDRESS;
    }
    connection->textCopy = uint64_t(uintptr_t(made));
    block->words[1] = uint64_t(uintptr_t(made));
    block->words[2] = 0;
    return 0;
  }
  if (!master->outstandingCovers(kRpcCopyToKernel, kernel, count)) return kNotNamed;
  if (source != 0 && !_fromApp(reinterpret_cast<void*>(uintptr_t(kernel)), source, size_t(count)))
    return QXERROR_INVALID_ADDRESS;
  block->words[2] = 0;
  return 0;
}

int RpcSvc::_copyToApplication(QXCallBlock* block) {
  const uint64_t destination = block->words[1], kernel = block->words[2];
  const int32_t count = int32_t(uint32_t(block->words[3]));
  if (destination == 0 || kernel == 0) return 0;
  RpcMaster* master = _masterOfCaller();
  if (master == nullptr || !master->outstandingCovers(kRpcAllocate, kernel, count)) return kNotNamed;
  return _toApp(destination, reinterpret_cast<const void*>(uintptr_t(kernel)), size_t(count)) ? 0
                                                                                             : QXERROR_INVALID_ADDRESS;
}

int RpcSvc::_copyCallbackArgs(QXCallBlock* block) {
  CallbackRecord r;
  if (!_readCallbackRecord(block, r)) return 0;
  switch (r.kind) {
    case 1: {
      const int32_t message = int32_t(uint32_t(r.slots[1]));
      if (!_isWindowPositionMessage(message) || r.slots[3] == 0) return 0;
      // The 40 bytes and, after them, where they came from.
      const uint64_t copy = _copyOf(r.master, r.slots[3], 40, 48);
      if (copy != 0) std::memcpy(reinterpret_cast<uint8_t*>(uintptr_t(copy)) + 40, &r.slots[3], 8);
      r.slots[3] = copy;
      break;
    }
    case 2:
    case 3: {
      const FontKind& font = r.kind == 2 ? kNarrowFont : kWideFont;
      int32_t axes = 0;
      if (r.slots[0] != 0 && !_fromApp(&axes, r.slots[0] + font.axisOffset, 4)) axes = 0;
      if (axes < 0) axes = 0;
      if (axes > 16) axes = 16;
      const size_t metric = (uint32_t(r.slots[2]) & 4) != 0 ? font.metricLong : font.metricShort;
      r.slots[0] = r.slots[0] != 0 ? _copyOf(r.master, r.slots[0], font.fixed + 4 * size_t(axes), font.record) : 0;
      r.slots[1] = r.slots[1] != 0 ? _copyOf(r.master, r.slots[1], metric, metric) : 0;
      break;
    }
    default:
      r.slots[0] = r.slots[0] != 0 ? _stringCopy(r.master, r.slots[0], r.kind == 4 ? 1 : 2) : 0;
      break;
  }
  _toApp(r.address, r.slots, sizeof r.slots);
  return 0;
}

int RpcSvc::_releaseCallbackArgs(QXCallBlock* block) {
  CallbackRecord r;
  if (!_readCallbackRecord(block, r)) return 0;
  switch (r.kind) {
    case 1: {
      const int32_t message = int32_t(uint32_t(r.slots[1]));
      if (!_isWindowPositionMessage(message) || r.slots[3] == 0) return 0;
      const uint64_t copy = r.slots[3];
      // Only a copy that slot 25 made: its 40 bytes go back where they came from.
      if (!r.master->takeCallbackCopy(copy)) return 0;
      const auto* bytes = reinterpret_cast<const uint8_t*>(uintptr_t(copy));
      uint64_t origin = 0;
      std::memcpy(&origin, bytes + 40, 8);
      _toApp(origin, bytes, 40);
      r.slots[3] = origin;
      _freeBlock(reinterpret_cast<void*>(uintptr_t(copy)));
      _toApp(r.address, r.slots, sizeof r.slots);
      break;
    }
    case 2:
    case 3:
      _releaseCopy(r.master, r.slots[0]);
      _releaseCopy(r.master, r.slots[1]);
      break;
    default:
      _releaseCopy(r.master, r.slots[0]);
      break;
  }
  return 0;
}

int RpcSvc::_notImplemented(QXCallBlock*) { return QXERROR_NOT_IMPLEMENTED; }

}  // namespace QXC
