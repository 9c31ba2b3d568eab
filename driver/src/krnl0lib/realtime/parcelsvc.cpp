/*
 * Collects small timestamped records from posters in a ring and hands them in batches to the
 * installed handlers. A poster reserves a slot through the write counter and publishes it by
 * storing a nonzero head. The periodic capturePass walks the published slots from the read index,
 * signals the handlers with pointers straight into the buffer, and then zeroes the slots for
 * reuse. Posters go through the global _parcelRing while the capture side uses the service's own
 * ring, so after an overflow clears the global pointer the remaining records can still be drained.
 * Installing a handler starts the capture and removing the last one stops its timer and gives up
 * the device ids; handlerLock guards both the handler list and the device table.
 */
#include "krnl0lib/realtime/parcelsvc.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "kernel/handle.h"
#include "kernel/task.h"
#include "kksyslib/usertext.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/realtime/parceldevices.h"
#include "nt/mm.h"

#include <algorithm>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/parcelsvc";
constexpr ULONG kRingTag = 0x6C637250;  // "Prcl"

bool _quiet(int32_t flags) { return (flags & QX_FLAG_QUIET) != 0; }

// Passes the code through and logs it on the way, unless it is 0 or the caller set the quiet flag.
// The line comes from the caller so that the report points at the API function, not at this
// helper.
int32_t _failed(int32_t code, int32_t flags, const char* name, int line) {
  if (code == 0 || _quiet(flags)) return code;
  return _reportError(code, "%s returned an error", kSource, line, name);
}

// Wraps a counter to a slot index, which works because the ring's size is a power of two: sizeLog2
// of 3 gives 8 slots and mask 7, so counter 10 lands in slot 2.
uint32_t _mask(const ParcelRing* ring) { return (1u << ring->sizeLog2) - 1; }

// Any poster may clear the pointer at any time; each use works on the value
// it read.
ParcelRing* _currentRing() { return __atomic_load_n(&_parcelRing, __ATOMIC_ACQUIRE); }

}  // namespace

// ---- handler objects ----------------------------------------------------------------

ParcelContext::ParcelContext(KrnlParcelHandler* handler) : OwnedCallContext(0, handler), handler(handler) {}

// Writes the batch that _deliver last stored in this context, in the layout chosen for the
// receiver of the signal. The records are not copied: the receiver gets the address of the slots
// in the ring, which _captureBatch zeroes once _deliver has returned. A null out gives null and
// writes nothing.
void* ParcelContext::getContext(void* out) {
  if (out == nullptr) return nullptr;
  _writeJoined(&joined, out, _receiverLayout(signal), [this] {
    joined.kind.write(0);
    joined.handle.write(handler->handle);
    joined.records.write(uint64_t(uintptr_t(records)));
    joined.count.write(count);
  });
  return out;
}

// Joins the signal to this context; until that succeeds signal is null and _deliver passes the
// handler over.
int32_t ParcelContext::install(KrnlObject* newSignal) { return _installJoined(this, &joined, newSignal); }

KrnlParcelHandler::KrnlParcelHandler(const _string<char>& name, uint32_t flags)
    : KrnlHandle(kType, name, flags), context(this) {}

// Unlinks the handler before its memory goes, since _deliver walks the list by raw pointers. The
// service may already be gone, in which case there is no list to leave.
KrnlParcelHandler::~KrnlParcelHandler() {
  if (ParcelSvc* service = ParcelSvc::instance()) service->removeHandler(this);
}

// ---- posting ------------------------------------------------------------------------

