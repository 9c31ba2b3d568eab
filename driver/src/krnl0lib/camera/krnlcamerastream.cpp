/*
 * Manages the image buffers of one GenTL stream and passes its deliveries and dropped blocks on to
 * signals. Each buffer has a record with a block description mapped for both application and
 * driver, and the map finds that record by either address of the buffer. The change guard keeps
 * allocation, reallocation and close apart for their whole length. The shorter buffer guard covers
 * the map and the closing and replacing flags, which queueBuffer and receiveBuffer test before
 * they touch the stream. Where locks nest, the change guard comes first, then the camera's stream
 * lock, then the buffer guard.
 */
#include "krnl0lib/camera/krnlcamerastream.h"

#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "kksyslib/sysmemory.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/chunkparser.h"
#include "krnl0lib/camera/gevbuffer.h"
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/krnlcameradevice.h"

#include <cstring>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/camera/krnlcamerastream";

constexpr int32_t kWaitForever = 0;

// Flush modes of a GenTL stream.
constexpr int32_t kFlushAllToInput = 2, kFlushDiscardAll = 4;

// Block types of the block information.
constexpr int32_t kBlockOther = 0, kBlockImage = 1, kBlockChunkOnly = 2, kBlockJpeg = 3, kBlockJpeg2000 = 4;
// GenTL payload types.
constexpr int32_t kPayloadImage = 1, kPayloadImageWithChunks = 4, kPayloadJpeg = 5, kPayloadJpeg2000 = 6,
                  kPayloadChunkOnly = 8;

// The block's fields from offset 36 on, by their offsets in the record.
class BlockFields {
 public:
  explicit BlockFields(QXCameraBlock* block) : block_(block) {}
  template <typename T>
  void put(int32_t offset, T value) {
    // Offsets count from the start of the record, so the offset of typeFields is taken off first.
    // The copy is bytewise because a field may be misaligned: the 8-byte value at offset 44 is not
    // on a multiple of 8.
    std::memcpy(block_->typeFields + (offset - int32_t(offsetof(QXCameraBlock, typeFields))), &value, sizeof value);
  }

 private:
  QXCameraBlock* block_;
};

}  // namespace

KrnlCameraStream::KrnlCameraStream(int32_t type, const _string<char>& name, uint32_t flags, KrnlCameraDevice* camera)
    : KrnlHandle(type, name, flags), camera(camera), imageSlot(this), droppedSlot(this), errorSlot(this) {}

KrnlCameraStream::~KrnlCameraStream() { close(); }

KrnlCameraStream::_ChangeGuard::_ChangeGuard(KrnlCameraStream* owner)
    : mutex_(owner->changeMutex), held_(mutex_.request(kWaitForever) == 0) {}

// Takes over the opened stream. It is stored before the handlers are installed, so that after a
// failure close still finds it to stop and delete. Both handlers capture this object, which
// therefore has to outlive the stream.
int32_t KrnlCameraStream::attachStream(GenTlStream* opened) {
  stream = opened;
  int32_t result = stream->installBufferHandler(
      GenTlBufferHandler([this](GenTlStream* source) { return onBufferDelivered(source); }));
  if (result == 0) {
    result = stream->installErrorHandler(GenTlStreamErrorHandler(
        [this](GenTlStream* source, GenTlErrorEvent* event) { return onStreamError(source, event); }));
  }
  return result;
}

// Two keys lead to one record, so queueBuffer accepts the application's address as well as the
// driver's. record->buffer must be set, and the caller holds the buffer guard.
void KrnlCameraStream::_enter(CameraBufferRecord* record) {
  buffers.insert(record->buffer->getBase(), record);
  buffers.insert(record->buffer->getUserBase(), record);
}

// Reads the keys from the buffer itself, so it has to run before the buffer is revoked.
void KrnlCameraStream::_forget(CameraBufferRecord* record) {
  buffers.eraseKey(record->buffer->getBase());
  buffers.eraseKey(record->buffer->getUserBase());
}

// Drops what the parser holds for this address range. It must come before the revoke, while base
// and size can still be read.
void KrnlCameraStream::_forgetChunks(GenTlBuffer* buffer) {
  if (camera != nullptr && camera->chunkParser != nullptr) {
    camera->chunkParser->forget(buffer->getBase(), uint32_t(buffer->getSize()));
  }
}

// The driver address stands for the whole mapping, so applicationBlock is invalid afterwards too.
// The GenTL buffer is not freed here.
void KrnlCameraStream::_freeRecord(CameraBufferRecord* record) {
  _freeMappedMem(record->driverBlock);
  delete record;
}

