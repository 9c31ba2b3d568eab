/*
 * Turns the completed transfers of a USB3 Vision stream endpoint into filled buffers and manages
 * those buffers' life. The endpoint's completion drains transfers into a state machine, which
 * takes a buffer at the leader, appends payload to it and closes it at the trailer. Results are
 * collected under the link's state lock and handed to the stream after it is released, where a
 * delivered buffer goes to the output queue and a dropped one back to input. Starting reads the
 * device's requirements, computes a transfer layout, gives it to the link and the device
 * registers, and enables streaming last.
 */
#include "krnl0lib/camera/u3vstream.h"

#include "cpl/errorreport.h"
#include "kksyslib/sysmemory.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/u3vdevice.h"
#include "krnl0lib/camera/u3vport.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"

#include <algorithm>
#include <cstring>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/usb3vision";

using namespace u3vs;

// Assembling the value byte by byte lets these readers work at unaligned offsets, such as the
// 64-bit field at leader offset 20.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// Rounds up to a multiple that need not be a power of two: 100000 with 65536 gives 131072, an
// exact multiple stays as it is, and 0 stays 0.
uint64_t roundUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Is the transfer a leader the link accepts?
bool validLeader(const uint8_t* data, uint32_t length) {
  // At least 20 bytes must be present before the payload type at offset 18 may be read. The
  // leader's own declared size, at offset 6, has to pass the same bound.
  if (length <= 19 || get32(data) != kLeaderPrefix) return false;
  const uint32_t size = get16(data + 6);
  if (size <= 19) return false;
  switch (get16(data + 18)) {
    case kPayloadImage:
    case kPayloadImageExtendedChunk:
      return length >= kImageLeader && size >= kImageLeader;
    case kPayloadChunk:
      return length >= kChunkLeader && size >= kChunkLeader;
    default:
      // An unknown payload type is accepted if its declared size fits the 52 bytes a buffer keeps
      // for the leader and has fully arrived.
      return size <= kImageLeader && length >= size;
  }
}

}  // namespace

// --- buffer -----------------------------------------------------------------------------

U3VBuffer::~U3VBuffer() {
  // Only the driver address decides whether there is memory to free, so allocBuffer sets it to
  // null before deleting a buffer whose allocation failed.
  if (driverAddress != nullptr) _freeMappedMem(driverAddress);
}

GenTlStream* U3VBuffer::getStream() { return stream; }
uint32_t U3VBuffer::_leader32(int at) const { return get32(leader + at); }
uint32_t U3VBuffer::_trailer32(int at) const { return get32(trailer + at); }

// Maps the type in the stored leader to the generic codes 1, 4 and 8. The 0 for an unknown type
// also makes the image and chunk queries below answer false.
int32_t U3VBuffer::getPayloadType() {
  switch (payloadType()) {
    case kPayloadImage:
      return 1;
    case kPayloadImageExtendedChunk:
      return 4;
    case kPayloadChunk:
      return 8;
    default:
      return 0;
  }
}

bool U3VBuffer::isImagePresent() {
  const int32_t t = getPayloadType();
  return t == 1 || t == 4;
}

bool U3VBuffer::containsChunkData() {
  const int32_t t = getPayloadType();
  return t == 4 || t == 8;
}

uint64_t U3VBuffer::getFrameId() { return get64(leader + 8); }

// A leader of an unknown type may end after 20 bytes, just before the timestamp, so 0 is returned
// for it.
uint64_t U3VBuffer::getTimestamp() { return getPayloadType() != 0 ? get64(leader + 20) : 0; }

int32_t U3VBuffer::getDeliveredImageHeight() { return int32_t(_trailer32(28)); }

int32_t U3VBuffer::getDeliveredChunkPayloadSize() {
  const uint16_t t = payloadType();
  return t == kPayloadChunk || t == kPayloadImageExtendedChunk ? int32_t(get64(trailer + 20)) : 0;
}

// The layout id follows the type-specific trailer fields: offset 28 for pure chunk data, but 32
// for an image with chunks, whose offset 28 holds the delivered height.
uint32_t U3VBuffer::getChunkLayoutId() {
  const uint16_t t = payloadType();
  if (t == kPayloadChunk) return _trailer32(28);
  if (t == kPayloadImageExtendedChunk) return _trailer32(32);
  return 0;
}

