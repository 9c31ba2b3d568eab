// The debug service (see debugservice.h).
#include "krnl0lib/frame/debugservice.h"

#include "krnl0lib/frame/debugmonitor.h"
#include "krnl0lib/frame/netcalls.h"

#include "cpl/errorreport.h"
#include "cpl/taskwait.h"
#include "cpl/vsnprinter.h"
#include "hw/sysreg.h"
#include "hw/percpu.h"
#include "machine/instructions.h"
#include "nt/harderror.h"
#include "nt/irql.h"
#include "nt/rtl_string.h"

#include <cstring>

namespace QXC {

namespace {

// Reported with the line number by every _reportError call here, so the text names the place an
// error came from.
constexpr const char* kSource = "krnl0lib\\debugsvc";
constexpr int64_t kBacklogRetry = 100000;  // 10 ms in 100 ns units
constexpr int32_t kBufferCap = 1500;
const UCHAR kComponent[] = "Velora";

// The service mutex for a scope.
class _ServiceLock {
 public:
  explicit _ServiceLock(KMUTEX* mutex) : mutex_(mutex) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~_ServiceLock() { KeReleaseMutex(mutex_, FALSE); }
  _ServiceLock(const _ServiceLock&) = delete;
  _ServiceLock& operator=(const _ServiceLock&) = delete;

 private:
  KMUTEX* mutex_;
};

// The dump block is written by byte offset through these helpers; memcpy keeps a field at an
// offset of any alignment well defined. The bytes land in the processor's own order.
void put16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }
void put32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }
void put64(uint8_t* at, uint64_t value) { std::memcpy(at, &value, sizeof value); }

bool empty(const char* text) { return text == nullptr || *text == 0; }

// Copies text into a 256-byte field, cut at 255 characters.
void copyField(char* field, const char* text) {
  size_t n = std::strlen(text);
  if (n > 255) n = 255;
  std::memcpy(field, text, n);
  field[n] = 0;
}

}  // namespace

// Builds the state that logging and crash handling need before a sink or a trace channel exists.
// Every bit of ownMask is set, and tracerMask points at it until setPipe supplies a mask from a
// tracer.
DebugSvc::DebugSvc() : _SingleInstance<DebugSvc>(this) {
  std::memset(slots, 0, sizeof slots);
  std::memset(&socketConfig, 0, sizeof socketConfig);
  KeInitializeMutex(&mutex, 0);
  ownMask = static_cast<uint8_t*>(_allocBlock(kLogMaskBytes));
  std::memset(ownMask, 0xFF, kLogMaskBytes);
  tracerMask = ownMask;

  KeInitializeCallbackRecord(&bugCheckRecord);
  // The object itself is registered as the callback's buffer, which is how _onBugCheck gets its
  // DebugSvc. Reason callbacks carry no such buffer, so _onBugCheckReason looks the instance up
  // instead.
  KeRegisterBugCheckCallback(&bugCheckRecord, &DebugSvc::_onBugCheck, this, sizeof(*this), kComponent);
  const KBUGCHECK_CALLBACK_REASON reasons[4] = {KbCallbackReserved1, KbCallbackSecondaryDumpData,
                                                KbCallbackDumpIo, KbCallbackAddPages};
  for (int i = 0; i < 4; ++i) {
    // Registration accepts a record only in its empty state, which for these records is all zero
    // bytes.
    std::memset(&reasonRecords[i], 0, sizeof reasonRecords[i]);
    KeRegisterBugCheckReasonCallback(&reasonRecords[i], &DebugSvc::_onBugCheckReason, reasons[i], kComponent);
  }
}