// The record is built completely before it enters the map, so a failure on the way has just the
// record to undo and queueBuffer never finds a half-made entry.
int32_t KrnlCameraStream::allocBuffer(void** applicationAddress, void** driverAddress, int32_t size) {
  _ChangeGuard change(this);
  if (closing) return kHandleTerminated;
  auto* record = new CameraBufferRecord();
  void* application = nullptr;
  void* driver = nullptr;
  if (!_allocMappedMem(&application, &driver, sizeof(QXCameraBlock))) {
    delete record;
    _reportError(QXERROR_NO_MEMORY, "Cannot create camera buffer, allocation failed.", kSource, __LINE__);
    return _reportError(QXERROR_NO_MEMORY, "Cannot allocate camera buffer, memory allocation failed.", kSource,
                        __LINE__);
  }
  record->applicationBlock = static_cast<QXCameraBlock*>(application);
  record->driverBlock = static_cast<QXCameraBlock*>(driver);
  GenTlBuffer* buffer = nullptr;
  // The record travels along as the buffer's user context, which is how receiveBuffer gets from a
  // delivered buffer to its block.
  const int32_t result = stream->allocBuffer(&buffer, size, record);
  if (result != 0) {
    _freeRecord(record);
    return result;
  }
  record->buffer = buffer;
  {
    _BufferGuard guard(this);
    _enter(record);
  }
  *applicationAddress = buffer->getUserBase();
  *driverAddress = buffer->getBase();
  return 0;
}

int32_t KrnlCameraStream::queueBuffer(const void* address) {
  bool known = false;
  int32_t result = 0;
  {
    _BufferGuard guard(this);
    if (closing) return kHandleTerminated;
    // Needs the exact start address of a buffer; one inside it is not found. While buffers are
    // being replaced each address counts as unknown.
    auto found = replacing ? buffers.end() : buffers.find(address);
    known = found != buffers.end() && found->value->buffer != nullptr;
    // Queued under the guard, so that neither close nor reallocBuffers can free the buffer between
    // the lookup and this call.
    if (known) result = stream->queueBuffer(found->value->buffer);
  }
  if (!known) return _reportError(QXERROR_BAD_INDEX, "Cannot queue camera buffer, buffer unknown.", kSource, __LINE__);
  return result;
}

int32_t KrnlCameraStream::receiveBuffer(void** image, void** blockRecord, bool applicationView) {
  _BufferGuard guard(this);
  if (closing) return kHandleTerminated;
  // A replacement in progress looks to the caller like a stream without a finished image, not like
  // a failure.
  if (replacing) return QXERROR_NO_DATA;
  GenTlBuffer* buffer = nullptr;
  const int32_t result = stream->popOutputBuffer(&buffer);
  if (result != 0) return result;
  *image = applicationView ? buffer->getUserBase() : buffer->getBase();
  if (blockRecord != nullptr) {
    auto* record = static_cast<CameraBufferRecord*>(buffer->getUserContext());
    // Written through the driver's mapping; the caller gets the address that fits its own view of
    // the same block.
    fillBlock(buffer, record->driverBlock);
    *blockRecord = applicationView ? static_cast<void*>(record->applicationBlock) : record->driverBlock;
  }
  return 0;
}

