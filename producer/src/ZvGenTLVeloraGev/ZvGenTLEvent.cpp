/*
 * Implements a blocking queue of event records on top of two Win32 events. Post appends a record
 * and signals the data event; EventGetData waits for that signal or a kill, takes the oldest
 * record and lets the subclass copy it out and release it. The consumer can then hand the copied
 * bytes back to EventGetDataInfo, which checks their size before the subclass picks out a field.
 * The queue lock keeps the data event in step with the queue when records are posted or taken,
 * while copying and releasing happen after the lock is dropped.
 */
#include "ZvGenTLEvent.h"

#include "ZvGenTLInfo.h"
#include "ZvString.h"
#include "win32/device_io.h"
#include "win32/events.h"

#include <chrono>
#include <cstring>

std::shared_ptr<ZvGenTLEvent> ZvGenTLEvent::Create(EVENT_TYPE type) {
  std::shared_ptr<ZvGenTLEvent> event;
  switch (type) {
    case EVENT_ERROR: event = std::make_shared<ZvGenTLEventError>(); break;
    case EVENT_NEW_BUFFER: event = std::make_shared<ZvGenTLEventNewBuffer>(); break;
    case EVENT_REMOTE_DEVICE: event = std::make_shared<ZvGenTLEventRemoteDevice>(); break;
    case EVENT_MODULE: event = std::make_shared<ZvGenTLEventModule>(); break;
    case kZvEventDeviceConnection: event = std::make_shared<ZvGenTLEventDeviceConnection>(); break;
    case kZvEventDSAcquisition: event = std::make_shared<ZvGenTLEventDSAcquisition>(); break;
    default: return nullptr;
  }
  // The constructor cannot report a failed CreateEventA, so the handles are checked here; a
  // half-built event is destroyed and the caller gets null.
  return event->Created() ? event : nullptr;
}