bool ParcelSvc::_post(ParcelRing* ring, uint32_t head, uint32_t value, uint64_t timestamp) {
  // The atomic increment gives concurrent posters different counter values, so they need no lock.
  // The counter runs on freely and only the masked value is an index.
  const uint32_t slot = __atomic_fetch_add(&ring->writeCounter, 1, __ATOMIC_ACQ_REL) & _mask(ring);
  ParcelRecord& record = ring->buffer[slot];
  // A nonzero head means the slot is still occupied. It is both the record's first word and its
  // state, which is why a free slot must have a head of exactly 0.
  if (__atomic_load_n(&record.head, __ATOMIC_ACQUIRE) != 0) {
    // The capture has not consumed this slot: writing on would overwrite
    // records nobody has seen, so tracing stops here.
    __atomic_store_n(&_parcelRing, nullptr, __ATOMIC_RELEASE);
    // Set after the ring is withdrawn, this tells later posters that the null ring comes from an
    // overflow, so they count their records as lost instead of ignoring them.
    __atomic_store_n(&_overflowed, 1, __ATOMIC_RELEASE);
    __atomic_fetch_add(&_lost, 1, __ATOMIC_ACQ_REL);
    return false;
  }
  // The payload goes in first and the head last with release order. The capture reads the head
  // with acquire order, so once it sees a nonzero head it also sees the matching timestamp and
  // value.
  record.timestamp = timestamp;
  record.value = value;
  __atomic_store_n(&record.head, head, __ATOMIC_RELEASE);
  return true;
}

// Posts a record for a device. The head packs type in bits 0 to 7, the id in bits 8 to 15 and code
// above them: type 2, id 5 and code 0x10 give 0x00100502. An id of 0 stands for a device without
// an assigned id; its records are dropped and not counted as lost.
void ParcelSvc::postParcel(uint8_t type, uint8_t parcelId, uint16_t code, uint32_t value) {
  ParcelRing* ring = _currentRing();
  if (ring == nullptr) {
    if (parcelId != 0 && __atomic_load_n(&_overflowed, __ATOMIC_ACQUIRE) != 0)
      __atomic_fetch_add(&_lost, 1, __ATOMIC_ACQ_REL);
    return;
  }
  if (parcelId == 0) return;
  _post(ring, uint32_t(type) | uint32_t(parcelId) << 8 | uint32_t(code) << 16, value, uint64_t(_readMasterClock()));
}

// Posts a record that belongs to no device, so the id bits of the head stay 0. A timestamp of 0
// asks for the current master clock; other values must be in the same clock ticks, because
// _captureBatch converts them, except for kParcelTimerLatency records, whose timestamp is
// delivered as posted.
void ParcelSvc::postParcelAt(uint8_t type, uint16_t code, uint32_t value, uint64_t timestamp) {
  ParcelRing* ring = _currentRing();
  if (ring == nullptr) {
    if (__atomic_load_n(&_overflowed, __ATOMIC_ACQUIRE) != 0) __atomic_fetch_add(&_lost, 1, __ATOMIC_ACQ_REL);
    return;
  }
  if (timestamp == 0) timestamp = uint64_t(_readMasterClock());
  _post(ring, uint32_t(type) | uint32_t(code) << 16, value, timestamp);
}

// ---- the ring -----------------------------------------------------------------------

ParcelRing* ParcelSvc::_createRing(uint32_t sizeLog2) {
  // The shift multiplies the record size by the slot count: sizeLog2 of 10 makes room for 1024
  // records.
  const size_t bytes = sizeof(ParcelRecord) << sizeLog2;
  // Nonpaged pool stays resident, so touching a slot cannot cause a page fault in a poster running
  // at raised IRQL.
  auto* buffer = static_cast<ParcelRecord*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kRingTag));
  if (buffer == nullptr) return nullptr;
  // Zeroed heads mark all slots as free; leftover pool contents would look like unread records and
  // stop the tracing at the first post.
  std::memset(buffer, 0, bytes);
  auto* ring = static_cast<ParcelRing*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ParcelRing), kRingTag));
  if (ring == nullptr) {
    ExFreePoolWithTag(buffer, kRingTag);
    return nullptr;
  }
  *ring = ParcelRing{0, 0, buffer, sizeLog2};
  return ring;
}

