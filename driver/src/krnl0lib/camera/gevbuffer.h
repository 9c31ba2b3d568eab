// The buffers of a GigE Vision stream: one block (data leader, payload
// packets at their offsets, data trailer) reassembled into memory that the
// application sees, with the leader's and trailer's information.
#pragma once

#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gentl.h"
#include "krnl0lib/camera/gvspheader.h"

#include <cstdint>

namespace QXC {

class GevStream;

namespace gvsp {
// GVSP payload types of leaders and trailers.
constexpr uint16_t kPayloadImage = 0x0001, kPayloadRawData = 0x0002, kPayloadFile = 0x0003,
                   kPayloadChunkData = 0x0004, kPayloadExtendedChunk = 0x0005, kPayloadJpeg = 0x0006,
                   kPayloadJpeg2000 = 0x0007, kPayloadH264 = 0x0008, kPayloadMultiZoneImage = 0x0009,
                   kPayloadImageExtendedChunk = 0x4001, kPayloadRawDataExtendedChunk = 0x4002,
                   kPayloadFileExtendedChunk = 0x4003, kPayloadJpegExtendedChunk = 0x4006,
                   kPayloadJpeg2000ExtendedChunk = 0x4007, kPayloadH264ExtendedChunk = 0x4008,
                   kPayloadMultiZoneExtendedChunk = 0x4009;
constexpr uint32_t kLeaderBytes = 40, kTrailerBytes = 16;
}  // namespace gvsp

// What GigE Vision buffers share, whoever fills them. The camera stream
// object reads the field and JPEG members directly: their order is fixed.
class GevBufferBase : public GenTlBuffer {
 public:
  int32_t getType() override { return GenTlGevBuffer; }
  GenTlStream* getStream() override;
  GenTlText getTlType() override { return GenTlText("GEV"); }
  int32_t getSize() override { return size; }
  void* getUserContext() override { return reinterpret_cast<void*>(userContext); }
  int64_t getImageOffset() override { return 0; }
  bool hasNewData() override { return newData != 0; }
  bool isQueued() override { return queued != 0; }
  bool isAcquiring() override { return beingFilled != 0; }
  bool isImagePresent() override { return pixelFormat != 0; }
  bool containsChunkData() override { return chunkPayloadSize != 0; }
  int32_t getPayloadType() override;
  GenTlText getFileName() override;
  uint64_t getFrameId() override { return blockId; }
  uint64_t getTimestamp() override;
  int32_t getWidth() override { return width; }
  int32_t getHeight() override { return height; }
  int32_t getXOffset() override { return xOffset; }
  int32_t getYOffset() override { return yOffset; }
  int32_t getXPadding() override { return xPadding; }
  int32_t getYPadding() override { return yPadding; }
  uint32_t getPixelFormat() override { return pixelFormat; }
  int32_t getPixelFormatNamespace() override { return int32_t(pixelFormatNamespace); }
  int32_t getDeliveredImageHeight() override { return deliveredImageHeight; }
  int32_t getDeliveredChunkPayloadSize() override { return chunkPayloadSize; }
  uint32_t getChunkLayoutId() override { return chunkLayoutId; }

  // The leader's payload type, in host order once parsed.
  uint16_t leaderPayloadType() const;
  // Reads the fields of the stored leader and trailer (converting the ones it
  // uses to host order in place).
  void parseLeader();
  void parseTrailer();

  uint64_t blockId = 0;
  int32_t size = 0;
  uint8_t leader[gvsp::kLeaderBytes] = {};
  uint8_t trailer[gvsp::kTrailerBytes] = {};
  uint64_t userContext = 0;
  GevStream* stream = nullptr;
  int32_t width = 0, height = 0, xOffset = 0, yOffset = 0, xPadding = 0, yPadding = 0;
  uint32_t pixelFormat = 0;
  uint32_t pixelFormatNamespace = 0;
  int32_t deliveredImageHeight = 0;
  int32_t chunkPayloadSize = 0;
  uint32_t chunkLayoutId = 0;
  int32_t fieldCount = 0;
  int32_t fieldId = 0;
  uint8_t jpegFlag = 0;
  uint64_t jpegWord20 = 0;
  uint64_t jpegWord12 = 0;
  uint32_t jpegWord28 = 0;
  volatile uint8_t newData = 0;
  volatile uint8_t queued = 0;
  volatile uint8_t beingFilled = 0;
};

class GevBuffer : public GevBufferBase {
 public:
  ~GevBuffer() override;

  void* getBase() override { return driverAddress; }
  void* getUserBase() override { return applicationAddress; }
  int32_t getSizeFilled() override { return int32_t(__atomic_load_n(&bytesStored, __ATOMIC_ACQUIRE)); }
  bool isIncomplete() override { return int32_t(packetsStored) != packetsExpected; }
  bool isDataLargerThanBuffer() override;

  // Memory of size bytes seen by the calling application; false (reported)
  // when there is none.
  bool allocate(int32_t bytes);

  void beginBlock(uint64_t id);
  // Stores one packet of the block. Complete, incomplete, or not stored.
  int32_t addPacket(const GvspHeader& header, int32_t packetSize);
  // Counts a stored packet; true when it completes the block.
  bool countPacket();
  // Marks a packet id as stored; false when it was stored before.
  bool markPacket(uint32_t packetId);

  void* applicationAddress = nullptr;
  void* driverAddress = nullptr;
  volatile uint32_t packetsStored = 0;
  int32_t packetsExpected = 0;
  volatile uint32_t status = 0;
  // Payload bytes stored for the block.
  volatile uint32_t bytesStored = 0;
  // One bit per packet id stored for the block; ids past the map are rare
  // (packets of under 64 payload bytes) and counted without the check.
  uint64_t* storedIds = nullptr;
  uint32_t storedIdWords = 0;

 private:
  int32_t _addMultiZonePacket(const GvspHeader& header, int32_t packetSize);
  void _fail(QXError family, uint32_t packetId);
  // A packet stored once: counted; stored before: ignored.
  int32_t _stored(uint32_t packetId);
};

}  // namespace QXC