// --- transfer layout --------------------------------------------------------------------

int32_t U3VTransferLayout::compute(uint32_t siInfo, uint32_t requiredLeader, uint32_t requiredTrailer,
                                   uint64_t payload, uint32_t maxTransfer, U3VTransferLayout* out) {
  // The top byte of siInfo is the alignment as a power of two, and an exponent above 31 does not
  // fit the 32-bit shift below. For example 0x03000000 means 8 bytes.
  if ((siInfo >> 24) > 0x1F)
    return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Unsupportable alignment restrictions for U3V stream.", kSource,
                        __LINE__);
  U3VTransferLayout l{};
  l.alignment = 1u << ((siInfo >> 24) & 0x1F);
  // The device's requirement is raised to the protocol minimum before rounding: a required 40 with
  // alignment 8 becomes 52, then 56.
  l.leaderSize = uint32_t(roundUp(std::max(requiredLeader, kMinLeader), l.alignment));
  l.trailerSize = uint32_t(roundUp(std::max(requiredTrailer, kMinTrailer), l.alignment));
  // The payload is rounded up to whole transfers: 100000 bytes at 65536 per transfer give 131072,
  // hence a count of 2. A payload of 0 gives a count of 0.
  const uint64_t whole = roundUp(payload, maxTransfer);
  const uint64_t transfer = roundUp(maxTransfer, l.alignment);
  // The transfer size may not grow to meet the alignment, so the limit must already be a multiple
  // of it. With 65536, alignments up to 65536 pass, while 131072 would round the size up and is
  // refused.
  if (transfer != maxTransfer)
    return _reportError(qxErrorCode(QXERROR_UNSUPPORTED_DEVICE, 1), "Unable to fulfill alignment for U3V stream.",
                        kSource, __LINE__);
  l.transferSize = uint32_t(transfer);
  l.transferCount = uint32_t(whole / transfer);
  // Because whole is a multiple of the transfer size by now, the remainder is 0 and the layout
  // uses no final transfers.
  l.final1Size = uint32_t(roundUp(whole % transfer, l.alignment));
  l.final2Size = 0;
  *out = l;
  return 0;
}

// --- link -------------------------------------------------------------------------------

U3VStreamLink::~U3VStreamLink() {
  // Set before the endpoint is touched, so that stop() no longer tries to restart it.
  tearingDown = 1;
  if (endpoint) {
    // The completion runs under the controller's event mutex: with it held
    // none is in progress and none can start once the handler is gone.
    XhciController* controller = endpoint->control != nullptr ? endpoint->control->controller : nullptr;
    if (controller != nullptr) controller->eventMutex.request();
    endpoint->setHandler(_Delegate<void(void*, void*, int32_t)>(), false);
    if (controller != nullptr) controller->eventMutex.release();
  }
  endpoint.reset();
}

// Creates the receive endpoint for one stream and attaches the completion handler. On failure the
// code is returned and no handler is installed.
int32_t U3VStreamLink::open(int32_t index) {
  maxTransferSize = kMaxTransfer;
  U3VDevice* device = stream->device;
  // Stream endpoints start at position 3 of the device's address list, so stream 0 uses entry 3.
  // If the list is too short, address 0 is passed on.
  const uint8_t address = 3 + index < device->endpointAddresses.size() ? device->endpointAddresses[3 + index] : 0;
  endpoint.reset();
  const int32_t code = device->usb->createEndPoint(&endpoint, address, int32_t(kMaxTransfer), kPackets, true);
  if (code != 0) return code;
  // The handler captures this link by plain pointer, which is why the destructor has to detach it
  // before the link's memory goes away.
  endpoint->setHandler(_Delegate<void(void*, void*, int32_t)>([this](void*, void*, int32_t) { _receive(); }), false);
  return 0;
}

void U3VStreamLink::_receive() {
  if (!endpoint) return;
  if (endpoint->in == 0) {
    _reportError(QXERROR_NOT_SUPPORTED, "Cannot receive on transmit endpoint", kSource, __LINE__);
    return;
  }
  if (endpoint->halted != 0) {
    _reportError(QXERROR_TRANSFER, "Endpoint in halted state - clear stall or reset nessecary", kSource, __LINE__);
    return;
  }
  void* data = nullptr;
  int32_t length = 0;
  // Drains the endpoint until receive() reports nothing more. The state machine copies what it
  // keeps, so a packet can be given back as soon as handleTransfer returns.
  while (endpoint->receive(&data, &length) == 0) {
    handleTransfer(static_cast<const uint8_t*>(data), uint32_t(length));
    XhciEndPoint::releasePacket(data);
  }
}

