// The data stream of one camera block: kernel stream, output image pipe,
// three event-handler threads and the frame queue.
#include "nxi/datastream.h"

#include "nxi/exceptions.h"
#include "sharedblock.h"

#include "OrvaneDrv.h"

#include <cstring>

namespace NXI {
namespace {

constexpr int32_t kKernelCall = 0x8000 | QXF_KERNEL_EXEC;  // QXF_NO_CONTEXT | QXF_KERNEL_EXEC
constexpr const char* kMapCommand = "QX_getSharedMemEx(m_sharedMemHandle, (void**)&sd, 0)";
// The same number that throwForCode turns into NotFoundException. Here it travels only as a return
// value: both callers of _readImageRecords treat a nonzero result as nothing to process.
constexpr int32_t kNoneWaiting = -104;

// The info starts zero-filled and each copy stops one byte short of its array, so an id that is
// too long is cut but still ends in a zero byte.
StreamInfo streamInfo(const char* id) {
  StreamInfo info{};
  std::strncpy(info.id, id, sizeof info.id - 1);
  std::strncpy(info.name, id, sizeof info.name - 1);
  return info;
}

}  // namespace

DataStreamBase::DataStreamBase(const StreamInfo& info) : m_module(NXI_STREAM_MODULE, info.id), m_info(info) {}

void DataStreamBase::announceBuffer(uint64_t) { throw std::logic_error("The method or operation is not implemented."); }

// Hands out the oldest frame first and returns nullptr at once when none is queued, without
// waiting. Taking a frame does not give its image back to the driver; releaseFrame does that.
std::shared_ptr<Frame> DataStreamBase::takeFrame() {
  std::lock_guard guard(m_framesMutex);
  if (m_frames.empty()) return nullptr;
  std::shared_ptr<Frame> frame = std::move(m_frames.front());
  m_frames.pop_front();
  return frame;
}

void DataStreamBase::stopAcquisition() {
  {
    // The lock must end before onStopAcquisition runs. That call waits for the image thread, and
    // the thread takes the same mutex in _onNewImages, so holding it here would leave both waiting
    // for each other.
    std::lock_guard guard(m_framesMutex);
    m_frames.clear();
  }
  onStopAcquisition();
}

// In this code only the number of entries in m_buffers counts: it becomes sd->bufferCount, the
// length of the image pipe and the limit of records read in one pass.
DataStreamVelora::DataStreamVelora(int32_t sharedMemHandle, uint64_t bufferCount, uint64_t bufferSize)
    : DataStreamBase(streamInfo("DS0")),
      m_sharedMemHandle(sharedMemHandle),
      m_buffers(bufferCount, ImageRecord{}),
      m_bufferSize(bufferSize) {}

DataStreamVelora::~DataStreamVelora() {
  // The threads run handlers that capture this object, so they have to end while its members still
  // exist. Each reset waits for its thread through VeloraEventHandler::stop.
  m_streamEventThread.reset();
  m_lossThread.reset();
  m_imageThread.reset();
}

SharedData* DataStreamVelora::_map(const char* command) { return mapSharedData(m_sharedMemHandle, command); }

uint64_t DataStreamVelora::nativeHandle() {
  SharedData* sd = _map(kMapCommand);
  // Going through uint32_t keeps a negative handle from being sign-extended: -1 becomes
  // 0x00000000FFFFFFFF. The answer is 0 when the shared memory can't be mapped or after close has
  // cleared hStream.
  return sd == nullptr ? 0 : uint64_t(uint32_t(sd->hStream));
}

void DataStreamVelora::open() {
  // m_state is 0 when closed, 1 when open and 2 while acquiring.
  if (m_state == 1) return;
  SharedData* sd = _map(kMapCommand);
  if (sd == nullptr) throw InvalidStateException("Shared memory is not available!");
  // The kernel function gets only the shared memory handle, so the count and size have to be
  // stored there before the call.
  sd->bufferCount = uint32_t(m_buffers.size());
  sd->bufferSize = uint32_t(m_bufferSize);
  reportAndThrow(QX_execKernelFunctionEx(sd->hKernel, "_initFunctionDataStream", m_sharedMemHandle, 0,
                                         kKernelCall),
                 "QX_execKernelFunctionEx(sd->hKernel, \"_initFunctionDataStream\", m_sharedMemHandle, NULL, "
                 "QXF_NO_CONTEXT | QXF_KERNEL_EXEC)",
                 "Unable to initalize the kernel DLL!: Error running command QX_execKernelFunctionEx(sd->hKernel, "
                 "\"_initFunctionDataStream\", m_sharedMemHandle, NULL, QXF_NO_CONTEXT | QXF_KERNEL_EXEC)");
  // The pipe is created into a local and published only on success. If creation fails, the throw
  // leaves hOutputImagePipe and m_state as they were. It has room for one record per buffer.
  int32_t pipe = 0;
  reportAndThrow(QX_createPipe(&pipe, nullptr, sizeof(QXCameraImage), int32_t(m_buffers.size()), 0, 0),
                 "QX_createPipe(&sd->hOutputImagePipe, nullptr, sizeof(QXCameraImage), (int)m_buffers.size(), "
                 "QX_INVALID_HANDLE, QXF_NO_FLAGS)",
                 ": Error running command QX_createPipe(&sd->hOutputImagePipe, nullptr, sizeof(QXCameraImage), "
                 "(int)m_buffers.size(), QX_INVALID_HANDLE, QXF_NO_FLAGS)");
  sd->hOutputImagePipe = pipe;
  m_state = 1;
}

// Closing a running stream stops acquisition first, so the handler threads are told to end before
// the kernel side is shut down. The image thread can also get here itself, through its error
// function.
void DataStreamVelora::close() {
  if (m_state == 0) return;
  if (m_state == 2) stopAcquisition();
  SharedData* sd = _map(kMapCommand);
  if (sd == nullptr) throw InvalidStateException("Shared memory is not available!");
  // A failure is printed but not thrown, so the object still reaches state 0 and can be opened
  // again.
  printDriverError(QX_execKernelFunctionEx(sd->hKernel, "_exitFunctionDataStream", m_sharedMemHandle, 0,
                                           kKernelCall),
                   "QX_execKernelFunctionEx(sd->hKernel, \"_exitFunctionDataStream\", m_sharedMemHandle, NULL, "
                   "QXF_NO_CONTEXT | QXF_KERNEL_EXEC)",
                   "Error running command QX_execKernelFunctionEx(sd->hKernel, \"_exitFunctionDataStream\", "
                   "m_sharedMemHandle, NULL, QXF_NO_CONTEXT | QXF_KERNEL_EXEC)");
  sd->hStream = 0;
  m_state = 0;
}

// The driver learns the buffer count and size only in open, so an open stream is closed and opened
// again. With three buffers and a new size of 1000, it reopens with four buffers and 1000 as the
// one size for all. During acquisition the call does nothing.
void DataStreamVelora::announceBuffer(uint64_t size) {
  if (m_state == 2) return;
  const bool wasOpen = m_state == 1;
  if (wasOpen) close();
  m_buffers.push_back(ImageRecord{});
  m_bufferSize = size;
  if (wasOpen) open();
}

void DataStreamVelora::releaseFrame(std::shared_ptr<Frame> frame) {
  // A null frame or one of another class gives a null pointer here and is ignored.
  auto* velora = dynamic_cast<VeloraFrame*>(frame.get());
  if (velora == nullptr) return;
  releaseImageBuffer(velora->getCameraImage().data);
}

void DataStreamVelora::releaseImageBuffer(uint64_t buffer) {
  if (buffer == 0) throw InvalidParameterException("Buffer was nullptr!");
  // Checked first because nativeHandle turns a failed mapping into 0, which would then go to the
  // driver as a stream handle.
  if (_map(kMapCommand) == nullptr) throw InvalidStateException("Shared memory is not available!");
  reportAndThrow(QX_releaseCameraImage(int32_t(nativeHandle()), reinterpret_cast<void*>(uintptr_t(buffer)), 0),
                 "QX_releaseCameraImage((QXError)nativeHandle(), (void*)buffer, 0)",
                 "Error releasing image pointer back to Velora: Error running command "
                 "QX_releaseCameraImage((QXError)nativeHandle(), (void*)buffer, 0)");
}

StreamStatistics DataStreamVelora::getStatistics() {
  SharedData* sd = _map(kMapCommand);
  if (sd == nullptr) return {};
  uint64_t reserved[3];
  std::memcpy(reserved, sd->reservedCounters, sizeof reserved);
  // The reserved counters don't keep their order: element 2 fills the third field, elements 0 and
  // 1 the last two.
  return StreamStatistics{sd->droppedFrames, sd->lostFrames, reserved[2], reserved[0], reserved[1]};
}

// Returns 0 when records were read, otherwise a nonzero code. It works in two steps, first asking
// how many records wait and then fetching that many, up to capacity.
int32_t DataStreamVelora::_readImageRecords(SharedData* sd, std::vector<ImageRecord>* records, uint64_t capacity) {
  const int32_t pipe = sd->hOutputImagePipe;
  uint8_t scratch[sizeof(QXCameraImage)];
  int32_t count = 0;
  // Asking for zero records only reports the waiting number in count; scratch is there as a valid
  // target.
  int32_t result = QX_getPipe(pipe, scratch, 0, &count, 0);
  if (result != 0) return mapDriverError(result);
  if (count <= 0) return kNoneWaiting;
  // With ten records waiting and a capacity of four, four are read and six stay in the pipe.
  if (uint64_t(count) > capacity) count = int32_t(capacity);
  records->assign(size_t(count), ImageRecord{});
  int32_t read = 0;
  result = QX_getPipe(pipe, records->data(), count, &read, 0);
  if (result != 0) return mapDriverError(result);
  // Only what the pipe handed out is a record.
  if (read >= 0 && read < count) records->resize(size_t(read));
  QX_getPipe(pipe, scratch, 0, &count, 0);
  return 0;
}

void DataStreamVelora::onStartAcquisition() {
  SharedData* sd = _map(kMapCommand);
  if (sd == nullptr) throw InvalidStateException("Shared memory not available!");
  sd->acquisitionStopped = 0;
  // The old handler is stopped before the new one is built. A plain assignment would construct the
  // new one first, and for a moment two threads would wait on the same event.
  m_imageThread.reset();
  // Of the three handlers only this one has an error function: an exception that escapes
  // _onNewImages closes the stream. In the other two it just ends the thread.
  m_imageThread = std::make_unique<VeloraEventHandler>(sd->hImageEvent, 0, m_sharedMemHandle,
                                                       [this] { _onNewImages(); }, [this] { close(); });
  m_lossThread.reset();
  m_lossThread = std::make_unique<VeloraEventHandler>(sd->hLossEvent, 0, m_sharedMemHandle,
                                                      [this] { _onLoss(); }, nullptr);
  m_streamEventThread.reset();
  m_streamEventThread = std::make_unique<VeloraEventHandler>(sd->hStreamEventEvent, 0, m_sharedMemHandle,
                                                             [this] { _onStreamEvent(); }, nullptr);
  // Set last, so a thread that fails to start throws before the stream counts as acquiring.
  m_state = 2;
}

void DataStreamVelora::onStopAcquisition() {
  if (m_state != 2) throw InvalidStateException("Acqisition is not running, cannot stop!");
  SharedData* sd = _map(kMapCommand);
  if (sd == nullptr) throw InvalidStateException("Shared memory is not available!");
  sd->acquisitionStopped = 1;
  m_streamEventThread.reset();
  m_lossThread.reset();
  // With the handlers ended, no other thread of this object reads the pipe while it is drained
  // below.
  m_imageThread.reset();
  if ((sd = _map(kMapCommand)) != nullptr) {
    std::vector<ImageRecord> records;
    // Images still waiting go straight back to the driver without becoming frames.
    if (_readImageRecords(sd, &records, m_buffers.size()) == 0) {
      for (const ImageRecord& record : records) {
        QXCameraImage image;
        std::memcpy(&image, record.data(), sizeof image);
        // releaseImageBuffer throws on a zero address, so such records are skipped.
        if (image.data == 0) continue;
        try {
          releaseImageBuffer(image.data);
        } catch (const GenericException&) {
          // Reported; the other images still go back.
        }
      }
    }
  }
  m_state = 1;
}

// Runs on the image thread. One wake-up handles every record read in this pass, each completed one
// giving a frame and a notification.
void DataStreamVelora::_onNewImages() {
  SharedData* sd = _map(kMapCommand);
  if (sd == nullptr) return;
  std::vector<ImageRecord> records;
  if (_readImageRecords(sd, &records, m_buffers.size()) != 0) return;
  for (const ImageRecord& record : records) {
    QXCameraImage image;
    std::memcpy(&image, record.data(), sizeof image);
    if (image.type != GEVVELORA_IMAGE_COMPLETED) continue;
    {
      // The lock covers only the push, so a listener may call takeFrame from inside the
      // notification below.
      std::lock_guard guard(m_framesMutex);
      m_frames.push_back(std::make_shared<VeloraFrame>(image));
    }
    try {
      // An exception let out here would end the thread's loop and close the stream; swallowing it
      // lets the remaining records be queued.
      m_module.notify(NXI_EVT_NEWIMAGEDATA, this);
    } catch (const std::exception&) {
    }
  }
}

void DataStreamVelora::_onLoss() {
  SharedData* sd = _map(kMapCommand);
  if (sd == nullptr) return;
  // Listeners get 8 bytes: the lost count, then the dropped count, each cut to its low 32 bits.
  const uint32_t counts[2] = {uint32_t(sd->lostFrames), uint32_t(sd->droppedFrames)};
  // Stored before notify, so a listener that asks for the event data finds this event's values.
  m_module.storeEventData(NXI_EVT_STREAMEVENT, kLossEventId, counts, sizeof counts);
  m_module.notify(NXI_EVT_STREAMEVENT, this);
}

void DataStreamVelora::_onStreamEvent() {
  SharedData* sd = _map(kMapCommand);
  if (sd == nullptr) return;
  uint32_t error = 0;
  if (!latestStreamEventError(sd, &error)) return;
  printDriverError(int32_t(error), "DataStreamVelora::VeloraEventHandler::callback", "Received data stream error event!");
  // The payload is a constant, not the driver's code, which appears only in the console report
  // above.
  const uint64_t payload = 2;
  m_module.storeEventData(NXI_EVT_STREAMEVENT, kStreamErrorEventId, &payload, sizeof payload);
  m_module.notify(NXI_EVT_STREAMEVENT, this);
}

}  // namespace NXI