// The order matters: the bug-check callbacks go first because they use this object, then the log
// state is turned away from everything owned here, and only then are sinks, dump block and mask
// freed.
DebugSvc::~DebugSvc() {
  KeDeregisterBugCheckCallback(&bugCheckRecord);
  for (auto& record : reasonRecords) KeDeregisterBugCheckReasonCallback(&record);
  {
    // request answers whether this call has a lock to give back, and release follows only on true;
    // the same pattern guards each use of the ring lock here. Mask, sink and counters change in
    // one hold, so a writer under the lock sees them all old or all new.
    bool held = _logState.ringLock.request();
    _logState.currentMask = _builtinLogMask;
    _logState.sink = nullptr;
    _logState.counters = &_logState.ownCounters;
    _tracingOn = 0;
    if (held) _logState.ringLock.release();
  }
  for (auto& slot : slots) {
    if (slot.sink != nullptr && slot.owned) delete slot.sink;
    slot.sink = nullptr;
  }
  // dumpAllocation is the pointer the allocator returned; dumpBlock is a page-aligned address
  // inside it and must not be passed to _freeBlock.
  if (dumpAllocation != nullptr) _freeBlock(dumpAllocation);
  _freeBlock(ownMask);
}

// ---- phases and configuration ----------------------------------------------------

int32_t DebugSvc::initialize(bool on) {
  if (on && !_isRegistryReady()) return QXERROR_FAILED;
  return Service::initialize(on);
}

int32_t DebugSvc::prepare(bool on) {
  if (on) {
    Kernel* kernel = _kernel();
    const char* name = kernel != nullptr ? kernel->getName() : "OrvaneDrv";
    PVOID base = kernel != nullptr && kernel->driverObject != nullptr ? kernel->driverObject->DriverStart : nullptr;
    _string<char> version = _versionString();
    // The banner is formatted now, so that _onBugCheck only has to print a finished string while
    // the system is going down.
    banner = _string<char>::format("Kernel: %s.sys - v%S - base=%p", name, version.rep(), base);
  }
  return Service::prepare(on);
}