namespace {
// Holds the state lock for a scope, so early returns release it too. The result of request() is
// remembered, and release() is called only if it was true.
class _StateGuard {
 public:
  explicit _StateGuard(SpinLock& lock) : lock_(lock), held_(lock.request()) {}
  ~_StateGuard() {
    if (held_) lock_.release();
  }
  _StateGuard(const _StateGuard&) = delete;
  _StateGuard& operator=(const _StateGuard&) = delete;

 private:
  SpinLock& lock_;
  bool held_;
};
}  // namespace

// The buffer leaves in no queue and with both flags clear, so the caller decides its fate. The
// state is left alone: the remaining transfers of the block are still counted but find no buffer
// and are discarded.
U3VBuffer* U3VStreamLink::takeCurrent() {
  _StateGuard guard(stateLock);
  U3VBuffer* b = current;
  current = nullptr;
  if (b != nullptr) b->queued = 0, b->acquiring = 0;
  return b;
}

// The answer may be outdated once the lock is released, so it suits counting but not deciding who
// owns the buffer.
bool U3VStreamLink::hasCurrent() {
  _StateGuard guard(stateLock);
  return current != nullptr;
}

// Called by start before the device is enabled. The byte and transfer counters need no clearing
// here because the next accepted leader resets them.
void U3VStreamLink::reset(uint32_t count, bool withFinal1, bool withFinal2) {
  _Outcome outcome;
  {
    _StateGuard guard(stateLock);
    if (current != nullptr) {
      outcome.drop(current, U3V_BLOCK_REPLACED);
      current = nullptr;
    }
    state = kLeader;
    transferCount = count;
    final1 = withFinal1 ? 1 : 0;
    final2 = withFinal2 ? 1 : 0;
  }
  _handOn(outcome);
}

// Must run without stateLock: the stream calls application handlers from here, and a handler that
// asks for the queued count would request the same lock again. Drops go first, so a replaced block
// is reported before a later result.
void U3VStreamLink::_handOn(const _Outcome& outcome) {
  for (int i = 0; i < outcome.drops; ++i) stream->drop(outcome.dropped[i], outcome.codes[i]);
  if (outcome.delivered != nullptr) stream->deliver(outcome.delivered);
}

// Skips the final stages that the layout does not use and relies on the numeric order of the
// states. With only final2 set, kPayload leads to kFinal2, and kFinal2 leads to kTrailer.
int32_t U3VStreamLink::_nextAfterPayload(int32_t from) const {
  if (from == kPayload && final1) return kFinal1;
  if (from <= kFinal1 && final2) return kFinal2;
  return kTrailer;
}

// Opens a block. A bad leader leaves the state unchanged, so while waiting for a leader the link
// passes over transfers until a valid one arrives.
int32_t U3VStreamLink::_leader(const uint8_t* data, uint32_t length) {
  if (!validLeader(data, length)) return U3V_BAD_LEADER;
  if (current != nullptr) {
    outcome_->drop(current, U3V_BLOCK_REPLACED);
    current = nullptr;
  }
  // The state advances even if no buffer can be found below, so the block's transfers are still
  // counted and the following leader is met in the right state.
  state = transferCount != 0 ? kPayload : final1 ? kFinal1 : final2 ? kFinal2 : kTrailer;
  bytesWritten = 0;
  transfersReceived = 0;
  U3VBuffer* b = nullptr;
  // When input is empty, a finished buffer that the application has not popped may be taken back
  // and overwritten. Its queued flag is still set from before, so it needs no change.
  if (!stream->inputQueue.pop(&b) && stream->reuseOutput) stream->outputQueue.pop(&b);
  // Without a buffer the block's transfers find none and are discarded.
  if (b == nullptr) return 0;
  b->acquiring = 1;
  b->sizeFilled = 0;
  current = b;
  const uint16_t type = get16(data + 18);
  // Known types keep just their defined fields even if the device declares a longer leader. For
  // other types validLeader has already limited the declared size to 52.
  const uint32_t n = type == kPayloadImage || type == kPayloadImageExtendedChunk ? kImageLeader
                     : type == kPayloadChunk                                     ? kChunkLeader
                                                                                 : get16(data + 6);
  // Clearing first keeps fields of the previous block from showing through when the new leader is
  // shorter.
  std::memset(b->leader, 0, sizeof b->leader);
  std::memcpy(b->leader, data, std::min<size_t>(n, sizeof b->leader));
  std::memset(b->trailer, 0, sizeof b->trailer);
  return 0;
}