void ParcelSvc::_freeRing(ParcelRing* ring) {
  if (ring == nullptr) return;
  ExFreePoolWithTag(ring->buffer, kRingTag);
  ExFreePoolWithTag(ring, kRingTag);
}

// Makes newRing current and publishes it to the posters last. The overflow flag and the lost count
// are reset before that, so the reset cannot wipe out an overflow of the new ring.
void ParcelSvc::_setRing(ParcelRing* newRing, bool owned) {
  ParcelRing* old = ring;
  const bool oldOwned = ringOwned;
  ring = newRing;
  ringOwned = owned;
  overflowReported = false;
  __atomic_store_n(&_overflowed, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&_lost, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&_parcelRing, newRing, __ATOMIC_RELEASE);
  // A poster may still hold the old pointer; the capture task is the only
  // other reader and runs in the same order as this call, so the old ring
  // is released only once it is no longer current.
  if (oldOwned && old != newRing) _freeRing(old);
}

// ---- capture ------------------------------------------------------------------------

void ParcelSvc::_deliver(ParcelRecord* records, uint32_t count) {
  ExclusiveGuard guard(&handlerLock);
  for (KrnlParcelHandler* handler = handlers; handler != nullptr; handler = handler->next) {
    if (handler->context.signal == nullptr) continue;
    handler->context.records = records;
    handler->context.count = count;
    SignalSlot::signal(&handler->context);
  }
}

// Delivers one contiguous run of published records starting at the read index and returns its
// length. It stops at limit, at the end of the buffer, or at the first slot that a poster has
// reserved but not yet published, so the posting order is kept. The ring must not be null.
uint32_t ParcelSvc::_captureBatch(uint32_t limit) {
  ParcelRing* current = ring;
  const uint32_t mask = _mask(current);
  const uint32_t r = current->readIndex;
  // Handlers get a plain array, so a batch may not wrap: with 8 slots and a read index of 6, at
  // most 2 records go out even if limit is 4.
  const uint32_t end = std::min<uint32_t>(limit, mask + 1 - r);
  uint32_t n = 0;
  while (n < end && __atomic_load_n(&current->buffer[r + n].head, __ATOMIC_ACQUIRE) != 0) ++n;
  HardwareClock* master = Clocks::_instance != nullptr ? Clocks::_instance->master : nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    // The conversion from ticks to units is done in place, before the handlers see the record.
    // Without a master clock the raw ticks are passed on.
    ParcelRecord& record = current->buffer[r + i];
    if ((record.head & 0xFF) == kParcelTimerLatency || master == nullptr) continue;
    record.timestamp = uint64_t(master->ticksToUnits(int64_t(record.timestamp), kUnitsPerSecond));
  }
  if (n > 0) _deliver(&current->buffer[r], n);
  // The slots are given back only after delivery, because the handlers were reading them directly.
  // The head is cleared last: from that store on, a poster may fill the slot, and a later write
  // here would destroy its new record.
  for (uint32_t i = 0; i < n; ++i) {
    ParcelRecord& record = current->buffer[r + i];
    record.timestamp = 0;
    record.value = 0;
    __atomic_store_n(&record.head, 0u, __ATOMIC_RELEASE);
  }
  current->readIndex = (r + n) & mask;
  return n;
}

