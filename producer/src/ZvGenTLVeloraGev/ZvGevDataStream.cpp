/*
 * Moves images from the backend stream into the consumer's buffers. A buffer is announced, queued
 * into input_, filled by onEvent from the front of that queue and posted to the new-buffer event;
 * after that it can be queued again or revoked. Starting goes from listener to backend stream to
 * camera, and stopping begins with the camera. The module lock guards flags and counters,
 * poolLock_ the announced list and the input queue, and each buffer's own lock its changing
 * fields. Where pool and buffer locks are both held, the pool lock is taken first; the reverse
 * order could deadlock.
 */
#include "ZvGevDataStream.h"

#include "ZvGenTLInfo.h"
#include "ZvGenTLLog.h"
#include "ZvGenTLResources.h"
#include "ZvGevInterface.h"
#include "ZvGevRemoteDevice.h"
#include "nxi/nxi.h"
#include "win32/device_io.h"
#include "win32/events.h"

#include <algorithm>
#include <cstring>

namespace {

// Stream register map.
constexpr uint64_t kStreamIDReg = 0x80000;
constexpr uint64_t kAnnouncedBufferCountReg = 0x80100;
constexpr uint64_t kBufferHandlingModeReg = 0x80104;
constexpr uint64_t kAnnounceBufferMinimumReg = 0x80108;
constexpr uint64_t kFrameLossReg = 0x80110;
constexpr uint64_t kFramesReceivedReg = 0x80114;
constexpr uint64_t kPacketLossReg = 0x80118;
constexpr uint64_t kPacketsReceivedReg = 0x80122;

// Reported through GetInfo and the register map; StartAcquisition itself asks for just one
// announced buffer.
constexpr uint32_t kAnnounceBufferMinimum = 4;
constexpr uint32_t kReleaseLogPeriod = 100;

// The consumer passes these numbers to FlushQueue as the GenTL interface defines them, so they
// cannot be renumbered.
constexpr ACQ_QUEUE_TYPE kQueueInputToOutput = 0;
constexpr ACQ_QUEUE_TYPE kQueueOutputDiscard = 1;
constexpr ACQ_QUEUE_TYPE kQueueAllToInput = 2;
constexpr ACQ_QUEUE_TYPE kQueueUnqueuedToInput = 3;
constexpr ACQ_QUEUE_TYPE kQueueAllDiscard = 4;
constexpr ACQ_STOP_FLAGS kStopDefault = 0;
constexpr ACQ_STOP_FLAGS kStopKill = 1;

constexpr int32_t kPayloadImage = 1;
constexpr int32_t kPixelEndiannessLittle = 1;

}  // namespace

// Whether the memory is the consumer's is settled here once. It cannot be read off memory_ later,
// because a buffer announced without memory has memory_ pointing at a driver image while it
// borrows one.
ZvGevBuffer::ZvGevBuffer(void* memory, size_t size, void* user)
    : memory_(memory), size_(size), user_(user), consumerMemory_(memory != nullptr ? 1 : 0) {}

// Makes the buffer acceptable to QueueBuffer and RevokeBuffer again, since filling and posting
// leave queued_ set. The caller must not hold the buffer's lock, which is not recursive.
void ZvGevBuffer::ClearQueued() {
  std::lock_guard guard(lock_);
  queued_ = 0;
}