int32_t DebugSvc::getConfig(int32_t type, void* data) {
  switch (type) {
    case 100: {
      // Type 100 hands out the address of the log writer: data receives a function pointer, not a
      // number. A null data is accepted here and still answers 0, unlike type 263.
      auto writer = &_logMessageOfType;
      if (data != nullptr) std::memcpy(data, &writer, sizeof writer);
      return 0;
    }
    case 263:
      if (data == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
      put32(static_cast<uint8_t*>(data), socketConfig.configured);
      return 0;
    default:
      return QXERROR_NOT_SUPPORTED;
  }
}

// Copies the pointer held in tracerMask at this moment, so a caller that changes tracerMask must
// do so before the call or set currentMask itself, as setPipe does.
void DebugSvc::_setTracing(bool on) {
  _tracingOn = on ? 1 : 0;
  _logState.currentMask = on ? tracerMask : _builtinLogMask;
}

int32_t DebugSvc::setConfig(int32_t type, void* data) {
  switch (type) {
    case 1:
    case 2: {
      bool on = type == 2;
      // Asking for the state already in force is an error: type 2 while tracing is on, or type 1
      // while it is off, returns QXERROR_FAILED and changes nothing.
      if ((_tracingOn != 0) == on) return QXERROR_FAILED;
      _setTracing(on);
      return 0;
    }
    case 3: {
      bool held = _logState.ringLock.request();
      _logState.sink = nullptr;
      if (held) _logState.ringLock.release();
      return 0;
    }
    // The destination, socket and adapter arrive in separate calls and in any order. Each call
    // stores its value and recomputes the flags; a call that leaves one of the three unset returns
    // 0 without touching the sink, and the call that completes the set switches to the socket
    // sink.
    case 260:
    case 261:
    case 262: {
      if (data == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
      if (type == 260) {
        std::memcpy(&socketConfig.destination, data, sizeof socketConfig.destination);
      } else if (type == 261) {
        std::memcpy(&socketConfig.socket, data, sizeof socketConfig.socket);
      } else {
        std::memcpy(&socketConfig.adapter, data, sizeof socketConfig.adapter);
      }
      _recomputeSocketFlags();
      if ((socketConfig.configured & kSocketComplete) != kSocketComplete) return 0;
      // The sink sends through the driver's network stack; without it there
      // is nowhere for the records to go.
      if (_sinkNetwork() == nullptr)
        return _reportError(QXERROR_NOT_IMPLEMENTED, "Socket log needs the network stack", kSource, __LINE__);
      selectSink(kSinkSocket);
      return 0;
    }
    default:
      // Type 4, the process's error signal, comes with the process records.
      return QXERROR_NOT_SUPPORTED;
  }
}

// The flags are derived afresh from the stored values, so writing a zero value over an earlier one
// clears its flag again. The destination counts as set when any of its first eight bytes is
// nonzero.
void DebugSvc::_recomputeSocketFlags() {
  uint32_t flags = 0;
  uint64_t destination;
  std::memcpy(&destination, &socketConfig.destination, sizeof destination);
  if (destination != 0) flags |= kSocketDestinationSet;
  if (socketConfig.socket != 0) flags |= kSocketSocketSet;
  if (socketConfig.adapter != 0) flags |= kSocketAdapterSet;
  socketConfig.configured = flags;
}

// ---- sinks ------------------------------------------------------------------------

MsgSink* DebugSvc::_createSink(int32_t kind, MsgRing* tracerRing, int32_t tracerBlockSize) {
  switch (kind) {
    case kSinkStartup:
      return new VectorMsgSink;
    case kSinkKernelRing: {
      const int defaultSize = RingMsgSink::kDefaultSize;
      // The registry value is taken as unsigned before the cap, so a negative one is limited too:
      // -1 becomes 0xFFFFFFFF and then 0x40000000, which still fits the int32_t the sink takes.
      uint32_t size = uint32_t(Kernel::readDriverDword(_string<char>("MessageRingSize"), &defaultSize));
      if (size > 0x40000000u) size = 0x40000000u;
      return new RingMsgSink(int32_t(size));
    }
    case kSinkSocket: {
      // The socket sink is given the ring of the sink it is about to replace, or null when there
      // is none. selectSink must therefore create the new sink before it changes _logState.sink.
      MsgSink* current = _logState.sink;
      return new SocketMsgSink(&socketConfig, current != nullptr ? current->ring() : nullptr);
    }
    default:
      return new TracerMsgSink(tracerRing, tracerBlockSize);
  }
}

// Makes the sink of this kind current, creating it on first use and reusing it from its slot
// afterwards. An unknown kind, or a tracer without a ring, is ignored without an error.
void DebugSvc::selectSink(int32_t kind, MsgRing* tracerRing, int32_t tracerBlockSize) {
  if (kind < kSinkStartup || kind > kSinkTracer) return;
  if (kind == kSinkTracer && tracerRing == nullptr) return;
  _ServiceLock lock(&mutex);
  SinkSlot& slot = slots[kind];
  if (slot.sink == nullptr) {
    // Creating any other sink forgets the stored socket settings, so setConfig must receive all
    // three again before the socket sink can be chosen. Reusing a sink that already exists leaves
    // them alone.
    if (kind != kSinkSocket) std::memset(&socketConfig, 0, sizeof socketConfig);
    slot.sink = _createSink(kind, tracerRing, tracerBlockSize);
    slot.owned = 1;
  }
  MsgSink* previous;
  {
    bool held = _logState.ringLock.request();
    // Only the pointer is exchanged under the ring lock. The old sink is dealt with after the
    // release, when writers that take the lock already find the new one.
    previous = _logState.sink;
    _logState.sink = slot.sink;
    if (held) _logState.ringLock.release();
  }
  if (previous != nullptr && previous != slot.sink) {
    // The startup sink is retired but stays in its slot, so setPipe can still drain it and the
    // destructor deletes it. The tracer sink is dropped altogether, since its ring belongs to the
    // channel and the next channel brings another. Kernel-ring and socket sinks keep their slots
    // for reuse.
    if (previous->kind() == kSinkStartup) {
      previous->retire();
    } else if (previous->kind() == kSinkTracer) {
      if (slots[kSinkTracer].owned) delete previous;
      slots[kSinkTracer].sink = nullptr;
      slots[kSinkTracer].owned = 0;
    }
  }
  _rebuildDumpBlock(slot.sink->ring());
}

// ---- crash-dump information -------------------------------------------------------

void DebugSvc::_rebuildDumpBlock(MsgRing* ring) {
  int32_t pages = ring != nullptr ? (ring->capacity + kMsgRingHeader + kPageBytes - 1) / kPageBytes : 0;
  int32_t blockBytes = pages * 8 + kDumpRingChecksums;
  // The block's pages are checksummed whole, so the allocation covers every
  // page it counts, not only the bytes of the block.
  int32_t ownPages = (pages * 8 + 4383) / kPageBytes;
  // The extra kPageBytes - 1 bytes leave room for aligning upwards. An allocation at 0x1010 yields
  // a block at 0x2000, and the full ownPages pages still lie inside it.
  auto* allocation = static_cast<uint8_t*>(_tryAllocBlock(size_t(ownPages) * kPageBytes + kPageBytes - 1));
  if (allocation == nullptr) return;
  auto* block = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(allocation) + kPageBytes - 1) &
                                           ~uintptr_t(kPageBytes - 1));
  std::memset(block, 0, size_t(ownPages) * kPageBytes);
  (void)blockBytes;
  uint8_t* old = dumpAllocation;
  dumpAllocation = allocation;
  dumpBlock = block;
  dumpPages = ownPages;
  ringPages = pages;
  dumpRing = ring;
  if (old != nullptr) _freeBlock(old);
}

