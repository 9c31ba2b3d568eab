// Frames: one image record of the output image pipe, lending the driver's
// image (its address) and never copying image bytes.
#pragma once

#include "gevvelora_shared.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NXI {

// Turns a driver image record into a FrameInfo and serves it through the Frame interface.
// FrameOnInfo answers the queries from whatever info() returns, so the two concrete kinds differ
// only in where that FrameInfo comes from: one is handed it complete, the other builds it from a
// QXCameraImage with buildFrameInfo and keeps the record as well.
struct ImageFormat {
  uint32_t width;
  uint32_t height;
  uint32_t linePitch;
  uint32_t channelCount;
  uint32_t pixelFormat;
};
// Five 4-byte fields without padding give 20 bytes; adding or widening a field stops the build
// here instead of silently changing the layout.
static_assert(sizeof(ImageFormat) == 20);

// imageData and imageAddress are separate: getData() and isEmpty() look only at the vector, so
// code that wants the driver's image takes imageAddress from getFrameInfo().
struct FrameInfo {
  uint32_t reserved0 = 0;
  uint64_t reserved1 = 0;
  uint32_t reserved2 = 0;
  std::vector<uint8_t> auxiliaryData;
  uint64_t auxiliaryDataSize = 0;
  std::vector<uint8_t> imageData;
  uint64_t imageDataSize = 0;
  uint64_t reserved3 = 0;
  uint64_t reserved4 = 0;
  uint64_t blockId = 0;
  uint64_t imageAddress = 0;
  uint64_t timestamp = 0;
  uint64_t reserved5 = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t linePitch = 0;
  uint32_t channelCount = 0;
  uint32_t pixelFormat = 0;
};

// Bits per pixel from bits 16 to 23 of a pixel format (8 when unknown).
uint32_t bitsPerPixel(uint32_t pixelFormat);
// 1, 3 or 4 channels.
uint32_t channelCount(uint32_t pixelFormat);
FrameInfo buildFrameInfo(const QXCameraImage& record);

class Frame {
 public:
  virtual ~Frame() = default;
  virtual ImageFormat getImageFormat() const = 0;
  virtual uint64_t getDataSize() const = 0;
  virtual const uint8_t* getData() const = 0;
  virtual const uint8_t* getData2() const = 0;
  virtual bool isEmpty() const = 0;
  virtual uint64_t getBlockId() const = 0;
  virtual uint64_t getTimestamp() const = 0;
  virtual std::shared_ptr<Frame> clone() const = 0;
  virtual const FrameInfo& getFrameInfo() const = 0;
  virtual void reserved() {}
};

// The common behaviour of both frame kinds, on their FrameInfo.
class FrameOnInfo : public Frame {
 public:
  ImageFormat getImageFormat() const override;
  uint64_t getDataSize() const override { return info().imageDataSize; }
  const uint8_t* getData() const override { return info().imageData.data(); }
  const uint8_t* getData2() const override { return getData(); }
  bool isEmpty() const override { return info().imageData.data() == nullptr; }
  uint64_t getBlockId() const override { return info().blockId; }
  uint64_t getTimestamp() const override { return info().timestamp; }
  std::shared_ptr<Frame> clone() const override;
  const FrameInfo& getFrameInfo() const override { return info(); }

 protected:
  // The single hook a frame kind must supply. It returns a reference, which getFrameInfo() passes
  // on, so the object behind it has to live as long as the frame.
  virtual const FrameInfo& info() const = 0;
};

class RawFrame : public FrameOnInfo {
 public:
  // Taken by value and moved, so a caller that passes a temporary pays for no copy of the vectors.
  explicit RawFrame(FrameInfo info) : m_info(std::move(info)) {}

 protected:
  const FrameInfo& info() const override { return m_info; }

 private:
  FrameInfo m_info;
};

class VeloraFrame : public FrameOnInfo {
 public:
  // Both members are filled from the caller's record, which can be reused once the constructor
  // returns. An address inside it is still only good for as long as the driver keeps that image.
  explicit VeloraFrame(const QXCameraImage& record) : m_record(record), m_info(buildFrameInfo(record)) {}
  QXCameraImage getCameraImage() const { return m_record; }
  const FrameInfo& getBlockInfo() const { return m_info; }

 protected:
  const FrameInfo& info() const override { return m_info; }

 private:
  QXCameraImage m_record;
  FrameInfo m_info;
};

}  // namespace NXI