// Handles payload and both final transfers. The state moves on before the buffer is looked at, so
// a block without a buffer stays in step. With a count of 2, the first transfer stays in kPayload
// and the second leaves it.
int32_t U3VStreamLink::_payload(const uint8_t* data, uint32_t length) {
  if (state == kPayload) {
    if (++transfersReceived == transferCount) state = _nextAfterPayload(kPayload);
  } else {
    state = _nextAfterPayload(state);
  }
  if (current == nullptr) return 0;
  const uint32_t room = current->size - bytesWritten;
  // Data arriving at a full buffer ends the block with a drop, but an empty transfer is accepted.
  // One that fits only in part is cut to the room left: with 100000 bytes of space, a second full
  // transfer of 65536 contributes 34464.
  if (room == 0 && length > 0) return U3V_NO_ROOM;
  const uint32_t n = std::min(length, room);
  std::memcpy(static_cast<uint8_t*>(current->driverAddress) + bytesWritten, data, n);
  bytesWritten += n;
  return 0;
}

int32_t U3VStreamLink::_trailer(const uint8_t* data, uint32_t length) {
  // Set before the checks, so a rejected trailer also leaves the link waiting for the next leader.
  // The caller then drops the buffer with the returned code.
  state = kLeader;
  if (current == nullptr) return 0;
  if (length <= 27 || get32(data) != kTrailerPrefix || get16(data + 6) <= 27) return U3V_BAD_LEADER;
  // A different frame id means this trailer does not belong to the block whose leader was stored.
  if (get64(data + 8) != current->getFrameId()) return U3V_TRAILER_ID;
  const uint32_t size = get16(data + 6);
  uint32_t n;
  // Both the received length and the declared size must cover the fields of the type: 32 bytes for
  // image or chunk, 36 for an image with chunks. Other types are bounded by the 36 bytes of
  // trailer storage.
  switch (current->payloadType()) {
    case kPayloadImage:
      if (length < kImageTrailer || size < kImageTrailer) return U3V_IMAGE_TRAILER;
      n = kImageTrailer;
      break;
    case kPayloadChunk:
      if (length < kImageTrailer || size < kImageTrailer) return U3V_CHUNK_TRAILER;
      n = kImageTrailer;
      break;
    case kPayloadImageExtendedChunk:
      if (length < kExtendedTrailer || size < kExtendedTrailer) return U3V_EXTENDED_TRAILER;
      n = kExtendedTrailer;
      break;
    default:
      if (size > kExtendedTrailer || length < size) return U3V_OTHER_TRAILER;
      n = size;
      break;
  }
  U3VBuffer* b = current;
  // Removing the buffer from current while locked makes the pending delivery its sole owner, so a
  // flush on another thread can no longer take it.
  current = nullptr;
  std::memcpy(b->trailer, data, n);
  b->sizeFilled = bytesWritten;
  outcome_->delivered = b;
  return 0;
}

void U3VStreamLink::handleTransfer(const uint8_t* data, uint32_t length) {
  _Outcome outcome;
  {
    _StateGuard guard(stateLock);
    // outcome_ points at a local object and is therefore valid only inside this locked scope. The
    // leader and trailer steps record into it.
    outcome_ = &outcome;
    _handleLocked(data, length);
    outcome_ = nullptr;
  }
  _handOn(outcome);
}

void U3VStreamLink::_handleLocked(const uint8_t* data, uint32_t length) {
  int32_t status;
  // A leader in the middle of a block means the rest of that block is lost:
  // the new block starts here and the old one is dropped as replaced.
  const bool leaderInBlock = state != kLeader && validLeader(data, length) && length == get16(data + 6);
  // The length test above requires the transfer to be exactly as long as the leader it claims to
  // be, so payload that merely begins like a leader is still stored as payload.
  if (state == kLeader || leaderInBlock) status = _leader(data, length);
  else if (state == kTrailer) status = _trailer(data, length);
  else status = _payload(data, length);
  // Only the buffer is given up here, not the state. After a lack of room, the rest of the block
  // runs through without a buffer until its trailer.
  if (status != 0 && current != nullptr) {
    outcome_->drop(current, uint32_t(status));
    current = nullptr;
  }
}