// Takes a snapshot of the fields and answers the numeric command from it, so one answer never
// mixes two images. Several commands share a value: 3 and 28 both give the timestamp.
GC_ERROR ZvGevBuffer::GetInfo(BUFFER_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
  if (type == nullptr || size == nullptr) return GC_ERR_INVALID_PARAMETER;
  ZeroInfoBuffer(buffer, size);
  std::unique_lock guard(lock_);
  // Copies under the lock, written to the consumer outside it.
  void* memory = memory_;
  size_t announced = size_;
  uint64_t timestamp = timestamp_, filled = sizeFilled_, width = width_, height = height_, frame = frameID_,
           pixelFormat = pixelFormat_;
  bool newData = newData_ != 0, queued = queued_ != 0, acquiring = acquiring_ != 0, present = imagePresent_ != 0;
  guard.unlock();
  switch (command) {
    case 0: return WriteInfoPtr(memory, type, buffer, size);
    case 1:
    // An announced size of 0 is reported as not available rather than as a length.
    case 27: return announced == 0 ? GC_ERR_NOT_IMPLEMENTED : WriteInfoSizeT(announced, type, buffer, size);
    case 2: return WriteInfoPtr(user_, type, buffer, size);
    case 3:
    case 28: return WriteInfoUInt64(timestamp, type, buffer, size);
    case 4: return WriteInfoBool8(newData, type, buffer, size);
    case 5: return WriteInfoBool8(queued, type, buffer, size);
    case 6: return WriteInfoBool8(acquiring, type, buffer, size);
    case 7: return WriteInfoBool8(false, type, buffer, size);
    case 8: return WriteInfoString(kZvTLType, type, buffer, size);
    case 9: return WriteInfoSizeT(filled, type, buffer, size);
    // Width, height and pixel format are 0 until the first image is stored, and until then the
    // consumer gets GC_ERR_NOT_IMPLEMENTED instead of a zero.
    case 10: return width == 0 ? GC_ERR_NOT_IMPLEMENTED : WriteInfoSizeT(width, type, buffer, size);
    case 11:
    case 22: return height == 0 ? GC_ERR_NOT_IMPLEMENTED : WriteInfoSizeT(height, type, buffer, size);
    case 12:
    case 13:
    case 14:
    case 15:
    // Nothing is stored for these five commands; they answer a constant 0.
    case 18: return WriteInfoInt32(0, type, buffer, size);
    case 16: return WriteInfoUInt64(frame, type, buffer, size);
    case 17: return WriteInfoBool8(present, type, buffer, size);
    case 19: return WriteInfoSizeT(kPayloadImage, type, buffer, size);
    case 20: return pixelFormat == 0 ? GC_ERR_NOT_IMPLEMENTED : WriteInfoUInt64(pixelFormat, type, buffer, size);
    case 26: return WriteInfoInt32(kPixelEndiannessLittle, type, buffer, size);
    case 29:
    case 30: return WriteInfoBool8(false, type, buffer, size);
    default: return GC_ERR_NOT_IMPLEMENTED;
  }
}

// Index 0 gives the name "Stream0", used for the module and for the backend stream alike. A
// constructor cannot return a code, so a failed creation is logged and leaves stream_ null, which
// Created reports and Open refuses.
ZvGevDataStream::ZvGevDataStream(ZvGevRemoteDevice* remote, uint32_t index, ZvGenTLModuleBase* device)
    : ZvGenTLModuleBase(ZvStringFormat("Stream%u", index), device), remote_(remote),
      streamID_(ZvStringFormat("Stream%u", index)), index_(index) {
  static const char* const kName = "ZvGevDataStream::ZvGevDataStream";
  _setupPort(kZvModuleDataStream, "StreamPort", kZvResourceDataStreamXml, "RiVazEDAdo_DS.xml");
  stream_ = remote_ != nullptr ? remote_->CreateStream(streamID_, 0) : nullptr;
  if (stream_ == nullptr) ZV_LOG(kZvLogError, kName, "%s CreateStreamingChannel Failed!", kName);
}

ZvGevDataStream::~ZvGevDataStream() {
  if (_isOpen(opened_)) Close();
  listener_.reset();
  std::lock_guard guard(poolLock_);
  // The queue holds plain pointers to the buffers that announced_ owns, so it is emptied before
  // they are destroyed. The backend stream goes last.
  input_.clear();
  announced_.clear();
  stream_.reset();
}

GC_ERROR ZvGevDataStream::Open() {
  static const char* const kName = "ZvGevDataStream::Open";
  std::lock_guard guard(lock_);
  if (opened_ != 0) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_RESOURCE_IN_USE", kName);
    return GC_ERR_RESOURCE_IN_USE;
  }
  if (stream_ == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_INITIALIZED", kName);
    return GC_ERR_NOT_INITIALIZED;
  }
  // Manual-reset and signalled from the start. If creation fails the handle is null, which onEvent
  // checks before it signals.
  newDataEvent_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  // The backend stream opens at the first start, once the buffers are
  // announced: the backend reopens an open stream for every announced
  // buffer, and a reopened stream's image event no longer fires.
  opened_ = 1;
  return GC_ERR_SUCCESS;
}