// Packs two checksums of one page into a word: the exclusive-or in the low half and the wrapping
// sum in the high half. A page holding only the words 1 and 3 gives 0x0000000400000002.
uint64_t DebugSvc::_pageChecksum(const uint8_t* page, const uint8_t* first, const uint8_t* end) {
  uint32_t x = 0;
  uint32_t sum = 0;
  for (int32_t i = 0; i < kPageBytes / 4; ++i) {
    const uint8_t* word = page + i * 4;
    // Words outside the checksummed object count as zero: they are not the
    // driver's to read.
    if (word < first || word + 4 > end) continue;
    uint32_t value;
    std::memcpy(&value, word, sizeof value);
    x ^= value;
    sum += value;
  }
  return (uint64_t(sum) << 32) | x;
}

// Fills the block in a fixed order: header, ring checksums, then the block's own checksums last,
// because those cover the two parts written before them.
void DebugSvc::storeDumpInfo() {
  if (dumpBlock == nullptr) return;
  std::memset(dumpBlock, 0, 32);
  std::memcpy(dumpBlock, kDumpMagic, sizeof kDumpMagic);
  put16(dumpBlock + 12, kDumpVersion);
  // The ring need not start on a page boundary, so its offset within the page is kept: a ring at
  // an address ending in 0x5040 stores 0x040. The checksums below start from the same page,
  // rounded down.
  put16(dumpBlock + 14, uint16_t(reinterpret_cast<uintptr_t>(dumpRing) & 0xFFF));
  Kernel* kernel = _kernel();
  const char* name = kernel != nullptr ? kernel->getName() : "OrvaneDrv";
  size_t n = std::strlen(name);
  // The name field runs from offset 16 to 27: at most 11 characters and the terminator, which
  // keeps it clear of the page count at 28.
  if (n > 11) n = 11;
  std::memcpy(dumpBlock + 16, name, n);
  dumpBlock[16 + n] = 0;
  put32(dumpBlock + 28, uint32_t(ringPages));

  const uint8_t* blockEnd = dumpBlock + size_t(dumpPages) * kPageBytes;
  for (int32_t i = 0; i < dumpPages && i < (kDumpRingChecksums - kDumpOwnChecksums) / 8; ++i) {
    // The own checksums cover the block with its checksum fields still zero.
    put64(dumpBlock + kDumpOwnChecksums + i * 8, 0);
  }
  if (dumpRing != nullptr) {
    auto* ringStart = reinterpret_cast<const uint8_t*>(dumpRing);
    const uint8_t* ringEnd = ringStart + kMsgRingHeader + dumpRing->capacity;
    auto* firstPage = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(ringStart) &
                                                       ~uintptr_t(kPageBytes - 1));
    for (int32_t i = 0; i < ringPages; ++i) {
      __builtin_ia32_mfence();
      put64(dumpBlock + kDumpRingChecksums + i * 8,
            _pageChecksum(firstPage + size_t(i) * kPageBytes, ringStart, ringEnd));
    }
  }
  for (int32_t i = 0; i < dumpPages && i < (kDumpRingChecksums - kDumpOwnChecksums) / 8; ++i) {
    put64(dumpBlock + kDumpOwnChecksums + i * 8,
          _pageChecksum(dumpBlock + size_t(i) * kPageBytes, dumpBlock, blockEnd));
  }
}