// --- stream -----------------------------------------------------------------------------

U3VStream::U3VStream(U3VDevice* owner, int32_t index) : device(owner) {
  // Streams have consecutive register blocks: with a base of 0x10000 and a length of 0x40, index 2
  // starts at 0x10080.
  sirmAddress = owner->sirmAddress + uint64_t(index) * owner->sirmLength;
}

U3VStream::~U3VStream() {
  // The link goes first because its completion handler pushes into the queues. The queues hold
  // plain pointers and are just emptied, while the map owns the buffers and deletes them last.
  delete link;
  link = nullptr;
  U3VBuffer* b = nullptr;
  while (inputQueue.pop(&b)) {
  }
  while (outputQueue.pop(&b)) {
  }
  for (auto it = buffers.begin(); it != buffers.end(); ++it) delete it->value;
  buffers.clear();
}

GenTlDevice* U3VStream::getDevice() { return device; }

// Replaces an existing link. The new one stays in place even if opening fails, and the error code
// is passed to the caller.
int32_t U3VStream::openLink(int32_t index) {
  reuseOutput = 1;
  delete link;
  link = new U3VStreamLink(this);
  return link->open(index);
}

// The index is a position in the map's iteration, not an announcement number, so allocating or
// revoking buffers can shift it. Out of range gives null.
GenTlBuffer* U3VStream::getBuffer(int32_t index) {
  if (index < 0 || index >= buffers.size()) return nullptr;
  auto it = buffers.begin();
  for (int32_t i = 0; i < index; ++i) ++it;
  return it->value;
}

int32_t U3VStream::announceBuffer(void*, int32_t, void*) {
  return _reportError(QXERROR_NOT_IMPLEMENTED, "Cannot announce camera buffer, not implemented.", kSource, __LINE__);
}

int32_t U3VStream::allocBuffer(GenTlBuffer** out, int32_t size, void* userContext) {
  *out = nullptr;
  auto* b = new U3VBuffer(this);
  b->userContext = reinterpret_cast<uint64_t>(userContext);
  if (size <= 0 || !_allocMappedMem(&b->applicationAddress, &b->driverAddress, uint32_t(size))) {
    b->driverAddress = nullptr;
    delete b;
    return _reportError(QXERROR_NO_MEMORY, "Cannot create camera buffer, allocation failed.", kSource, __LINE__);
  }
  b->size = uint32_t(size);
  bufferMutex.request(0);
  // The driver address is the key because getBase returns it and revokeBuffer searches by it. The
  // new buffer is in no queue until queueBuffer or a flush puts it there.
  buffers.insert(reinterpret_cast<uintptr_t>(b->driverAddress), b);
  bufferMutex.release();
  *out = b;
  return 0;
}

int32_t U3VStream::revokeBuffer(GenTlBuffer* buffer) {
  bufferMutex.request(0);
  auto it = buffer != nullptr ? buffers.find(reinterpret_cast<uintptr_t>(buffer->getBase())) : buffers.end();
  if (it == buffers.end() || it->value != buffer) {
    bufferMutex.release();
    return _reportError(QXERROR_BAD_INDEX, "Cannot revoke camera buffer, unknown buffer.", kSource, __LINE__);
  }
  U3VBuffer* b = it->value;
  // The queued flag stays set from queueBuffer through filling and delivery until the buffer is
  // popped. Refusing it here keeps deleted buffers out of both queues and the link.
  if (b->queued || b->acquiring) {
    bufferMutex.release();
    return _reportError(GVSP_BUFFER_QUEUED, "Cannot revoke camera buffer, buffer still queued.", kSource, __LINE__);
  }
  buffers.erase(it);
  bufferMutex.release();
  delete b;
  return 0;
}