// One activation of the capture task. It first posts a tick record of its own, before the write
// counter is read, so the tick counts among the slots of this same pass. The tick takes a slot
// like any other record and can itself be the one that finds the ring full.
void ParcelSvc::capturePass() {
  if (ParcelRing* current = _currentRing()) _post(current, kParcelCaptureTick, 0, uint64_t(_readMasterClock()));
  ParcelRing* current = ring;
  if (current != nullptr) {
    const uint32_t mask = _mask(current);
    const uint32_t r = current->readIndex;
    // With 8 slots, a read index of 6 and a masked write counter of 2, the limit is (2 - 6) & 7 =
    // 4: slots 6 and 7 go out in the first batch, slots 0 and 1 in the second.
    const uint32_t w = __atomic_load_n(&current->writeCounter, __ATOMIC_ACQUIRE) & mask;
    // The slots reserved since the last pass. A ring that overflowed has its
    // write counter one past a slot that was never written, and a full ring
    // shows w == r: in both cases every slot may hold a record.
    uint32_t limit = (w - r) & mask;
    if (_currentRing() != current || (limit == 0 && current->buffer[r].head != 0)) limit = mask + 1;
    // A batch that reaches the end of the buffer goes on from slot 0 in
    // the same pass.
    while (limit > 0) {
      // Taken before the batch moves the read index. A batch shorter than this room met an
      // unpublished slot or used up the limit, so the pass ends; this also ends the loop when a
      // batch is empty.
      const uint32_t room = mask + 1 - current->readIndex;
      const uint32_t n = _captureBatch(limit);
      limit -= n;
      if (n < room) break;
    }
  }
  // The flag limits the report to one per ring, since _overflowed stays set until _setRing clears
  // it and each pass would log it again.
  if (__atomic_load_n(&_overflowed, __ATOMIC_ACQUIRE) != 0 && !overflowReported) {
    overflowReported = true;
    _reportError(QXERROR_ALREADY_IN_USE, "Parcel ring full, %u records lost", kSource, __LINE__, lostRecords());
  }
}

// Sets up a fresh ring and the periodic capture task; calls while the capture is installed change
// nothing. The ring comes first, so the task finds it at its first activation.
int32_t ParcelSvc::installCapture() {
  if (captureInstalled) return 0;
  ParcelRing* created = _createRing(ringSizeLog2);
  if (created == nullptr) return QXERROR_NO_MEMORY;
  _setRing(created, true);
  if (RealTimeDispatcher* dispatcher = _targetDispatcher()) {
    auto* task = new RealTimeTask(_Delegate<void()>(this, &ParcelSvc::capturePass), kParcelCapturePriority,
                                  kParcelCaptureStack, nullptr, dispatcher);
    // A task can be left over here, because removeHandler stops only its timer and keeps the
    // object.
    if (captureTaskOwned) delete captureTask;
    captureTask = task;
    captureTaskOwned = true;
    captureTask->startTimer(0, kParcelCapturePeriod);
  }
  captureInstalled = true;
  return 0;
}

// Stops the timer first so that no new activation starts, then asks the task to end and waits for
// it for a limited time before deleting it. Without a task it does nothing, so activate and the
// destructor can both call it.
void ParcelSvc::stopCapture() {
  if (captureTask == nullptr) return;
  captureTask->stopTimer();
  captureTask->requestAbort();
  captureTask->pollStopped(5'000'000);
  if (captureTaskOwned) delete captureTask;
  captureTask = nullptr;
  captureTaskOwned = false;
}

// ---- handlers -----------------------------------------------------------------------

int32_t ParcelSvc::installHandler(KrnlParcelHandler* handler) {
  {
    ExclusiveGuard guard(&handlerLock);
    // Handlers are appended at the tail, so _deliver signals them in the order they were
    // installed. The handler stays linked even if installCapture then fails; deleting it takes it
    // off the list again.
    KrnlParcelHandler** tail = &handlers;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = handler;
    handler->next = nullptr;
    ++handlerCount;
  }
  return installCapture();
}

// Unlinks the handler and, if it was the last, stops the capture timer and frees the device ids.
// The ring and the task object stay until the next installCapture replaces them or the service
// goes.
void ParcelSvc::removeHandler(KrnlParcelHandler* handler) {
  ExclusiveGuard guard(&handlerLock);
  bool found = false;
  for (KrnlParcelHandler** link = &handlers; *link != nullptr; link = &(*link)->next) {
    if (*link != handler) continue;
    *link = handler->next;
    --handlerCount;
    found = true;
    break;
  }
  // A handler whose signal could not be installed is deleted without ever being on the list; it
  // must not shut anything down just because the list happens to be empty.
  if (!found || handlers != nullptr) return;
  if (captureTask != nullptr) captureTask->stopTimer();
  captureInstalled = false;
  _clearDevices();
}

