// A USB3 Vision stream channel: announced buffers with an input and an output
// queue, the SIRM set-up at start, and the link that reassembles each block
// (leader, payload transfers, final transfers, trailer) from the completed
// transfers of the stream endpoint into the next free buffer.
#pragma once

#include "kernel/tasksync.h"
#include "klock.h"
#include "klockfree.h"
#include "kptr.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "ktree.h"
#include "krnl0lib/camera/gentl.h"

#include <cstdint>

namespace QXC {

class U3VDevice;
class U3VStream;


namespace u3vs {
constexpr uint32_t kLeaderPrefix = 0x4C563355;   // "U3VL"
constexpr uint32_t kTrailerPrefix = 0x54563355;  // "U3VT"
constexpr uint16_t kPayloadImage = 0x0001, kPayloadChunk = 0x4000, kPayloadImageExtendedChunk = 0x4001;
constexpr uint32_t kImageLeader = 52, kChunkLeader = 28, kImageTrailer = 32, kExtendedTrailer = 36;
constexpr uint32_t kMinLeader = 52, kMinTrailer = 36;
// SIRM registers.
constexpr uint64_t kSiInfo = 0x00, kSiControl = 0x04, kRequiredPayload = 0x08, kRequiredLeader = 0x10,
                   kRequiredTrailer = 0x14, kMaxLeader = 0x18, kTransferSize = 0x1C, kTransferCount = 0x20,
                   kFinal1 = 0x24, kFinal2 = 0x28, kMaxTrailer = 0x2C;
constexpr uint32_t kMaxTransfer = 0x10000;
constexpr int32_t kPackets = 128;
constexpr uint16_t kStatusEndpointHalted = 0xA002;
}  // namespace u3vs

// The dropped-block codes of the stream link.
constexpr QXError U3V_BAD_LEADER = 0x27100000, U3V_TRAILER_ID = 0x27101000, U3V_IMAGE_TRAILER = 0x27102000,
                  U3V_EXTENDED_TRAILER = 0x27103000, U3V_CHUNK_TRAILER = 0x27104000,
                  U3V_OTHER_TRAILER = 0x27105000, U3V_BLOCK_REPLACED = 0x27130000, U3V_NO_ROOM = 0x27140000;

class U3VBuffer : public GenTlBuffer {
 public:
  explicit U3VBuffer(U3VStream* stream) : stream(stream) {}
  ~U3VBuffer() override;

  int32_t getType() override { return GenTlU3VBuffer; }
  GenTlStream* getStream() override;
  GenTlText getTlType() override { return GenTlText("U3V"); }
  void* getBase() override { return driverAddress; }
  int32_t getSize() override { return int32_t(size); }
  void* getUserContext() override { return reinterpret_cast<void*>(userContext); }
  int32_t getSizeFilled() override { return int32_t(sizeFilled); }
  bool hasNewData() override { return sizeFilled != 0; }
  bool isQueued() override { return queued != 0; }
  bool isAcquiring() override { return acquiring != 0; }
  bool isIncomplete() override { return false; }
  bool isImagePresent() override;
  bool containsChunkData() override;
  bool isDataLargerThanBuffer() override { return false; }
  int32_t getPayloadType() override;
  int64_t getImageOffset() override { return 0; }
  GenTlText getFileName() override { return GenTlText(); }
  uint64_t getFrameId() override;
  uint64_t getTimestamp() override;
  int32_t getWidth() override { return int32_t(_leader32(32)); }
  int32_t getHeight() override { return int32_t(_leader32(36)); }
  int32_t getXOffset() override { return int32_t(_leader32(40)); }
  int32_t getYOffset() override { return int32_t(_leader32(44)); }
  int32_t getXPadding() override { return leader[48] | leader[49] << 8; }
  int32_t getYPadding() override { return 0; }
  uint32_t getPixelFormat() override { return _leader32(28); }
  int32_t getPixelFormatNamespace() override { return 4; }
  int32_t getDeliveredImageHeight() override;
  int32_t getDeliveredChunkPayloadSize() override;
  uint32_t getChunkLayoutId() override;
  void* getUserBase() override { return applicationAddress; }

  uint16_t payloadType() const { return uint16_t(leader[18] | leader[19] << 8); }

  void* applicationAddress = nullptr;
  void* driverAddress = nullptr;
  uint32_t size = 0;
  uint32_t sizeFilled = 0;
  uint8_t queued = 0;
  uint8_t acquiring = 0;
  uint8_t leader[52] = {};
  uint8_t trailer[36] = {};
  uint64_t userContext = 0;
  U3VStream* stream;

 private:
  uint32_t _leader32(int at) const;
  uint32_t _trailer32(int at) const;
};

class U3VStreamEventDroppedBlock : public GenTlErrorEvent {
 public:
  U3VStreamEventDroppedBlock(uint32_t code, uint64_t blockId) : code(code), blockId(blockId) {}
  int32_t getType() override { return GenTlU3VStreamEventDroppedBlock; }
  int32_t getCode() override { return int32_t(code); }
  GenTlText getMessage() override { return GenTlText("An image was dropped"); }