void DebugSvc::_onBugCheck(PVOID buffer, ULONG) {
  auto* self = static_cast<DebugSvc*>(buffer);
  // Several callbacks lead here during one crash; the counter lets only the first do the work. The
  // messages are logged before storeDumpInfo, because a record added to the ring afterwards would
  // no longer match its checksums.
  if (__atomic_fetch_add(&self->bugCheckCalls, 1, __ATOMIC_ACQ_REL) != 0) return;
  _logId(kMsgIdBugCheck, "%s", self->banner.c_str());
  _log("STORING CRASH DUMP INFO FOR RECOVERY: %d pages", self->dumpPages + self->ringPages);
  _logState.currentMask = _builtinLogMask;
  self->storeDumpInfo();
}

void DebugSvc::_onBugCheckReason(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD*, PVOID data,
                                 ULONG) {
  DebugSvc* self = instance();
  if (self == nullptr) return;
  // Runs for each registered reason, so the dump information is stored by whichever callback the
  // system calls first, and is ready before any page is offered below.
  _onBugCheck(self, 0);
  if (reason != KbCallbackAddPages || data == nullptr) return;
  auto* pages = static_cast<KBUGCHECK_ADD_PAGES*>(data);
  // The system calls again as long as the answer carries the additional-pages flag. The first call
  // offers the dump block and sets it, the second offers the ring without it, which ends the
  // sequence. A missing block or ring gives a count of 0.
  int32_t call = self->addPagesCalls++;
  if (call == 0 && self->dumpBlock != nullptr) {
    pages->Address = reinterpret_cast<ULONG_PTR>(self->dumpBlock);
    pages->Count = ULONG_PTR(self->dumpPages);
    pages->Flags = KB_ADD_PAGES_FLAG_ADDITIONAL_PAGES | KB_ADD_PAGES_FLAG_VIRTUAL_ADDRESS;
  } else if (call == 1 && self->dumpRing != nullptr) {
    pages->Address = reinterpret_cast<ULONG_PTR>(self->dumpRing);
    pages->Count = ULONG_PTR(self->ringPages);
    pages->Flags = KB_ADD_PAGES_FLAG_VIRTUAL_ADDRESS;
  } else {
    pages->Count = 0;
    pages->Flags = KB_ADD_PAGES_FLAG_VIRTUAL_ADDRESS;
  }
}

// ---- trace channel ----------------------------------------------------------------