// Both events start unset. The kill event resets itself when a wait returns for it, so one kill
// ends one wait; the data event stays set until code resets it, so it can release several waiters
// at once.
ZvGenTLEvent::ZvGenTLEvent(EVENT_TYPE type, uint64_t recordSize, uint64_t valueSize)
    : type_(type),
      dataEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      killEvent_(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      recordSize_(recordSize),
      valueSize_(valueSize) {}

ZvGenTLEvent::~ZvGenTLEvent() {
  // A thread still waiting returns GC_ERR_ABORT; only one that holds the
  // object can still wait, so this runs after every waiter has returned.
  if (killEvent_ != nullptr) {
    SetEvent(killEvent_);
    CloseHandle(killEvent_);
  }
  if (dataEvent_ != nullptr) CloseHandle(dataEvent_);
}

// Swaps the queue out under the lock and discards afterwards, so the subclass's discardData never
// runs with queueLock_ held. It must be called while the subclass part still exists, since
// discardData is pure virtual in the base; that is why the base destructor does not call it.
void ZvGenTLEvent::_dropQueued() {
  std::deque<void*> taken;
  {
    std::lock_guard guard(queueLock_);
    taken.swap(queue_);
  }
  for (void* record : taken) discardData(record);
}

void ZvGenTLEvent::Post(void* record) {
  {
    std::lock_guard guard(queueLock_);
    queue_.push_back(record);
    // Under the queue lock: a taker that empties the queue resets the event
    // under it too, so the event is never left set over an empty queue.
    SetEvent(dataEvent_);
  }
}

size_t ZvGenTLEvent::QueuedCount() const {
  std::lock_guard guard(queueLock_);
  return queue_.size();
}

// Takes the oldest record within timeoutMs. A null buffer skips the size check and still consumes
// a record: copyOut releases it without copying anything.
GC_ERROR ZvGenTLEvent::EventGetData(void* buffer, size_t* size, uint64_t timeoutMs) {
  if (size == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Checked before the wait, so a short buffer costs no record: for an error event, a size of 512
  // comes back as 1028 and the queue is untouched.
  if (buffer != nullptr && *size < recordSize_) {
    *size = recordSize_;
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  // When both events are set, the wait reports the lowest index, so a kill wins over records that
  // are still queued.
  HANDLE handles[2] = {killEvent_, dataEvent_};
  // Keeps the low 32 bits, so a 64-bit timeout of all ones becomes INFINITE.
  const DWORD timeout = static_cast<DWORD>(timeoutMs);
  // A fixed end time, because the loop may wait more than once; restarting the full timeout on
  // each pass could hold the caller far longer than asked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    DWORD wait = timeout;
    if (timeout != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A deadline already passed gives a negative count, which as a DWORD would turn -5 into
      // 4294967291 ms; 0 polls the events once instead.
      wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    }
    DWORD result = WaitForMultipleObjects(2, handles, FALSE, wait);
    if (result == WAIT_OBJECT_0) return GC_ERR_ABORT;
    if (result == WAIT_TIMEOUT) return GC_ERR_TIMEOUT;
    if (result != WAIT_OBJECT_0 + 1) return GC_ERR_ERROR;
    void* record = nullptr;
    {
      std::lock_guard guard(queueLock_);
      if (!queue_.empty()) {
        record = queue_.front();
        queue_.pop_front();
      }
      // The data event is manual reset, so it must be cleared here once the queue is empty, or
      // later waits would return at once and spin through the loop. With two records queued, the
      // first take leaves it set and the second clears it.
      if (queue_.empty()) ResetEvent(dataEvent_);
    }
    // Another waiter took the last record: this one waits on for its own
    // rather than answering success without one.
    if (record == nullptr) continue;
    copyOut(record, buffer);
    return GC_ERR_SUCCESS;
  }
}

GC_ERROR ZvGenTLEvent::EventGetDataInfo(const void* record, size_t recordSize, EVENT_DATA_INFO_CMD command,
                                        INFO_DATATYPE* type, void* buffer, size_t* size) {
  if (type == nullptr || size == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (record == nullptr) return GC_ERR_INVALID_HANDLE;
  // The record comes from the consumer: never read past what it says it holds.
  if (recordSize < recordSize_) return GC_ERR_INVALID_BUFFER;
  // Must come before GetDataInfo: the writers replace *size with the needed size, and a later fill
  // would wipe the answer.
  ZeroInfoBuffer(buffer, size);
  return GetDataInfo(record, command, type, buffer, size);
}

GC_ERROR ZvGenTLEvent::EventGetInfo(EVENT_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
  if (type == nullptr || size == nullptr) return GC_ERR_INVALID_PARAMETER;
  ZeroInfoBuffer(buffer, size);
  switch (command) {
    case EVENT_EVENT_TYPE: return WriteInfoInt32(type_, type, buffer, size);
    case EVENT_NUM_IN_QUEUE: return WriteInfoSizeT(QueuedCount(), type, buffer, size);
    case EVENT_SIZE_MAX: return WriteInfoSizeT(recordSize_, type, buffer, size);
    case EVENT_INFO_DATA_SIZE_MAX: return WriteInfoSizeT(valueSize_, type, buffer, size);
    default: return GC_ERR_NOT_IMPLEMENTED;
  }
}

// Empties the queue and also withdraws a kill that no wait has consumed yet, so the next
// EventGetData does not abort because of it.
GC_ERROR ZvGenTLEvent::EventFlush() {
  _dropQueued();
  ResetEvent(dataEvent_);
  ResetEvent(killEvent_);
  return GC_ERR_SUCCESS;
}

// With nobody waiting the event stays set, and the next EventGetData returns GC_ERR_ABORT at once.
GC_ERROR ZvGenTLEvent::EventKill() {
  SetEvent(killEvent_);
  return GC_ERR_SUCCESS;
}

namespace {

// Serves the record types that Post received as byte arrays. EventGetData has already checked the
// buffer against recordSize_, which each subclass sets to the size of the same Record. The cast
// back to uint8_t matches the new[] the poster used, and the record is freed even when there is no
// buffer.
template <typename Record>
void copyRecord(void* record, void* buffer) {
  if (buffer != nullptr) std::memcpy(buffer, record, sizeof(Record));
  delete[] static_cast<uint8_t*>(record);
}

void freeRecord(void* record) { delete[] static_cast<uint8_t*>(record); }

// A text field of a record the consumer handed back: bounded by its field.
ZvString boundedText(const char* text, size_t field) { return ZvString(std::string(text, strnlen(text, field))); }

}  // namespace

void ZvGenTLEventError::copyOut(void* record, void* buffer) { copyRecord<ZvEventErrorRecord>(record, buffer); }
void ZvGenTLEventError::discardData(void* record) { freeRecord(record); }
GC_ERROR ZvGenTLEventError::GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type,
                                        void* buffer, size_t* size) {
  ZvEventErrorRecord r;
  // Copies a whole record, which stays in bounds because EventGetDataInfo has refused anything
  // shorter than recordSize_.
  std::memcpy(&r, record, sizeof r);
  if (command == EVENT_DATA_ID) return WriteInfoInt32(r.code, type, buffer, size);
  // A text that fills all 1024 bytes without a terminator ends at the field's edge instead of
  // running on.
  if (command == EVENT_DATA_VALUE) return WriteInfoString(boundedText(r.text, sizeof r.text), type, buffer, size);
  return GC_ERR_NOT_IMPLEMENTED;
}

// The queue holds the buffer object itself, which this event does not own: the record is built
// from it at the moment of taking, and the object is only marked as no longer queued, never
// deleted.
void ZvGenTLEventNewBuffer::copyOut(void* record, void* buffer) {
  auto* item = static_cast<ZvGenTLEventBuffer*>(record);
  if (buffer != nullptr) {
    EVENT_NEW_BUFFER_DATA data{item->Handle(), item->UserPointer()};
    std::memcpy(buffer, &data, sizeof data);
  }
  item->ClearQueued();
}
void ZvGenTLEventNewBuffer::discardData(void* record) { static_cast<ZvGenTLEventBuffer*>(record)->ClearQueued(); }
GC_ERROR ZvGenTLEventNewBuffer::GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type,
                                            void* buffer, size_t* size) {
  EVENT_NEW_BUFFER_DATA r;
  // Copied to a local because the consumer's pointer need not be aligned for the structure.
  std::memcpy(&r, record, sizeof r);
  if (command == EVENT_DATA_ID || command == EVENT_DATA_NUMID) return WriteInfoPtr(r.BufferHandle, type, buffer, size);
  if (command == EVENT_DATA_VALUE) return WriteInfoPtr(r.pUserPointer, type, buffer, size);
  return GC_ERR_NOT_IMPLEMENTED;
}

void ZvGenTLEventRemoteDevice::copyOut(void* record, void* buffer) {
  copyRecord<ZvEventRemoteDeviceRecord>(record, buffer);
}
void ZvGenTLEventRemoteDevice::discardData(void* record) { freeRecord(record); }
GC_ERROR ZvGenTLEventRemoteDevice::GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type,
                                               void* buffer, size_t* size) {
  ZvEventRemoteDeviceRecord r;
  std::memcpy(&r, record, sizeof r);
  // Eight lower-case hexadecimal digits with leading zeros: an id of 0x9A01 reads "00009a01".
  if (command == EVENT_DATA_ID) return WriteInfoString(ZvStringFormat("%08x", r.eventId), type, buffer, size);
  if (command == EVENT_DATA_VALUE) return WriteInfoBuffer(r.data, sizeof r.data, type, buffer, size);
  return GC_ERR_NOT_IMPLEMENTED;
}