  uint32_t code;
  uint64_t blockId;
};

class U3VStreamLink {
 public:
  enum : int32_t { kLeader = 1, kPayload = 2, kFinal1 = 3, kFinal2 = 4, kTrailer = 5 };

  explicit U3VStreamLink(U3VStream* stream) : stream(stream) {}
  ~U3VStreamLink();

  int32_t open(int32_t index);
  // The state machine over one completed transfer of the endpoint. A block
  // that ends here is delivered or dropped after the state lock is let go.
  void handleTransfer(const uint8_t* data, uint32_t length);
  // Takes every completed transfer of the endpoint.
  void _receive();
  // Drops a buffer still being filled; back to the leader state with the
  // given transfer layout.
  void reset(uint32_t count, bool final1, bool final2);
  // Takes the current buffer away (both flags cleared).
  U3VBuffer* takeCurrent();
  // Whether a buffer is being filled.
  bool hasCurrent();

  _Ptr<XhciEndPoint> endpoint;
  U3VStream* stream;
  U3VBuffer* current = nullptr;
  int32_t state = kLeader;
  uint32_t bytesWritten = 0;
  uint32_t transfersReceived = 0;
  uint32_t transferCount = 0;
  uint8_t final1 = 0;
  uint8_t final2 = 0;
  uint32_t maxTransferSize = u3vs::kMaxTransfer;
  volatile uint8_t tearingDown = 0;
  // The state machine and current: the endpoint's completion runs it while
  // a flush, start or close on another thread takes current away. Whoever
  // takes a buffer out of current under it owns that buffer alone.
  SpinLock stateLock;

 private:
  // What one transfer ended: a buffer to deliver, or buffers to drop with
  // their codes, handed on once stateLock is free.
  struct _Outcome {
    U3VBuffer* delivered = nullptr;
    U3VBuffer* dropped[2] = {};
    uint32_t codes[2] = {};
    int drops = 0;
    void drop(U3VBuffer* b, uint32_t code) {
      if (drops == 2) return;  // a transfer ends at most the replaced block and its successor
      dropped[drops] = b;
      codes[drops++] = code;
    }
  };
  void _handOn(const _Outcome& outcome);
  void _handleLocked(const uint8_t* data, uint32_t length);
  _Outcome* outcome_ = nullptr;  // of the transfer being handled, under stateLock

  int32_t _leader(const uint8_t* data, uint32_t length);
  int32_t _payload(const uint8_t* data, uint32_t length);
  int32_t _trailer(const uint8_t* data, uint32_t length);
  int32_t _nextAfterPayload(int32_t from) const;
};

// The transfer layout that start writes into the SIRM.
struct U3VTransferLayout {
  uint32_t alignment;
  uint32_t leaderSize, trailerSize;
  uint32_t transferSize, transferCount;
  uint32_t final1Size, final2Size;

  // 0, or the code of an alignment that cannot be met.
  static int32_t compute(uint32_t siInfo, uint32_t requiredLeader, uint32_t requiredTrailer, uint64_t payload,
                         uint32_t maxTransfer, U3VTransferLayout* out);
};

class U3VStream : public GenTlStream {
 public:
  U3VStream(U3VDevice* device, int32_t index);
  ~U3VStream() override;

  int32_t getType() override { return GenTlU3VStream; }
  GenTlDevice* getDevice() override;
  GenTlText getName() override { return name; }
  GenTlText getTlType() override { return GenTlText("U3V"); }
  int32_t getBufferCount() override { return buffers.size(); }
  GenTlBuffer* getBuffer(int32_t index) override;
  int32_t announceBuffer(void* memory, int32_t size, void* userContext) override;
  int32_t allocBuffer(GenTlBuffer** buffer, int32_t size, void* userContext) override;
  int32_t revokeBuffer(GenTlBuffer* buffer) override;
  int32_t start(int64_t frameCount) override;
  int32_t stop(bool abort) override;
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
  int32_t getAnnouncedCount() override { return buffers.size(); }
  int32_t getQueuedCount() override;
  int32_t getOutputCount() override { return outputQueue.size(); }
  int32_t readPayloadSize() override;
  bool isAcquiring() override { return false; }
  bool canReadPayloadSize() override { return true; }
  int32_t constant27() override { return 0; }
  int32_t constant28() override { return 0; }

  int32_t openLink(int32_t index);
  void deliver(U3VBuffer* buffer);
  void drop(U3VBuffer* buffer, uint32_t status);

  U3VDevice* device;
  U3VStreamLink* link = nullptr;  // owned
  _Map<uintptr_t, U3VBuffer*> buffers;
  TaskMutex bufferMutex;
  _LockFreeQueue<U3VBuffer*> inputQueue;
  _LockFreeQueue<U3VBuffer*> outputQueue;
  uint8_t reuseOutput = 1;
  GenTlText name;
  GenTlBufferHandler bufferHandler;
  GenTlStreamErrorHandler errorHandler;
  uint64_t sirmAddress = 0;

 private:
  int32_t _start(bool retried);
  int32_t _read32(uint64_t offset, uint32_t* value);
  int32_t _write32(uint64_t offset, uint32_t value);
  void _queueUnqueued();
  void _emptyOutput();
};

}  // namespace QXC