int32_t DebugSvc::setPipe(MsgRing* pipe, int32_t pipeSize, LogSharedData* shared, DebugBuffer* buffer,
                          LogSharedMask* mask) {
  if (pipe == nullptr) {
    _ServiceLock lock(&mutex);
    // Resetting tracerMask and then switching tracing off leaves neither mask pointer aimed at the
    // tracer's shared memory.
    tracerMask = ownMask;
    _setTracing(false);
    const bool complete = (socketConfig.configured & kSocketComplete) == kSocketComplete;
    {
      // Keyed messages and records are written under the ring lock: once it
      // is released here, none reaches the tracer's blocks any more.
      bool held = _logState.ringLock.request();
      debugBuffer = nullptr;
      _logState.ownCounters.sequence = 0;
      _logState.ownCounters.lost = 0;
      _logState.counters = &_logState.ownCounters;
      sharedData = nullptr;
      if (held) _logState.ringLock.release();
    }
    // The tracer sink must not stay current over a ring that is about to go:
    // with a complete socket configuration the socket sink takes over.
    selectSink(complete ? kSinkSocket : kSinkKernelRing);
    if (tracerProcess != nullptr) tracerProcess->tracer = 0;
    tracerProcess = nullptr;
    for (KrnlObject* volatile& block : channelBlocks) block = nullptr;
    return 0;
  }
  if (shared == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  {
    _ServiceLock lock(&mutex);
    debugBuffer = buffer;
    sharedData = shared;
    if (mask != nullptr && (shared->flags & kSharedDataUseMask) != 0) {
      tracerMask = mask->mask;
      if (_tracingOn) _logState.currentMask = tracerMask;
    }
    bool held = _logState.ringLock.request();
    // The numbering goes on from the count so far: the shared sequence is raised by it before the
    // log starts counting there.
    __atomic_fetch_add(&shared->counters.sequence, _logState.counters->sequence, __ATOMIC_ACQ_REL);
    _logState.counters = &shared->counters;
    if (held) _logState.ringLock.release();

    for (int32_t kind = kSinkStartup; kind <= kSinkSocket; ++kind) {
      MsgSink* sink = slots[kind].sink;
      if (sink == nullptr) continue;
      // One record is moved per hold of the ring lock, so other writers get a turn between
      // records. A taken length of 0 means the sink is empty.
      for (;;) {
        bool locked = _logState.ringLock.request();
        MsgRecord record;
        sink->take(&record);
        if (record.length == 0) {
          if (locked) _logState.ringLock.release();
          break;
        }
        uint8_t* entry = nullptr;
        // On a full pipe the lock is released for each wait, otherwise loggers would stall until
        // the tracer reads. The record is a local copy, so it survives the release. One that would
        // not fit even an empty pipe is counted as lost.
        while ((entry = _ringReserve(pipe, record.length)) == nullptr) {
          if (!_fitsEmptyRing(pipe, record.length)) break;  // never fits: dropped
          if (locked) _logState.ringLock.release();
          _waitOneStep(kBacklogRetry);
          locked = _logState.ringLock.request();
        }
        if (entry != nullptr) {
          std::memcpy(entry, record.bytes, size_t(record.length));
          // Records long enough to hold a header get a fresh number from the shared counter in
          // place of their old one; shorter ones are copied unchanged.
          if (record.length >= int32_t(sizeof(LogRecordHeader))) {
            uint32_t sequence = __atomic_fetch_add(&shared->counters.sequence, 1, __ATOMIC_ACQ_REL);
            put32(entry + offsetof(LogRecordHeader, sequence), sequence);
          }
          _ringCommit(pipe, record.length);
        } else {
          __atomic_fetch_add(&shared->counters.lost, 1, __ATOMIC_ACQ_REL);
        }
        if (locked) _logState.ringLock.release();
      }
    }
  }
  selectSink(kSinkTracer, pipe, pipeSize);
  Kernel* kernel = _kernel();
  _string<char> version = _versionString();
  _logId(kMsgIdTraceChannel, "TraceChannel opened: %s.sys v%S", kernel != nullptr ? kernel->getName() : "OrvaneDrv",
         version.rep());
  // The numbered clocks come with the clock service; none is marked usable yet.
  _setTracing(true);
  return 0;
}

// ---- keyed debug messages ---------------------------------------------------------

void DebugSvc::tieChannel(Process* process, KrnlObject* const blocks[kChannelBlocks]) {
  _ServiceLock lock(&mutex);
  if (tracerProcess != nullptr && tracerProcess != process) tracerProcess->tracer = 0;
  tracerProcess = process;
  if (process != nullptr) process->tracer = 1;
  for (int32_t i = 0; i < kChannelBlocks; ++i) channelBlocks[i] = blocks[i];
}

void DebugSvc::detachTracer(Process* process) {
  if (process == nullptr || process->tracer == 0) return;
  _ServiceLock lock(&mutex);
  // The mark was read without the mutex, so ownership is tested again under it: another process
  // may have taken the channel over meanwhile.
  if (tracerProcess == process) setPipe(nullptr, 0, nullptr, nullptr, nullptr);
}

void DebugSvc::releaseChannelBlock(const KrnlObject* block) {
  // Most blocks never served a channel: they pass without the mutex. A block
  // enters the channel only while its handle is valid, so not before this.
  auto inChannel = [this, block] {
    for (const KrnlObject* entry : channelBlocks) {
      if (entry == block) return true;
    }
    return false;
  };
  if (block == nullptr || !inChannel()) return;
  _ServiceLock lock(&mutex);
  if (inChannel()) setPipe(nullptr, 0, nullptr, nullptr, nullptr);
}

bool DebugSvc::storeDebugMessage(const char* key, uint32_t id, const char* text) {
  // Under the ring lock, so that a closing channel cannot take the table away mid-write.
  bool held = _logState.ringLock.request();
  const bool stored = _storeDebugMessage(key, id, text);
  if (held) _logState.ringLock.release();
  return stored;
}

// Open addressing with linear probing. The start is the low 32 bits of the key's address,
// exclusive-or id, modulo the table size; the probe wraps and ends at a match or the first entry
// with no hits. Keys are compared by address, so equal texts at two addresses get two entries. The
// caller holds the ring lock.
bool DebugSvc::_storeDebugMessage(const char* key, uint32_t id, const char* text) {
  DebugBuffer* buffer = debugBuffer;
  if (buffer == nullptr) return false;
  uint32_t keyWord = uint32_t(reinterpret_cast<uintptr_t>(key));
  int32_t start = int32_t((keyWord ^ id) % kDebugMessageEntries);
  for (int32_t probe = 0; probe < kDebugMessageEntries; ++probe) {
    DebugMessageEntry& entry = buffer->entries[(start + probe) % kDebugMessageEntries];
    if (entry.hits != 0 && (entry.key != keyWord || entry.id != id)) continue;
    if (entry.hits == 0) {
      entry.key = keyWord;
      entry.id = id;
      copyField(entry.keyText, key);
    }
    ++entry.hits;
    copyField(entry.message, text);
    return true;
  }
  return false;  // every entry holds another key: the message is dropped
}

int32_t DebugSvc::postDebugEvent(uint8_t kind, uint32_t value1, uint32_t value2) {
  bool held = monitorLock.request();
  int32_t result = _postMonitorEvent(monitor, kind, value1, value2);
  if (held) monitorLock.release();
  return result;
}

// ---- API functions ----------------------------------------------------------------

int QX_beep(int32_t freq, int32_t duration) {
  if (freq <= 0 || freq > 0x7FFF) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'freq' (freq <= 0 || freq > 0x7fff )", kSource, __LINE__);
  }
  if (duration == 0) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'duration' (!duration)",
                        kSource, __LINE__);
  }
  constexpr uint16_t kSpeakerPort = 0x61;
  constexpr uint16_t kTimerControl = 0x43;
  constexpr uint16_t kTimerChannel2 = 0x42;
  constexpr uint8_t kChannel2SquareWave = 0xB6;  // channel 2, low/high byte, mode 3, binary
  constexpr uint8_t kSpeakerBits = 0x03;         // timer 2 gate, speaker data
  // The timer divides its 1193182 Hz clock by this value. For 1000 Hz it is 1193, or 0x04A9, sent
  // as 0xA9 and then 0x04, since the control word selects low byte first. The speaker is off while
  // the timer is programmed, and the call blocks for the whole duration.
  uint32_t divisor = 1193182u / uint32_t(freq);
  machine::outb(kSpeakerPort, uint8_t(machine::inb(kSpeakerPort) & ~kSpeakerBits));
  machine::outb(kTimerControl, kChannel2SquareWave);
  machine::outb(kTimerChannel2, uint8_t(divisor & 0xFF));
  machine::outb(kTimerChannel2, uint8_t((divisor >> 8) & 0xFF));
  machine::outb(kSpeakerPort, uint8_t(machine::inb(kSpeakerPort) | kSpeakerBits));
  _waitOneStep(duration);
  machine::outb(kSpeakerPort, uint8_t(machine::inb(kSpeakerPort) & ~kSpeakerBits));
  return 0;
}