void ZvGenTLEventModule::copyOut(void* record, void* buffer) { copyRecord<ZvEventModuleRecord>(record, buffer); }
void ZvGenTLEventModule::discardData(void* record) { freeRecord(record); }
GC_ERROR ZvGenTLEventModule::GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type,
                                         void* buffer, size_t* size) {
  ZvEventModuleRecord r;
  std::memcpy(&r, record, sizeof r);
  // The id text shows the low 32 bits of the 64-bit value: 0x100000002 reads "00000002".
  if (command == EVENT_DATA_ID)
    return WriteInfoString(ZvStringFormat("%08x", static_cast<uint32_t>(r.value)), type, buffer, size);
  return GC_ERR_NOT_IMPLEMENTED;
}

void ZvGenTLEventDeviceConnection::copyOut(void* record, void* buffer) {
  copyRecord<ZvEventDeviceConnectionRecord>(record, buffer);
}
void ZvGenTLEventDeviceConnection::discardData(void* record) { freeRecord(record); }
GC_ERROR ZvGenTLEventDeviceConnection::GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command,
                                                   INFO_DATATYPE* type, void* buffer, size_t* size) {
  ZvEventDeviceConnectionRecord r;
  std::memcpy(&r, record, sizeof r);
  if (command == EVENT_DATA_ID) return WriteInfoInt32(r.accessStatus, type, buffer, size);
  // The device id is bounded by its 256-byte field in the same way as the error text.
  if (command == EVENT_DATA_VALUE)
    return WriteInfoString(boundedText(r.deviceId, sizeof r.deviceId), type, buffer, size);
  return GC_ERR_NOT_IMPLEMENTED;
}

void ZvGenTLEventDSAcquisition::copyOut(void* record, void* buffer) {
  copyRecord<ZvEventDSAcquisitionRecord>(record, buffer);
}
void ZvGenTLEventDSAcquisition::discardData(void* record) { freeRecord(record); }
GC_ERROR ZvGenTLEventDSAcquisition::GetDataInfo(const void* record, EVENT_DATA_INFO_CMD command, INFO_DATATYPE* type,
                                                void* buffer, size_t* size) {
  ZvEventDSAcquisitionRecord r;
  std::memcpy(&r, record, sizeof r);
  if (command == EVENT_DATA_ID) return WriteInfoInt32(r.value, type, buffer, size);
  // Raw bytes, always the full 28 of the field, with no terminator added.
  if (command == EVENT_DATA_VALUE) return WriteInfoBuffer(r.data, sizeof r.data, type, buffer, size);
  return GC_ERR_NOT_IMPLEMENTED;
}
