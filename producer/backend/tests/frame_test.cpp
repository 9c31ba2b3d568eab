// Frames built from image records.
#include "nxi/frame.h"

#include <gtest/gtest.h>

namespace {

// Builds image records by hand and checks what a frame derives from them: line pitch and channel
// count from the pixel format, the identifiers and address it passes on, and what its clone keeps.
QXCameraImage record(uint32_t format, uint32_t width) {
  QXCameraImage r{};
  r.type = 1;
  // Compared as a number in these tests; no pixels are read through it.
  r.data = 0x7000'1000;
  r.blockId = 42;
  r.timestamp = 99;
  r.pixelFormat = format;
  r.width = width;
  r.height = 10;
  return r;
}

TEST(NxiFrames, PitchAndChannelsFollowThePixelFormat) {
  struct Case {
    uint32_t format, width, pitch, channels;
  } cases[] = {
      {0x01100005, 1000, 2000, 1},  // Mono12 in 16 bits
      {0x02180014, 1000, 3000, 3},  // RGB8
      {0x01080001, 640, 640, 1},    // Mono8
      {0x02200016, 10, 40, 4},      // 32-bit colour with alpha
      {0x010C0047, 100, 150, 1},    // 12-bit packed
      {0x01990000, 8, 8, 3},        // unknown width: 8 bits, 3 channels
      {0, 4, 4, 1},
  };
  // Pitch is width times bits per pixel over 8: 100 pixels at 12 bits give 150 bytes.
  for (const Case& c : cases) {
    NXI::VeloraFrame frame(record(c.format, c.width));
    const NXI::ImageFormat f = frame.getImageFormat();
    EXPECT_EQ(f.linePitch, c.pitch) << std::hex << c.format;
    EXPECT_EQ(f.channelCount, c.channels) << std::hex << c.format;
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, 10u);
  }
}

TEST(NxiFrames, AFrameLendsTheImageAndItsCloneIsRaw) {
  NXI::VeloraFrame frame(record(0x01080001, 4));
  EXPECT_EQ(frame.getBlockId(), 42u);
  EXPECT_EQ(frame.getTimestamp(), 99u);
  EXPECT_EQ(frame.getBlockInfo().imageAddress, 0x70001000u);
  EXPECT_EQ(uint64_t(frame.getCameraImage().data), 0x70001000u);
  // record() sets no size, so the frame counts as empty despite its nonzero address.
  EXPECT_EQ(frame.getDataSize(), 0u);
  EXPECT_TRUE(frame.isEmpty());
  std::shared_ptr<NXI::Frame> copy = frame.clone();
  EXPECT_EQ(dynamic_cast<NXI::VeloraFrame*>(copy.get()), nullptr);
  EXPECT_EQ(copy->getBlockId(), 42u);
  // The clone carries the same address, so it still refers to the original pixels.
  EXPECT_EQ(copy->getFrameInfo().imageAddress, 0x70001000u);
}

TEST(NxiFrames, AHugeWidthDoesNotWrapThePitch) {
  NXI::VeloraFrame frame(record(0x02300000, 0x10000000));  // 48 bits per pixel
  // 48 * 0x10000000 is 0x300000000, whose low 32 bits are zero; a 32-bit product would give pitch
  // 0 instead of 0x60000000.
  EXPECT_EQ(frame.getImageFormat().linePitch, uint32_t(uint64_t(48) * 0x10000000 / 8));
}

}  // namespace