void KrnlCameraStream::fillBlock(GenTlBuffer* buffer, QXCameraBlock* block) {
  // Clears what an earlier delivery left, so fields that the payload type does not use read as 0.
  std::memset(block, 0, sizeof *block);
  block->memory = reinterpret_cast<uint64_t>(buffer->getUserBase());
  block->driverMemory = reinterpret_cast<uint64_t>(buffer->getBase());
  block->blockId = buffer->getFrameId();
  block->timestamp = buffer->getTimestamp();
  BlockFields fields(block);
  // Null for a buffer that is not GigE Vision, whose field count and field id are then reported as
  // 0.
  GevBufferBase* gev = buffer->getType() == GenTlGevBuffer ? static_cast<GevBufferBase*>(buffer) : nullptr;
  switch (buffer->getPayloadType()) {
    case kPayloadImage:
    case kPayloadImageWithChunks:
      block->blockType = kBlockImage;
      fields.put<int32_t>(36, gev != nullptr ? gev->fieldCount : 0);
      fields.put<int32_t>(40, gev != nullptr ? gev->fieldId : 0);
      fields.put<uint32_t>(44, buffer->getPixelFormat());
      fields.put<int32_t>(48, buffer->getWidth());
      fields.put<int32_t>(52, buffer->getHeight());
      fields.put<int32_t>(56, buffer->getXOffset());
      fields.put<int32_t>(60, buffer->getYOffset());
      fields.put<int32_t>(64, buffer->getXPadding());
      fields.put<int32_t>(68, buffer->getYPadding());
      fields.put<int32_t>(72, buffer->getDeliveredChunkPayloadSize());
      fields.put<uint32_t>(76, buffer->getChunkLayoutId());
      break;
    case kPayloadJpeg:
    case kPayloadJpeg2000:
      block->blockType = buffer->getPayloadType() == kPayloadJpeg ? kBlockJpeg : kBlockJpeg2000;
      // For other transports offsets 36 to 67 stay 0, while the chunk size and layout id below are
      // still filled.
      if (gev != nullptr) {
        fields.put<int32_t>(36, gev->fieldCount);
        fields.put<int32_t>(40, gev->fieldId);
        fields.put<uint64_t>(44, gev->jpegWord12);
        fields.put<uint64_t>(52, gev->jpegWord20);
        fields.put<uint32_t>(60, gev->jpegWord28);
        fields.put<uint32_t>(64, gev->jpegFlag);
      }
      fields.put<int32_t>(68, buffer->getDeliveredChunkPayloadSize());
      fields.put<uint32_t>(72, buffer->getChunkLayoutId());
      break;
    case kPayloadChunkOnly:
      block->blockType = kBlockChunkOnly;
      // The chunk size and layout id sit at 36 and 40 here, at 68 and 72 for JPEG and at 72 and 76
      // for images, so a reader has to look at blockType first.
      fields.put<int32_t>(36, buffer->getDeliveredChunkPayloadSize());
      fields.put<uint32_t>(40, buffer->getChunkLayoutId());
      break;
    default:
      block->blockType = kBlockOther;
      break;
  }
}

// Replaces each buffer by one of the new size while its record and block stay. The checks come
// before the first change, so a refusal leaves the old buffers in place. Size 0 takes the size
// from the PayloadSize feature if there is a node map, and otherwise from the stream.
int32_t KrnlCameraStream::reallocBuffers(int32_t size) {
  _ChangeGuard change(this);
  if (closing) return kHandleTerminated;
  if (size == 0) {
    if (camera->nodeMap != nullptr) {
      int64_t payload = 0;
      if (camera->getFeature("PayloadSize", &payload, sizeof payload) != 0) {
        return _reportError(QXERROR_FAILED, "Cannot realloc camera buffer, unable to read PayloadSize.", kSource,
                            __LINE__);
      }
      size = int32_t(payload);
    } else {
      if (!stream->canReadPayloadSize()) {
        return _reportError(QXERROR_NOT_SUPPORTED, "Cannot realloc camera buffers, no GenICam available.", kSource,
                            __LINE__);
      }
      size = stream->readPayloadSize();
    }
    if (size == 0) {
      return _reportError(CAMERA_NO_PAYLOAD_SIZE, "Cannot realloc camera buffers, no payload size.", kSource,
                          __LINE__);
    }
  }
  if (stream->isAcquiring()) {
    return _reportError(CAMERA_STILL_ACQUIRING, "Cannot realloc camera buffers, stream still acquiring.", kSource,
                        __LINE__);
  }
  _Vector<GenTlBuffer*> old;
  // Collected first, because allocating and revoking below change the stream's own list while the
  // loop runs.
  for (int32_t i = 0; i < stream->getBufferCount(); ++i) {
    GenTlBuffer* buffer = stream->getBuffer(i);
    if (buffer != nullptr) old.append(buffer);
  }
  bool allQueued = true;
  {
    // Checked and closed to the image path in one step: a receive in
    // between would hand out a buffer that the revoke then frees.
    _BufferGuard guard(this);
    // One buffer still in the application's hands is enough to refuse the whole request.
    for (GenTlBuffer* buffer : old) allQueued = allQueued && buffer->isQueued();
    if (allQueued) replacing = 1;
  }
  if (!allQueued) {
    return _reportError(CAMERA_NOT_QUEUED, "Cannot realloc camera buffers, old buffer not queued.", kSource,
                        __LINE__);
  }
  stream->flush(kFlushDiscardAll);
  int32_t replaced = 0;
  // Chunk data is registered under this lock: none lands in a buffer while
  // it is being freed.
  CameraStreamLock chunkGuard(camera);
  for (GenTlBuffer* buffer : old) {
    CameraBufferRecord* record = nullptr;
    {
      _BufferGuard guard(this);
      auto found = buffers.find(buffer->getBase());
      if (found != buffers.end()) record = found->value;
    }
    if (record == nullptr) continue;
    GenTlBuffer* renewed = nullptr;
    // The new buffer is allocated before the old one goes, so a failure keeps the old one usable.
    // Both exist for a moment, which takes memory for the two.
    if (stream->allocBuffer(&renewed, size, record) != 0) continue;
    // The revoke deletes the old buffer: its addresses are taken first.
    const void* oldBase = buffer->getBase();
    const void* oldUserBase = buffer->getUserBase();
    _forgetChunks(buffer);
    if (stream->revokeBuffer(buffer) != 0) {
      // The old buffer could not be revoked and stays with its record, so the new one is given
      // back.
      stream->revokeBuffer(renewed);
      continue;
    }
    ++replaced;
    _BufferGuard guard(this);
    // The old buffer no longer exists, so the keys come from the saved addresses. Until the next
    // lines record->buffer is stale, which replacing hides from queueBuffer and receiveBuffer.
    buffers.eraseKey(oldBase);
    buffers.eraseKey(oldUserBase);
    record->buffer = renewed;
    _enter(record);
  }
  // Runs while replacing is still set, so the buffers are sorted into the input before queue and
  // receive calls are let in again.
  stream->flush(kFlushAllToInput);
  {
    _BufferGuard guard(this);
    replacing = 0;
  }
  // A stream without buffers also succeeds here, as 0 equals 0. Otherwise the low 12 bits of the
  // code carry the count: 3 of 5 replaced adds 3.
  if (replaced == old.size()) return 0;
  const QXError partly = QXError(uint32_t(CAMERA_PARTLY_REALLOCATED) | (uint32_t(replaced) & 0xFFF));
  return _reportError(partly, "Could not realloc all buffers.", kSource, __LINE__);
}