// ---- parcel ids ---------------------------------------------------------------------

uint32_t ParcelSvc::_takeParcelId(uint64_t* bitmap, uint32_t* lastId) {
  uint32_t candidate = *lastId;
  for (int i = 0; i < 256; ++i) {
    candidate = (candidate + 1) % 256;
    if (candidate == 0) continue;
    const uint64_t bit = uint64_t(1) << (candidate % 64);
    // The old value of the word shows whether this call set the bit; if it was already set, the id
    // belongs to someone else and the search goes on.
    if ((__atomic_fetch_or(&bitmap[candidate / 64], bit, __ATOMIC_ACQ_REL) & bit) == 0) {
      *lastId = candidate;
      return candidate;
    }
  }
  return 0;
}

void ParcelSvc::_releaseParcelId(uint64_t* bitmap, uint32_t id) {
  if (id == 0 || id > 255) return;
  __atomic_fetch_and(&bitmap[id / 64], ~(uint64_t(1) << (id % 64)), __ATOMIC_ACQ_REL);
}

// ---- parcel devices -----------------------------------------------------------------

// The device bookkeeping shares the handler list's lock: both are short and
// never wait inside.

int32_t ParcelSvc::_assignParcelId(DeviceNode* node, const _string<char>& name, uint32_t* id) {
  ExclusiveGuard guard(&handlerLock);
  if (node->parcelId != 0) {
    *id = node->parcelId;
    return 0;
  }
  const uint32_t taken = _takeParcelId(parcelIds, &lastParcelId);
  if (taken == 0) return QXERROR_ALREADY_IN_USE;
  deviceNames[taken] = name;
  node->parcelId = uint8_t(taken);
  devices[taken] = node;
  *id = taken;
  return 0;
}

// Undoes _assignParcelId. The id goes back to the bitmap last, when its table entries are already
// empty. A node without an id is left alone.
void ParcelSvc::_removeParcelId(DeviceNode* node) {
  ExclusiveGuard guard(&handlerLock);
  const uint32_t id = node->parcelId;
  if (id == 0) return;
  node->parcelId = 0;
  if (devices[id] == node) devices[id] = nullptr;
  deviceNames[id] = _string<char>();
  _releaseParcelId(parcelIds, id);
}

void ParcelSvc::_forgetDevice(DeviceNode* node) { _removeParcelId(node); }

// Resets parcelId in the nodes as well as the table: a node that kept its old id would go on
// posting under a number that may be given to another device.
void ParcelSvc::_clearDevices() {
  for (uint32_t id = 1; id < 256; ++id) {
    if (devices[id] != nullptr) devices[id]->parcelId = 0;
    devices[id] = nullptr;
    deviceNames[id] = _string<char>();
  }
  std::memset(parcelIds, 0, sizeof parcelIds);
}

// ---- the service --------------------------------------------------------------------

ParcelSvc::ParcelSvc() : _SingleInstance<ParcelSvc>(this) {
  if (_kernel() != nullptr) {
    _registerDispatchEntry(577, &QX_installParcelHandler);
    _registerDispatchEntry(625, &QX_removeParcelHandler);
    _registerDispatchEntry(464, &QX_installParcelDevice);
    _registerDispatchEntry(189, &QX_startParcelDevice);
  }
}

ParcelSvc::~ParcelSvc() {
  _clearDevices();
  // The capture task reads the ring, so it is stopped before the ring is withdrawn and freed.
  stopCapture();
  if (_parcelRing == ring) _parcelRing = nullptr;
  if (ringOwned) _freeRing(ring);
  ring = nullptr;
}

// Switching off ends the capture task before the base class acts. Switching on starts no capture
// here; that is left to installHandler.
int32_t ParcelSvc::activate(bool on) {
  if (!on) stopCapture();
  return Service::activate(on);
}