// Stops a running acquisition, returns borrowed images, closes the backend stream and only then
// resets the module's own state. Each step relies on the one before it.
GC_ERROR ZvGevDataStream::Close() {
  static const char* const kName = "ZvGevDataStream::Close";
  bool acquiring = false;
  {
    // The lock covers just the look at the flags; StopAcquisition takes it again itself.
    std::lock_guard guard(lock_);
    if (opened_ == 0) {
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_INITIALIZED", kName);
      return GC_ERR_NOT_INITIALIZED;
    }
    acquiring = acquiring_ != 0;
  }
  // The result is not looked at: a failed stop does not keep the stream from being closed.
  if (acquiring) StopAcquisition(kStopDefault);
  // Not under the module lock: closing the backend stream ends its
  // event-handler threads, whose deliveries take that lock.
  // Borrowed images go back before their stream closes.
  {
    std::lock_guard pool(poolLock_);
    for (auto& buffer : announced_) {
      std::lock_guard b(buffer->lock_);
      if (buffer->borrowed_ != nullptr) {
        try {
          // A refused release is swallowed so that the remaining buffers still get their turn; the
          // loan is dropped either way.
          stream_->releaseFrame(buffer->borrowed_);
        } catch (const NXI::GenericException&) {
        }
        buffer->borrowed_.reset();
        // The pointer led into the borrowed image, so it goes with the loan and GetBufferInfo then
        // shows null instead of a stale address.
        buffer->memory_ = nullptr;
      }
    }
  }
  try {
    stream_->close();
  } catch (const NXI::GenericException& error) {
    // Leaves opened_ at 1 and the event handle in place, so Close can be called again after a
    // backend failure.
    return ZvGenTLErrorOfBackend(error.code);
  }
  std::lock_guard guard(lock_);
  // Only after the backend has ended its handler threads, because onEvent signals this handle.
  CloseHandle(newDataEvent_);
  newDataEvent_ = nullptr;
  opened_ = 0;
  // These counters start over with each opening; delivered_ and underruns_ are not reset and run
  // on for the module's lifetime.
  frameLoss_ = packetLoss_ = packetsReceived_ = framesReceived_ = 0;
  return GC_ERR_SUCCESS;
}

// Searches by address. The handle itself is not dereferenced, so a pointer that matches no
// announced buffer simply yields null.
ZvGevBuffer* ZvGevDataStream::_findAnnounced(const void* handle) {
  for (auto& buffer : announced_) {
    if (buffer.get() == handle) return buffer.get();
  }
  return nullptr;
}

// Insists on consumer memory. A buffer that is to borrow the driver's images has to come through
// AssignAndAnnounceBuffer, which accepts null memory.
GC_ERROR ZvGevDataStream::AnnounceBuffer(void* buffer, size_t size, void* user, BUFFER_HANDLE* handle) {
  static const char* const kName = "ZvGevDataStream::AnnounceBuffer";
  if (buffer == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_RESOURCE_NOT_PROVIDED", kName);
    return kZvErrResourceNotProvided;
  }
  return AssignAndAnnounceBuffer(buffer, size, user, handle);
}