int32_t KrnlCameraStream::close() {
  // A stream already closed (or never attached) leaves a destructor on a
  // Windows thread nothing to wait for.
  if (__atomic_load_n(&stream, __ATOMIC_ACQUIRE) == nullptr) return 0;
  _ChangeGuard change(this);
  // Tested again under the guard: two closers can both pass the first test, and the second finds
  // the work done.
  if (stream == nullptr) return 0;
  {
    // From here the image path leaves the stream alone; one inside it has
    // finished once the lock is ours.
    _BufferGuard guard(this);
    closing = 1;
  }
  if (camera != nullptr) camera->removeStream(this);
  // Acquisition ends and the queues are emptied before the buffers they refer to are revoked.
  stream->stop(true);
  stream->flush(kFlushDiscardAll);
  // Runs without the buffer guard: closing turns queue and receive calls away, and the change
  // guard keeps allocation out. Each round removes both keys of a record, so three buffers with
  // six addresses take three rounds.
  while (buffers.size() != 0) {
    CameraBufferRecord* record = buffers.begin()->value;
    _forget(record);
    _forgetChunks(record->buffer);
    stream->revokeBuffer(record->buffer);
    _freeRecord(record);
  }
  delete stream;
  // Cleared last, with release order, so a thread that reads null at the top of close also sees
  // the teardown finished.
  __atomic_store_n(&stream, static_cast<GenTlStream*>(nullptr), __ATOMIC_RELEASE);
  return 0;
}

// Just announces the image; the buffer stays in the stream until receiveBuffer pops it.
int32_t KrnlCameraStream::onBufferDelivered(GenTlStream*) {
  imageSlot.camera = camera;
  SignalSlot::signal(&imageSlot);
  return 0;
}

int32_t KrnlCameraStream::onStreamError(GenTlStream*, GenTlErrorEvent* event) {
  const int32_t kind = event->getType();
  // Other stream errors end here without a report or a signal.
  if (kind != GenTlGevStreamEventDroppedBlock && kind != GenTlU3VStreamEventDroppedBlock) return 0;
  uint64_t blockId = 0;
  // The U3V event is not asked for a number, so its block id stays 0.
  if (kind == GenTlGevStreamEventDroppedBlock) blockId = static_cast<GevStreamEventDroppedBlock*>(event)->blockId;
  // The message shows the low 32 bits of the block id, while the slots below get it in 64 bits.
  _reportError(event->getCode(), "CameraStream: dropped block %d", kSource, __LINE__, int32_t(blockId));
  // An installed error handler takes the event alone; the dropped-block handler is signalled if
  // there is none, and it gets no error code.
  if (errorSlot.signal != nullptr) {
    errorSlot.code = event->getCode();
    errorSlot.camera = camera;
    errorSlot.blockId = int64_t(blockId);
    SignalSlot::signal(&errorSlot);
  } else if (droppedSlot.signal != nullptr) {
    droppedSlot.camera = camera;
    droppedSlot.blockId = int64_t(blockId);
    SignalSlot::signal(&droppedSlot);
  }
  return 0;
}

}  // namespace QXC