// ---- API ----------------------------------------------------------------------------

namespace {

// The part of QX_installParcelHandler that runs through _switchToTask. The signal is joined to the
// handler before the handler enters the service's list, and heldSignal keeps a reference to the
// signal meanwhile.
int32_t _installParcelHandler(int32_t* phParcelHandler, int32_t hSignal, int32_t flags) {
  ParcelSvc* service = ParcelSvc::instance();
  _HandleRef heldSignal = _referenceHandle(hSignal);
  KrnlObject* signal = heldSignal.get();
  if (signal == nullptr) {
    if (_quiet(flags)) return qxErrorCode(QXERROR_INVALID_HANDLE, 2);
    return _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 2), "Invalid handle for 2nd parameter 'hSignal'", kSource,
                        __LINE__);
  }
  if (service == nullptr) return _failed(QXERROR_NOT_IMPLEMENTED, flags, "QX_installParcelHandler", __LINE__);
  auto* handler = new KrnlParcelHandler(_string<char>(""), 0);
  int32_t result = handler->context.install(signal);
  if (result != 0) {
    if (!_quiet(flags)) _reportError(result, "Signal has already been installed. Uninstall first.", kSource, __LINE__);
    delete handler;
    return result;
  }
  result = service->installHandler(handler);
  if (result != 0) {
    if (!_quiet(flags)) _reportError(result, "Could not install parcel capture", kSource, __LINE__);
    // The destructor also unlinks the handler, which installHandler leaves on the list when the
    // capture cannot start.
    delete handler;
    return result;
  }
  // Reachable through its handle only now that it is installed whole.
  _handleSvc()->publish(handler);
  const int32_t handle = handler->handle;
  nt::copyToUser(phParcelHandler, &handle, sizeof handle);
  return 0;
}

}  // namespace

int QX_installParcelHandler(int32_t* phParcelHandler, int32_t hSignal, int32_t flags) {
  if (_tracingOn != 0 && !_quiet(flags))
    _logApi(kMsgIdApi, "QX_installParcelHandler(phParcelHandler=%p, hSignal=%04x, flags=%08X)",
            static_cast<void*>(phParcelHandler), unsigned(hSignal), unsigned(flags));
  if (!_quiet(flags)) {
    if (phParcelHandler == nullptr)
      return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                          "Bad value for 1st parameter 'phParcelHandler' (phParcelHandler == null)", kSource, __LINE__);
    if (hSignal == 0)
      return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                          "Bad value for 2nd parameter 'hSignal' (hSignal == QX_INVALID_HANDLE)", kSource, __LINE__);
  }
  // The caller's handle is set to 0 up front, so a call that fails later does not leave an old
  // value that looks like a valid handle.
  if (phParcelHandler != nullptr) {
    const int32_t none = 0;
    nt::copyToUser(phParcelHandler, &none, sizeof none);
  }
  return _failed(_switchToTask(&_installParcelHandler, phParcelHandler, hSignal, flags), flags,
                 "QX_installParcelHandler", __LINE__);
}

int QX_removeParcelHandler(int32_t hParcelHandler, int32_t Flags) {
  // The quiet flag may also arrive inside the handle. It is merged into the flags and then masked
  // out of the handle, which would otherwise not match any object.
  const int32_t flags = Flags | (hParcelHandler & QX_FLAG_QUIET);
  const int32_t handle = hParcelHandler & ~QX_FLAG_QUIET;
  if (_tracingOn != 0 && !_quiet(flags))
    _logApi(kMsgIdApi, "QX_removeParcelHandler(hParcelHandler=%04x, Flags=%08X)", unsigned(handle), unsigned(Flags));
  if (!_quiet(flags) && handle == 0)
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'hParcelHandler' (hParcelHandler == 0)", kSource, __LINE__);
  // The reference keeps the object alive until the function returns, beyond terminate.
  _HandleRef held = _referenceHandle(handle);
  KrnlObject* object = held.get();
  if (object == nullptr || object->getType() != kTypeParcelHandler) {
    if (_quiet(flags)) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
    return _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hParcelHandler'",
                        kSource, __LINE__);
  }
  // Of two removals at once only the first closes it.
  if (__atomic_exchange_n(&object->terminated, uint8_t(1), __ATOMIC_SEQ_CST) != 0) return 0;
  object->terminate();
  return 0;
}