int QX_logMessage(int32_t msgType, const char* msgText) {
  if (msgType < 0 || msgType > 0xFFFF) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'msgType' (msgType < 0 || msgType > 0xffff)", kSource, __LINE__);
  }
  if (empty(msgText)) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                        "Bad value for 2nd parameter 'msgText' (msgText == null || *msgText == '", kSource, __LINE__);
  }
  _logUser(msgType, msgText);
  return 0;
}

int QX_bufMessage(int32_t msgType, const void* pBuffer, int32_t length, const char* msgText) {
  if (msgType < 0 || msgType > 0xFFFF) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'msgType' (msgType < 0 || msgType > 0xffff)", kSource, __LINE__);
  }
  if (pBuffer == nullptr) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                        "Bad value for 2nd parameter 'pBuffer' (pBuffer == null)", kSource, __LINE__);
  }
  if (length < 0) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Bad value for 3rd parameter 'length' (length < 0)",
                        kSource, __LINE__);
  }
  if (empty(msgText)) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 4),
                        "Bad value for 4th parameter 'msgText' (msgText == null || *msgText == '", kSource, __LINE__);
  }
  // Longer data is cut without an error: of 4000 bytes the first 1500 are logged and the answer is
  // still 0. A length of 0 is allowed.
  _logData(msgType, pBuffer, length > kBufferCap ? kBufferCap : length, msgText);
  return 0;
}