int32_t U3VStream::queueBuffer(GenTlBuffer* buffer) {
  if (buffer == nullptr || buffer->getType() != GenTlU3VBuffer)
    return _reportError(QXERROR_BAD_PARAMETER, "Cannot queue camera buffer, unknown buffer.", kSource, __LINE__);
  auto* b = static_cast<U3VBuffer*>(buffer);
  // The atomic exchange lets only one of two threads queueing the same buffer see 0, so it cannot
  // enter the input queue twice.
  if (__atomic_exchange_n(&b->queued, uint8_t(1), __ATOMIC_SEQ_CST) != 0)
    return _reportError(GVSP_BUFFER_QUEUED, "Cannot queue camera buffer, already queued.", kSource, __LINE__);
  inputQueue.push(b);
  return 0;
}

int32_t U3VStream::popOutputBuffer(GenTlBuffer** out) {
  U3VBuffer* b = nullptr;
  if (!outputQueue.pop(&b)) return QXERROR_NO_DATA;
  // From here the application holds the buffer and may queue or revoke it. An empty queue returns
  // its code without an error report.
  b->queued = 0;
  *out = b;
  return 0;
}

int32_t U3VStream::getQueuedCount() { return inputQueue.size() + (link != nullptr && link->hasCurrent() ? 1 : 0); }

void U3VStream::deliver(U3VBuffer* b) {
  b->acquiring = 0;
  // Pushed before the handler is called, so the handler can pop the buffer at once.
  outputQueue.push(b);
  if (!bufferHandler.isDefault()) bufferHandler(this);
}

void U3VStream::drop(U3VBuffer* b, uint32_t status) {
  // Read before the push below, since a buffer back in the input queue can be refilled and its
  // leader overwritten.
  const uint64_t blockId = b->getFrameId();
  b->acquiring = 0;
  // The buffer is reused at once: a dropped block never reaches the application.
  inputQueue.push(b);
  // The event lives on the stack, so a handler may use it only during the call.
  U3VStreamEventDroppedBlock event(status, blockId);
  if (!errorHandler.isDefault()) errorHandler(this, &event);
}

void U3VStream::_emptyOutput() {
  U3VBuffer* b = nullptr;
  while (outputQueue.pop(&b)) b->queued = 0;
}

// Queues whatever has a clear flag, including buffers the application has popped and still holds.
// The mutex keeps revokeBuffer from removing entries during the walk.
void U3VStream::_queueUnqueued() {
  bufferMutex.request(0);
  for (auto it = buffers.begin(); it != buffers.end(); ++it) {
    U3VBuffer* b = it->value;
    if (b->queued) continue;
    b->queued = 1;
    inputQueue.push(b);
  }
  bufferMutex.release();
}

int32_t U3VStream::flush(int32_t mode) {
  U3VBuffer* b = nullptr;
  switch (mode) {
    // Mode 0 hands the waiting input buffers out through the output queue, calling the buffer
    // handler for each. The buffer being filled is not touched.
    case 0:
      while (inputQueue.pop(&b)) {
        b->acquiring = 0;
        outputQueue.push(b);
        if (!bufferHandler.isDefault()) bufferHandler(this);
      }
      return 0;
    case 1:
      _emptyOutput();
      return 0;
    // Mode 2 returns everything to input. The current buffer and the output must be released
    // first, because _queueUnqueued picks up only buffers whose flag is clear.
    case 2:
      if (link != nullptr) link->takeCurrent();
      _emptyOutput();
      _queueUnqueued();
      return 0;
    case 3:
      _queueUnqueued();
      return 0;
    // Mode 4 leaves the buffers in no queue and unflagged, which is the state revokeBuffer
    // requires.
    case 4:
      while (inputQueue.pop(&b)) b->queued = 0;
      if (link != nullptr) link->takeCurrent();
      _emptyOutput();
      return 0;
    default:
      return _reportError(QXERROR_FAILED, "Cannot flush camera buffers, unknown flush mode.", kSource, __LINE__);
  }
}

int32_t U3VStream::_read32(uint64_t offset, uint32_t* value) { return device->port->readMem(sirmAddress + offset, value, 4); }

int32_t U3VStream::_write32(uint64_t offset, uint32_t value) {
  return device->port->writeMem(sirmAddress + offset, &value, 4, false);
}

