// One stream channel of an opened GigE Vision camera: its buffers, the
// input queue (in the receiver) and the output queue, the channel registers
// that point the camera at the receiver, and the probe that finds the
// largest packet that reaches the host.
#pragma once

#include "kernel/tasksync.h"
#include "klockfree.h"
#include "ktree.h"
#include "krnl0lib/camera/gentl.h"

#include <cstdint>

namespace QXC {

class GevBuffer;
class GevBufferBase;
class GevDevice;
class GevStreamLinkBase;

namespace gevstream {
// Stream channel registers of channel n: base 0x0D00 + 64 n.
constexpr uint32_t kChannelBase = 0x0D00, kChannelStride = 0x40;
constexpr uint32_t kScp = 0x00, kScps = 0x04, kScda = 0x18, kScsp = 0x1C;
constexpr uint32_t kScpsFireTestPacket = 0x80000000, kScpsDoNotFragment = 0x40000000;
constexpr uint32_t kDefaultPacketSize = 1472;
}  // namespace gevstream

class GevStream : public GenTlStream {
 public:
  GevStream(GevDevice* device, int32_t channelIndex);
  ~GevStream() override;

  int32_t getType() override { return GenTlGevStream; }
  GenTlDevice* getDevice() override;
  GenTlText getName() override { return GenTlText::format("STREAM%d", channelIndex); }
  GenTlText getTlType() override { return GenTlText("GEV"); }
  int32_t getBufferCount() override { return announced.size(); }
  GenTlBuffer* getBuffer(int32_t index) override;
  int32_t announceBuffer(void* memory, int32_t size, void* userContext) override;
  int32_t allocBuffer(GenTlBuffer** buffer, int32_t size, void* userContext) override;
  int32_t revokeBuffer(GenTlBuffer* buffer) override;
  int32_t start(int64_t frameCount) override;
  int32_t stop(bool) override {
    __atomic_store_n(&started, uint8_t(0), __ATOMIC_RELEASE);
    return 0;
  }
  int32_t flush(int32_t mode) override;
  int32_t installBufferHandler(const GenTlBufferHandler& handler) override {
    bufferHandler = handler;
    return 0;
  }
  int32_t installErrorHandler(const GenTlStreamErrorHandler& handler) override {
    errorHandler = handler;
    return 0;
  }
  int32_t popOutputBuffer(GenTlBuffer** buffer) override;
  int32_t queueBuffer(GenTlBuffer* buffer) override;
  int32_t getAnnouncedCount() override { return announced.size(); }
  int32_t getQueuedCount() override;
  int32_t getOutputCount() override { return outputQueue.size(); }
  int32_t readPayloadSize() override { return 0; }
  bool isAcquiring() override { return false; }
  bool canReadPayloadSize() override { return false; }
  int32_t constant27() override { return 1; }
  int32_t constant28() override { return 4; }

  // The receiver (a GVSP socket, or a frame grabber port) and the channel.
  int32_t openLink(bool usePgc1000);
  int32_t openChannel();
  void closeChannel();
  int32_t pingSourcePort();
  bool probePacketSize();

  // The receive side.
  GevBufferBase* takeInputBuffer();
  void deliver(GevBufferBase* buffer);
  void reportDroppedBlock(int32_t code, uint64_t blockId);
  // A test packet arrived while probing.
  void testPacketArrived(bool good);

  uint32_t registerAddress(uint32_t offset) const {
    return gevstream::kChannelBase + gevstream::kChannelStride * uint32_t(channelIndex) + offset;
  }

  uint8_t parcelId = 0;
  int32_t channelIndex;
  uint8_t channelOpen = 0;
  GevStreamLinkBase* link = nullptr;
  GevDevice* device;
  TaskEvent testEvent{false};
  volatile uint8_t probing = 0;
  volatile uint8_t testDataGood = 0;
  _Map<uintptr_t, GevBufferBase*> announced;
  TaskMutex bufferMapMutex;
  _LockFreeQueue<GevBufferBase*> outputQueue;
  volatile uint8_t started = 0;
  int32_t packetSize = 0;
  GenTlBufferHandler bufferHandler;
  GenTlStreamErrorHandler errorHandler;
  uint64_t lastDroppedBlock = 0;

 private:
  void _emptyOutputQueue();
  void _requeueUnqueued();
};

}  // namespace QXC