int QX_dbgMessage(const char* pKey, uint32_t id, const char* text) {
  DebugSvc* service = DebugSvc::instance();
  // An early check without the lock, for the usual case of no open channel; _storeDebugMessage
  // reads the pointer again under the ring lock. A message dropped by a full table still answers
  // 0.
  if (service == nullptr || service->debugBuffer == nullptr) return QXERROR_NOT_SUPPORTED;
  if (empty(pKey))
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'pKey'", kSource, __LINE__);
  if (id == 0)
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'id'", kSource, __LINE__);
  if (empty(text))
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Bad value for 3rd parameter 'text'", kSource, __LINE__);
  service->storeDebugMessage(pKey, id, text);
  return 0;
}

namespace {

int _format(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = _vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

}  // namespace

int QX_showMessage(uint32_t error, const char* pMsg) {
  if (empty(pMsg)) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                        "Bad value for 2nd parameter 'pMsg' (pMsg == null || *pMsg == '", kSource, __LINE__);
  }
  // Raising a hard error needs an ordinary Windows thread at passive level, so any other caller is
  // turned away before the text is built.
  if (_executionLevel() != kLevelWindows || KeGetCurrentIrql() != PASSIVE_LEVEL) return QXERROR_INTERNAL;
  char text[512];
  _format(text, sizeof text, "%s (ERROR = 0x%08x).", pMsg, unsigned(error));
  WCHAR wide[512];
  size_t length = 0;
  // Each byte is widened through uint8_t, so 0xE9 becomes 0x00E9 and not a sign-extended 0xFFE9.
  // The string's Length then leaves out the terminator and MaximumLength includes it: two
  // characters give 4 and 6.
  for (; text[length] != 0 && length < std::size(wide) - 1; ++length) wide[length] = WCHAR(uint8_t(text[length]));
  wide[length] = 0;
  UNICODE_STRING message{USHORT(length * sizeof(WCHAR)), USHORT((length + 1) * sizeof(WCHAR)), wide};
  // The informational box is shown for this thread even where its hard
  // errors are off; the thread's mode is put back afterwards.
  PETHREAD thread = PsGetCurrentThread();
  const BOOLEAN wasDisabled = PsGetThreadHardErrorsAreDisabled(thread);
  PsSetThreadHardErrorsAreDisabled(thread, FALSE);
  ULONG_PTR parameters[1] = {reinterpret_cast<ULONG_PTR>(&message)};
  ULONG response = 0;
  const NTSTATUS status = ExRaiseHardError(0x40000015, 1, 1, parameters, OptionOk, &response);
  PsSetThreadHardErrorsAreDisabled(thread, wasDisabled);
  if (!NT_SUCCESS(status)) return _reportError(QXERROR_FAILED, "Failed to show message", kSource, __LINE__);
  return 0;
}

int QX_vprintK(const char* format, va_list args) {
  if (empty(format))
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'format'", kSource,
                        __LINE__);
  char text[512];
  _vsnprintf(text, sizeof text, format, args);
  // The expanded text is checked again there, so a valid format that expands to nothing, such as
  // "%s" with an empty string, is refused as a bad second parameter.
  return QX_logMessage(0, text);
}

int QX_vdebugK(const char* pKey, uint32_t id, const char* format, va_list args) {
  if (empty(format))
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Bad value for 3rd parameter 'format'", kSource,
                        __LINE__);
  char text[512];
  _vsnprintf(text, sizeof text, format, args);
  // The key, the id and the open channel are checked only here, after the text is expanded; a text
  // that expands to nothing is refused under the same parameter number as an empty format.
  return QX_dbgMessage(pKey, id, text);
}

}  // namespace QXC
