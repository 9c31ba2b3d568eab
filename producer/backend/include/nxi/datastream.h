// The data stream: the kernel stream and the output image pipe of one camera
// block, and the frames queued from the pipe's image records.
#pragma once

#include "nxi/camera.h"
#include "nxi/eventhandler.h"
#include "nxi/frame.h"
#include "nxi/module.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace NXI {

struct StreamStatistics {
  uint64_t droppedFrames;
  uint64_t lostFrames;
  uint64_t reserved3;  // the third of the block's reserved counters
  uint64_t reserved1;  // the first
  uint64_t reserved2;  // the second
};

class DataStreamInterface : public virtual ModuleInterface {
 public:
  virtual void open() = 0;
  virtual void close() = 0;
  virtual bool isOpen() = 0;
  virtual void announceBuffer(uint64_t size) = 0;
  virtual std::shared_ptr<Frame> takeFrame() = 0;
  virtual void releaseFrame(std::shared_ptr<Frame> frame) = 0;
  virtual void startAcquisition() = 0;
  virtual void stopAcquisition() = 0;
  virtual int32_t getState() = 0;
  virtual StreamStatistics getStatistics() = 0;
  virtual uint64_t getBufferCount() = 0;
  virtual uint64_t getBufferSize() = 0;
};

class DataStreamBase : public DataStreamInterface {
 public:
  explicit DataStreamBase(const StreamInfo& info);
  NXI_FORWARD_MODULE(m_module)

  bool isOpen() override { return nativeHandle() != 0; }
  void announceBuffer(uint64_t size) override;
  std::shared_ptr<Frame> takeFrame() override;
  void startAcquisition() override { onStartAcquisition(); }
  void stopAcquisition() override;
  int32_t getState() override { return m_state; }
  StreamStatistics getStatistics() override { return {}; }

 protected:
  virtual void onStartAcquisition() = 0;
  virtual void onStopAcquisition() = 0;

  int32_t m_state = 0;  // 0 closed, 1 open, 2 acquiring
  std::deque<std::shared_ptr<Frame>> m_frames;
  std::mutex m_framesMutex;
  Module m_module;
  StreamInfo m_info;
};

class DataStreamVelora : public DataStreamBase {
 public:
  using VeloraEventHandler = NXI::VeloraEventHandler;
  using ImageRecord = std::array<uint8_t, sizeof(QXCameraImage)>;

  DataStreamVelora(int32_t sharedMemHandle, uint64_t bufferCount, uint64_t bufferSize);
  ~DataStreamVelora() override;

  void open() override;
  void close() override;
  void announceBuffer(uint64_t size) override;
  void releaseFrame(std::shared_ptr<Frame> frame) override;
  StreamStatistics getStatistics() override;
  uint64_t getBufferCount() override { return m_buffers.size(); }
  uint64_t getBufferSize() override { return m_bufferSize; }
  uint64_t nativeHandle() override;

  void releaseImageBuffer(uint64_t buffer);

  // Every record waiting in the pipe; 0, or the mapped code (-104 when none wait).
  // At most capacity records are taken: the pipe's count comes from memory the
  // application can write.
  static int32_t _readImageRecords(SharedData* sd, std::vector<ImageRecord>* records, uint64_t capacity);

 protected:
  void onStartAcquisition() override;
  void onStopAcquisition() override;

 private:
  void _onNewImages();
  void _onLoss();
  void _onStreamEvent();
  SharedData* _map(const char* command);

  int32_t m_sharedMemHandle;
  std::vector<ImageRecord> m_buffers;
  uint64_t m_bufferSize;
  std::unique_ptr<VeloraEventHandler> m_imageThread;
  std::unique_ptr<VeloraEventHandler> m_lossThread;
  std::unique_ptr<VeloraEventHandler> m_streamEventThread;
};

}  // namespace NXI