// Creates the buffer object and adds it to the pool without queuing it; it receives no image until
// QueueBuffer or FlushQueue puts it into input_. Null memory is valid and selects borrowing
// instead of copying.
GC_ERROR ZvGevDataStream::AssignAndAnnounceBuffer(void* memory, size_t size, void* user, BUFFER_HANDLE* handle) {
  static const char* const kName = "ZvGevDataStream::AssignAndAnnounceBuffer";
  if (handle == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_PARAMETER", kName);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The handle slot is an output only: whatever it held is not looked at.
  auto buffer = std::make_unique<ZvGevBuffer>(memory, size, user);
  // Taken before the move below empties the unique_ptr; this address is the consumer's handle.
  ZvGevBuffer* made = buffer.get();
  {
    std::lock_guard pool(poolLock_);
    announced_.push_back(std::move(buffer));
  }
  *handle = made;
  {
    std::lock_guard guard(lock_);
    lastAnnouncedSize_ = size;
  }
  try {
    // The backend learns just the size; the consumer's address stays on this side, and onEvent
    // does the copying.
    stream_->announceBuffer(size);
  } catch (const NXI::GenericException& error) {
    return ZvGenTLErrorOfBackend(error.code);
  }
  return GC_ERR_SUCCESS;
}

// Ends a buffer's loan of a driver image. Buffers with consumer memory, and those with nothing
// borrowed, succeed without any backend call.
GC_ERROR ZvGevDataStream::_giveBack(ZvGevBuffer* buffer) {
  std::shared_ptr<NXI::Frame> borrowed;
  {
    std::lock_guard b(buffer->lock_);
    if (buffer->consumerMemory_ != 0 || buffer->borrowed_ == nullptr) return GC_ERR_SUCCESS;
    // Moved out under the lock, so a second call finds nothing to return, while the backend call
    // itself runs unlocked.
    borrowed = std::move(buffer->borrowed_);
    buffer->memory_ = nullptr;
  }
  try {
    stream_->releaseFrame(borrowed);
  } catch (const NXI::GenericException& error) {
    return ZvGenTLErrorOfBackend(error.code);
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevDataStream::QueueBuffer(BUFFER_HANDLE handle) {
  static const char* const kName = "ZvGevDataStream::QueueBuffer";
  ZvGevBuffer* buffer = nullptr;
  {
    std::lock_guard pool(poolLock_);
    buffer = _findAnnounced(handle);
    if (buffer == nullptr) {
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_HANDLE", kName);
      return GC_ERR_INVALID_HANDLE;
    }
    std::lock_guard b(buffer->lock_);
    // A second entry in input_ would let one buffer be filled twice while the consumer still reads
    // it. The flag stays set after delivery too, until ClearQueued or a discard resets it.
    if (buffer->queued_ != 0) {
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_RESOURCE_IN_USE", kName);
      return GC_ERR_RESOURCE_IN_USE;
    }
    buffer->queued_ = 1;
    input_.push_back(buffer);
  }
  // Queuing ends the loan: for a borrowing buffer the image goes back to the backend and memory_
  // turns null, so the consumer must be done with the pixels by now. Done after the pool lock is
  // dropped.
  return _giveBack(buffer);
}

// Takes the buffer out of the pool and destroys it on return. The consumer's memory is handed
// back, not freed; both output pointers may be null.
GC_ERROR ZvGevDataStream::RevokeBuffer(BUFFER_HANDLE handle, void** memory, void** user) {
  static const char* const kName = "ZvGevDataStream::RevokeBuffer";
  std::unique_ptr<ZvGevBuffer> taken;
  {
    std::lock_guard pool(poolLock_);
    auto it = std::find_if(announced_.begin(), announced_.end(), [&](const auto& b) { return b.get() == handle; });
    if (it == announced_.end()) {
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_HANDLE", kName);
      return GC_ERR_INVALID_HANDLE;
    }
    {
      std::lock_guard b((*it)->lock_);
      // input_ may still hold a plain pointer to a queued buffer, which would dangle once the
      // buffer is destroyed.
      if ((*it)->queued_ != 0) {
        ZV_LOG(kZvLogError, kName, "%s GC_ERR_BUSY", kName);
        return GC_ERR_BUSY;
      }
    }
    taken = std::move(*it);
    // Later buffers move down one place, so GetBufferID indices change: after revoking the first
    // of three, the former index 1 is index 0.
    announced_.erase(it);
  }
  if (memory != nullptr) *memory = taken->memory_;
  if (user != nullptr) *user = taken->user_;
  // A borrowed image goes back with its buffer: nothing else would return it.
  if (taken->borrowed_ != nullptr) {
    try {
      stream_->releaseFrame(taken->borrowed_);
    } catch (const NXI::GenericException&) {
    }
  }
  return GC_ERR_SUCCESS;
}

// Puts every unqueued buffer at the end of the input queue, in announcement order: with A queued
// and B and C not, the queue becomes A, B, C. The loans are ended in a second pass, outside the
// pool lock.
GC_ERROR ZvGevDataStream::_requeueAll() {
  std::vector<ZvGevBuffer*> moved;
  {
    std::lock_guard pool(poolLock_);
    for (auto& buffer : announced_) {
      std::lock_guard b(buffer->lock_);
      if (buffer->queued_ != 0) continue;
      buffer->queued_ = 1;
      input_.push_back(buffer.get());
      moved.push_back(buffer.get());
    }
  }
  for (ZvGevBuffer* buffer : moved) {
    GC_ERROR code = _giveBack(buffer);
    // GC_ERR_INVALID_PARAMETER from a release is tolerated. Any other code ends the pass early,
    // with all the moved buffers already queued.
    if (code != GC_ERR_SUCCESS && code != GC_ERR_INVALID_PARAMETER) return code;
  }
  return GC_ERR_SUCCESS;
}

// Moves buffers between the input queue, the event's queue and the unqueued state. The event may
// be null when none is found, and then only the pool's side of the operation takes place.
GC_ERROR ZvGevDataStream::FlushQueue(ACQ_QUEUE_TYPE operation) {
  static const char* const kName = "ZvGevDataStream::FlushQueue";
  std::shared_ptr<ZvGenTLEvent> event = FindEventOfType(EVENT_NEW_BUFFER, false);
  switch (operation) {
    case kQueueInputToOutput: {
      std::deque<ZvGevBuffer*> moved;
      {
        std::lock_guard pool(poolLock_);
        // The swap empties the queue in one step, so the posting below needs no pool lock.
        moved.swap(input_);
      }
      for (ZvGevBuffer* buffer : moved) {
        if (event != nullptr) event->Post(buffer);
      }
      return GC_ERR_SUCCESS;
    }
    case kQueueOutputDiscard:
      if (event != nullptr) event->EventFlush();
      return GC_ERR_SUCCESS;
    case kQueueAllToInput:
      // The waiting deliveries are dropped first; that flush is all that sets this operation apart
      // from kQueueUnqueuedToInput.
      if (event != nullptr) event->EventFlush();
      return _requeueAll();
    case kQueueUnqueuedToInput: return _requeueAll();
    case kQueueAllDiscard: {
      if (event != nullptr) event->EventFlush();
      std::lock_guard pool(poolLock_);
      for (ZvGevBuffer* buffer : input_) {
        std::lock_guard b(buffer->lock_);
        buffer->newData_ = 0;
        // Without this the buffers would be in no queue and still be refused by QueueBuffer as in
        // use. They stay announced.
        buffer->queued_ = 0;
      }
      input_.clear();
      return GC_ERR_SUCCESS;
    }
    default:
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_IMPLEMENTED :%d", kName, operation);
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

// Brings up the receiving side before the camera, so that images find a running stream and a
// registered listener. A failing step undoes the listener and, where needed, the stream's start,
// and returns its own error.
GC_ERROR ZvGevDataStream::StartAcquisition(ACQ_START_FLAGS, uint64_t count) {
  static const char* const kName = "ZvGevDataStream::StartAcquisition";
  if (count == 0) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_PARAMETER", kName);
    return GC_ERR_INVALID_PARAMETER;
  }
  {
    std::lock_guard guard(lock_);
    numberToAcquire_ = count;
    acquiredCount_ = 0;
    if (acquiring_ != 0) {
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_RESOURCE_IN_USE", kName);
      return GC_ERR_RESOURCE_IN_USE;
    }
  }
  {
    std::lock_guard pool(poolLock_);
    // One announced buffer is enough, queued or not; images that find no queued buffer count as
    // underruns.
    if (announced_.empty()) {
      ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_BUFFER", kName);
      return GC_ERR_INVALID_BUFFER;
    }
  }
  {
    std::lock_guard guard(lock_);
    frameLoss_ = framesReceived_ = packetLoss_ = packetsReceived_ = 0;
  }
  // The callback captures this object, so the listener has to be unregistered before the stream
  // module is destroyed.
  listener_ = std::make_shared<NXI::EventListenerWrapper>(
      [this](int32_t type, NXI::ModuleInterface* source, NXI::CallbackUserData* user) { onEvent(type, source, user); },
      this, 0);
  try {
    stream_->registerListener(NXI::NXI_EVT_NEWIMAGEDATA, listener_, nullptr);
  } catch (const NXI::GenericException& error) {
    listener_.reset();
    return ZvGenTLErrorOfBackend(error.code);
  }
  try {
    // StopAcquisition leaves the backend stream open, so only the first start after Open has to
    // open it.
    if (!stream_->isOpen()) stream_->open();
  } catch (const NXI::GenericException& error) {
    ZV_LOG(kZvLogError, kName, "%s Failed to open stream!", kName);
    stream_->unregisterListener(NXI::NXI_EVT_NEWIMAGEDATA, listener_);
    listener_.reset();
    return ZvGenTLErrorOfBackend(error.code);
  }
  try {
    stream_->startAcquisition();
  } catch (const NXI::GenericException& error) {
    ZV_LOG(kZvLogError, kName, "%s Start acquisition on stream failed with error: %d", kName, error.code);
    stream_->unregisterListener(NXI::NXI_EVT_NEWIMAGEDATA, listener_);
    listener_.reset();
    return ZvGenTLErrorOfBackend(error.code);
  }
  // The camera comes last: it starts sending once everything that receives is in place.
  GC_ERROR started = remote_->StartAcquisition();
  if (started != GC_ERR_SUCCESS) {
    ZV_LOG(kZvLogError, kName, "%s Start acquisition on device failed! See log for more info.", kName);
    try {
      // An error here is dropped, since the camera's failure is the one the caller needs. The
      // backend stream stays open for the next attempt.
      stream_->stopAcquisition();
    } catch (const NXI::GenericException&) {
    }
    stream_->unregisterListener(NXI::NXI_EVT_NEWIMAGEDATA, listener_);
    listener_.reset();
    return started;
  }
  std::lock_guard guard(lock_);
  // Set once everything runs. An image that arrives earlier is still delivered, because onEvent
  // does not look at this flag.
  acquiring_ = 1;
  return GC_ERR_SUCCESS;
}

// The flag picks how the camera ends, by stop or by abort; the stream side is the same for both.
// Unknown flags are refused before anything is touched.
GC_ERROR ZvGevDataStream::StopAcquisition(ACQ_STOP_FLAGS flags) {
  static const char* const kName = "ZvGevDataStream::StopAcquisition";
  GC_ERROR camera = GC_ERR_SUCCESS;
  if (flags == kStopDefault) {
    camera = remote_->StopAcquisition();
  } else if (flags == kStopKill) {
    camera = remote_->AbortAcquisition();
  } else {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_IMPLEMENTED Flags:%d", kName, flags);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // A camera that does not answer must not keep the host side running, so its error is logged and
  // the stream is stopped all the same.
  if (camera != GC_ERR_SUCCESS)
    ZV_LOG(kZvLogError, kName, "%s Stop on remote device failed, process will continue. GC_ERROR code: %d", kName,
           camera);
  try {
    stream_->stopAcquisition();
  } catch (const NXI::GenericException& error) {
    ZV_LOG(kZvLogError, kName, "%s Stop acquisition failed, process will continue. Error code: %d", kName,
           error.code);
    return ZvGenTLErrorOfBackend(error.code);
  }
  if (listener_ != nullptr) {
    stream_->unregisterListener(NXI::NXI_EVT_NEWIMAGEDATA, listener_);
    listener_.reset();
  }
  std::lock_guard guard(lock_);
  if (acquiring_ == 0) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_RESOURCE_IN_USE", kName);
    return GC_ERR_RESOURCE_IN_USE;
  }
  acquiring_ = 0;
  return GC_ERR_SUCCESS;
}

// Drains the backend: one event may stand for several images, so frames are taken until none is
// left or taking one fails. Each frame is copied into the front buffer, lent to it, or dropped as
// an underrun.
void ZvGevDataStream::onEvent(int32_t type, NXI::ModuleInterface*, NXI::CallbackUserData*) {
  if (type != NXI::NXI_EVT_NEWIMAGEDATA) return;
  std::shared_ptr<ZvGenTLEvent> event = FindEventOfType(EVENT_NEW_BUFFER, false);
  for (;;) {
    std::shared_ptr<NXI::Frame> frame;
    try {
      frame = stream_->takeFrame();
    } catch (const NXI::GenericException&) {
      return;
    }
    if (frame == nullptr) return;
    // Zeroed first, so a failed query stores zeros below rather than indeterminate values.
    NXI::StreamStatistics statistics{};
    try {
      statistics = stream_->getStatistics();
    } catch (const NXI::GenericException&) {
    }
    {
      std::lock_guard guard(lock_);
      // The backend's figures replace the stored ones; they are not added up.
      framesReceived_ = statistics.reserved1;
      packetsReceived_ = statistics.reserved2;
      packetLoss_ = statistics.reserved3;
    }
    ZvGevBuffer* buffer = nullptr;
    {
      std::lock_guard pool(poolLock_);
      // Only a look: the buffer leaves the queue after it has been filled.
      if (!input_.empty()) buffer = input_.front();
    }
    bool keep = false;
    // With no queued buffer, or no event to post to, the image is dropped and a queued buffer
    // keeps its place for the next one.
    if (buffer == nullptr || event == nullptr) {
      std::lock_guard guard(lock_);
      ++underruns_;
    } else {
      const NXI::ImageFormat format = frame->getImageFormat();
      {
        std::lock_guard b(buffer->lock_);
        buffer->frameID_ = frame->getBlockId();
        buffer->timestamp_ = frame->getTimestamp();
        buffer->width_ = format.width;
        buffer->height_ = format.height;
        buffer->pixelFormat_ = format.pixelFormat;
        // Counts whole lines with their pitch, padding included: a pitch of 1920 and a height of
        // 1080 give 2073600 bytes. One factor is widened first so the product is formed in 64
        // bits.
        buffer->sizeFilled_ = uint64_t{format.linePitch} * format.height;
        buffer->imagePresent_ = 1;
        // The driver's image in this process: a frame's own data, or the
        // image record's address.
        const uint8_t* image = frame->getData() != nullptr
                                   ? frame->getData()
                                   : reinterpret_cast<const uint8_t*>(uintptr_t(frame->getFrameInfo().imageAddress));
        if (buffer->consumerMemory_ != 0) {
          // The image records' sizes come from the camera: the stream's own
          // buffer size bounds the copy as well as the consumer's.
          size_t count = std::min<uint64_t>({buffer->sizeFilled_, buffer->size_, stream_->getBufferSize()});
          // The smallest of the three sizes wins: 2073600 bytes filled, 2000000 announced and a
          // stream buffer of 4194304 copy 2000000. A missing image address copies nothing.
          if (count != 0 && image != nullptr) std::memcpy(buffer->memory_, image, count);
        } else {
          buffer->memory_ = const_cast<uint8_t*>(image);
          // Holding the frame keeps the image memory_ points to on loan; keep then skips the
          // release below. The loan ends in _giveBack, RevokeBuffer or Close.
          buffer->borrowed_ = frame;
          keep = true;
        }
        buffer->acquiring_ = 0;
        buffer->newData_ = 1;
      }
      {
        std::lock_guard pool(poolLock_);
        // The pool was unlocked since the look above, and a flush may have emptied or refilled the
        // queue; popping blindly could remove another buffer.
        if (!input_.empty() && input_.front() == buffer) input_.pop_front();
      }
      // Posted with no lock held and after the pop, so a consumer that wakes at once can queue the
      // buffer again without meeting its old entry.
      event->Post(buffer);
      std::lock_guard guard(lock_);
      ++delivered_;
    }
    // Copied and dropped frames go back to the backend right away; without that it would run short
    // of frames to fill.
    if (!keep) {
      try {
        stream_->releaseFrame(frame);
      } catch (const NXI::GenericException&) {
        // Logged once in every hundred: a storm of release failures must not flood the log.
        if (releaseFailures_ % kReleaseLogPeriod == 0)
          ZV_LOG(kZvLogError, "NX::Logging::TimeCriticalLogger::LogE",
                 "%s Can not freeing camera image frame buffer/%s/%d/onEvent",
                 "NX::Logging::TimeCriticalLogger::LogE", __FILE__, __LINE__);
        releaseFailures_ = releaseFailures_ > 255 - kReleaseLogPeriod ? 0 : releaseFailures_ + 1;
      }
    }
    // Signalled for dropped frames as well as for delivered ones.
    if (newDataEvent_ != nullptr) SetEvent(newDataEvent_);
  }
}

GC_ERROR ZvGevDataStream::GetBufferID(uint32_t index, BUFFER_HANDLE* handle) {
  static const char* const kName = "ZvGevDataStream::GetBufferID";
  if (handle == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_PARAMETER", kName);
    return GC_ERR_INVALID_PARAMETER;
  }
  std::lock_guard pool(poolLock_);
  // Valid indices run from 0 to one below the announced count, so an empty pool refuses index 0
  // too.
  if (index >= announced_.size()) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_INDEX", kName);
    return GC_ERR_INVALID_INDEX;
  }
  *handle = announced_[index].get();
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevDataStream::GetBufferInfo(BUFFER_HANDLE handle, BUFFER_INFO_CMD command, INFO_DATATYPE* type,
                                        void* buffer, size_t* size) {
  static const char* const kName = "ZvGevDataStream::GetBufferInfo";
  // The pool lock stays held: a concurrent revoke cannot free the buffer meanwhile.
  std::lock_guard pool(poolLock_);
  ZvGevBuffer* found = _findAnnounced(handle);
  if (found == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_HANDLE", kName);
    return GC_ERR_INVALID_HANDLE;
  }
  return found->GetInfo(command, type, buffer, size);
}

GC_ERROR ZvGevDataStream::GetInfo(STREAM_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
  static const char* const kName = "ZvGevDataStream::GetInfo";
  if (GC_ERROR begun = BeginModuleInfo(kName, type, buffer, size); begun != GC_ERR_SUCCESS) return begun;
  uint64_t delivered = 0, underruns = 0;
  {
    // The counters and the pool sizes are read under their own locks, one after the other, so the
    // figures may stem from slightly different moments.
    std::lock_guard guard(lock_);
    delivered = delivered_;
    underruns = underruns_;
  }
  size_t announced = 0, queued = 0;
  {
    std::lock_guard pool(poolLock_);
    announced = announced_.size();
    queued = input_.size();
  }
  std::shared_ptr<ZvGenTLEvent> event = FindEventOfType(EVENT_NEW_BUFFER, false);
  switch (command) {
    case 0: return WriteInfoString(streamID_, type, buffer, size);
    case 1: return WriteInfoUInt64(delivered, type, buffer, size);
    case 2: return WriteInfoUInt64(underruns, type, buffer, size);
    case 3: return WriteInfoSizeT(announced, type, buffer, size);
    case 4: return WriteInfoSizeT(queued, type, buffer, size);
    // Without an event nothing can be waiting for the consumer, hence 0.
    case 5: return WriteInfoSizeT(event != nullptr ? event->QueuedCount() : 0, type, buffer, size);
    case 8:
    case 9: return WriteInfoBool8(false, type, buffer, size);
    case 10: return WriteInfoString(kZvTLType, type, buffer, size);
    case 12: return WriteInfoSizeT(kAnnounceBufferMinimum, type, buffer, size);
    default:
      ZV_LOG(kZvLogError, kName, "%s iInfoCmd:%d GC_ERR_NOT_IMPLEMENTED", kName, command);
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

GC_ERROR ZvGevDataStream::ReadPort(uint64_t address, void* buffer, size_t* size) {
  static const char* const kName = "ZvGevDataStream::ReadPort";
  if (!PortArgumentsGiven(kName, buffer, size)) return GC_ERR_INVALID_PARAMETER;
  // The write helpers want a place for the data type; a port read has no caller to pass it to, so
  // it is discarded.
  INFO_DATATYPE type = 0;
  uint64_t frameLoss = 0, framesReceived = 0, packetLoss = 0, packetsReceived = 0;
  {
    std::lock_guard guard(lock_);
    frameLoss = frameLoss_;
    framesReceived = framesReceived_;
    packetLoss = packetLoss_;
    packetsReceived = packetsReceived_;
  }
  size_t announced = 0;
  {
    std::lock_guard pool(poolLock_);
    announced = announced_.size();
  }
  switch (address) {
    case kZvDescriptionAddress: return _readDescription(buffer, size);
    case kStreamIDReg:
      // Clears the caller's buffer first, so the bytes behind the shorter string read as zero.
      ZeroInfoBuffer(buffer, size);
      return WriteInfoString(streamID_, &type, buffer, size);
    case kAnnouncedBufferCountReg: return WriteInfoUInt32(static_cast<uint32_t>(announced), &type, buffer, size);
    case kBufferHandlingModeReg: return WriteInfoUInt32(0, &type, buffer, size);
    case kAnnounceBufferMinimumReg: return WriteInfoUInt32(kAnnounceBufferMinimum, &type, buffer, size);
    case kFrameLossReg: return WriteInfoUInt32(static_cast<uint32_t>(frameLoss), &type, buffer, size);
    // The counter is 64 bits wide and the register 32, so only the low half shows: 4294967297
    // reads as 1.
    case kFramesReceivedReg: return WriteInfoUInt32(static_cast<uint32_t>(framesReceived), &type, buffer, size);
    case kPacketLossReg: return WriteInfoUInt32(static_cast<uint32_t>(packetLoss), &type, buffer, size);
    case kPacketsReceivedReg: return WriteInfoUInt64(packetsReceived, &type, buffer, size);
    default: return GC_ERR_NOT_IMPLEMENTED;
  }
}

// Accepts a write to the buffer handling mode without storing it, and ReadPort goes on answering 0
// there. Other addresses are refused.
GC_ERROR ZvGevDataStream::WritePort(uint64_t address, const void* buffer, size_t* size) {
  static const char* const kName = "ZvGevDataStream::WritePort";
  if (!PortArgumentsGiven(kName, buffer, size)) return GC_ERR_INVALID_PARAMETER;
  if (address == kBufferHandlingModeReg) return GC_ERR_SUCCESS;
  return GC_ERR_NOT_IMPLEMENTED;
}