// Reports a failed read and returns 0, so callers see no separate error code. The 64-bit register
// value is narrowed to 32 bits.
int32_t U3VStream::readPayloadSize() {
  uint64_t payload = 0;
  const int32_t code = device->port->readMem(sirmAddress + kRequiredPayload, &payload, 8);
  if (code != 0) {
    _reportError(code, "Could not read camera payload size.", kSource, __LINE__);
    return 0;
  }
  return int32_t(payload);
}

int32_t U3VStream::start(int64_t) { return _start(false); }

int32_t U3VStream::_start(bool retried) {
  uint32_t info = 0, requiredLeader = 0, requiredTrailer = 0;
  int32_t code = _read32(kSiInfo, &info);
  if (code != 0) return _reportError(code, "Unable to read alignment information for U3V stream (%p)", kSource, __LINE__, this);
  if ((info >> 24) > 0x1F)
    return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Unsupportable alignment restrictions for U3V stream.", kSource,
                        __LINE__);
  if ((code = _read32(kRequiredLeader, &requiredLeader)) != 0)
    return _reportError(code, "Unable to read min leader size for U3V stream (%p)", kSource, __LINE__, this);
  if ((code = _read32(kRequiredTrailer, &requiredTrailer)) != 0)
    return _reportError(code, "Unable to read min trailer size for U3V stream (%p)", kSource, __LINE__, this);
  uint64_t payload = 0;
  // A failed read is reported but does not end the start. The payload then counts as 0, so the
  // layout has no payload transfers.
  if ((code = device->port->readMem(sirmAddress + kRequiredPayload, &payload, 8)) != 0) {
    _reportError(code, "Could not read camera payload size.", kSource, __LINE__);
    payload = 0;
  }
  U3VTransferLayout l{};
  code = U3VTransferLayout::compute(info, requiredLeader, requiredTrailer, payload, link->maxTransferSize, &l);
  if (code != 0) return code;
  // The link has to know the layout before the device is enabled, because it tells payload from
  // trailer purely by counting transfers.
  link->reset(l.transferCount, l.final1Size != 0, l.final2Size != 0);
  const struct {
    uint64_t offset;
    uint32_t value;
  } writes[] = {{kTransferSize, l.transferSize}, {kTransferCount, l.transferCount}, {kFinal1, l.final1Size},
                {kFinal2, l.final2Size},         {kMaxLeader, l.leaderSize},         {kMaxTrailer, l.trailerSize}};
  for (int i = 0; i < 6; ++i) {
    if ((code = _write32(writes[i].offset, writes[i].value)) != 0)
      return _reportError(code,
                          "Unable to write transfer configuration for U3V stream (%p), parameter "
                          "%d,(%d,%d,%d;%d,%d,%d,%d,%d,%d)",
                          kSource, __LINE__, this, i, int(l.alignment), int(requiredLeader), int(requiredTrailer),
                          int(l.transferSize), int(l.transferCount), 0, 0, int(l.leaderSize), int(l.trailerSize));
  }
  code = _write32(kSiControl, 1);
  if (code == 0) return 0;
  // A halted endpoint is cleared and the whole set-up repeated once. The retried flag ends the
  // recursion, so a second halt is returned as an error.
  if (code == cameraStatus(kStatusEndpointHalted) && !retried) {
    _reportError(0, "U3V stream endpoint is halted, resetting (%p)", kSource, __LINE__, this);
    link->endpoint->clearHalt();
    return _start(true);
  }
  return _reportError(code, "Unable to enable U3V stream (%p)", kSource, __LINE__, this);
}

int32_t U3VStream::stop(bool) {
  const int32_t code = _write32(kSiControl, 0);
  // A halted endpoint counts as stopped once the halt is cleared, so 0 is returned and the restart
  // below is skipped.
  if (code == cameraStatus(kStatusEndpointHalted)) {
    _reportError(0, "U3VStream::stop; endpoint is halted, resetting (%p)", kSource, __LINE__, this);
    link->endpoint->clearHalt();
    return 0;
  }
  if (device->restartEndpointsOnStop && link != nullptr && link->endpoint && !link->tearingDown) {
    // The endpoint is reset only after it stopped successfully. A failure is just reported, and
    // the caller still gets the result of the register write.
    if (link->endpoint->stop() != 0) {
      _reportError(QXERROR_FAILED, "Failed to stop endpoint control", kSource, __LINE__);
    } else {
      link->endpoint->reset();
    }
  }
  return code;
}

}  // namespace QXC