namespace {

// Assigns a parcel id to the named device, or takes it away if pParcelId is null. The reference
// from findNode is released on both paths.
int32_t _installParcelDevice(uint32_t* pParcelId, const char* name, int32_t) {
  ParcelSvc* service = ParcelSvc::instance();
  ParcelDeviceDirectory* devices = _parcelDeviceDirectory();
  if (service == nullptr || devices == nullptr) return QXERROR_NOT_FOUND;
  DeviceNode* node = devices->findNode(name);
  if (node == nullptr) return QXERROR_NOT_FOUND;
  if (pParcelId == nullptr) {
    service->_removeParcelId(node);
    devices->releaseNode(node);
    return 0;
  }
  uint32_t id = 0;
  const int32_t code = service->_assignParcelId(node, _string<char>(name), &id);
  devices->releaseNode(node);
  if (code != 0) return code;
  // If the copy fails the id stays assigned, and a repeated call for the device returns the same
  // one.
  return nt::copyToUser(pParcelId, &id, sizeof id) < 0 ? qxErrorCode(QXERROR_BAD_PARAMETER, 1) : 0;
}

int32_t _startParcelDevice(int32_t parcelId, int32_t) {
  ParcelSvc* service = ParcelSvc::instance();
  // Accepts ids that were passed as signed bytes: -56 becomes 200 and -1 becomes 255, while -300
  // becomes -44 and is rejected. Id 0 passes the range check, but _assignParcelId never fills that
  // entry.
  const int32_t id = parcelId < 0 ? parcelId + 256 : parcelId;
  if (service == nullptr || id < 0 || id > 255) return QXERROR_NOT_FOUND;
  DeviceNode* node;
  {
    ExclusiveGuard guard(&service->handlerLock);
    node = service->devices[id];
  }
  if (node == nullptr) return QXERROR_NOT_FOUND;
  return node->startTracing();
}

}  // namespace

int QX_installParcelDevice(uint32_t* pParcelId, const char* pDeviceName, int32_t flags) {
  _string<char> name;
  // The name is copied before anything else, so that both the trace line and the worker use the
  // copy and not the caller's pointer. An unreadable or empty name is refused even with the quiet
  // flag, which only suppresses the report.
  const bool named = _copyUserText(pDeviceName, &name) && !name.isEmpty();
  if (_tracingOn != 0 && !_quiet(flags))
    _logApi(kMsgIdApi, "QX_installParcelDevice(pParcelId=%p, pDeviceName=\"%s\", flags=%08X)",
            static_cast<void*>(pParcelId), name.c_str(), unsigned(flags));
  if (!named) {
    if (_quiet(flags)) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                        "Bad value for 2nd parameter 'pDeviceName' (pDeviceName == null || *pDeviceName == '", kSource,
                        __LINE__);
  }
  const char* text = name.c_str();
  return _failed(_switchToTask("QX_installParcelDevice", &_installParcelDevice, pParcelId, text, flags), flags,
                 "QX_installParcelDevice", __LINE__);
}

int QX_startParcelDevice(int32_t parcelId, int32_t flags) {
  if (_tracingOn != 0 && !_quiet(flags))
    _logApi(kMsgIdApi, "QX_startParcelDevice(parcelId=%d, flags=%08X)", int(parcelId), unsigned(flags));
  return _failed(_switchToTask("QX_startParcelDevice", &_startParcelDevice, parcelId, flags), flags,
                 "QX_startParcelDevice", __LINE__);
}

}  // namespace QXC
