// Frames from image records: the record's geometry, never its image bytes.
#include "nxi/frame.h"

namespace NXI {

uint32_t bitsPerPixel(uint32_t pixelFormat) {
  // Bits 16 to 23 of the format hold the bits per pixel: 0x010C0047 gives 0x0C, so 12. Sizes not
  // listed count as 8.
  switch ((pixelFormat >> 16) & 0xFF) {
    case 0x08: return 8;
    case 0x0A: return 10;
    case 0x0C: return 12;
    case 0x0E: return 14;
    case 0x10: return 16;
    case 0x18: return 24;
    case 0x20: return 32;
    case 0x30: return 48;
    case 0x40: return 64;
    default: return 8;
  }
}

// Matches whole format values, not the bit size. Whatever isn't listed counts as three channels,
// so a further single-channel format needs its own case here.
uint32_t channelCount(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case 0:
    case 0x01080001:
    case 0x01080008:
    case 0x01080009:
    case 0x0108000A:
    case 0x0108000B:
    case 0x010A0046:
    case 0x010C0047:
    case 0x01100003:
    case 0x01100005:
    case 0x01100007:
    case 0x01100010:
    case 0x01100011:
    case 0x01100012:
    case 0x01100013: return 1;
    case 0x02200016:
    case 0x02200017: return 4;
    default: return 3;
  }
}

FrameInfo buildFrameInfo(const QXCameraImage& record) {
  FrameInfo info;
  info.blockId = record.blockId;
  // Only the address is copied; the image stays in the driver's buffer.
  info.imageAddress = record.data;
  info.timestamp = record.timestamp;
  info.width = record.width;
  info.height = record.height;
  // In 64 bits: a width from the camera can be anything.
  info.linePitch = uint32_t(uint64_t(bitsPerPixel(record.pixelFormat)) * record.width / 8);
  info.channelCount = channelCount(record.pixelFormat);
  info.pixelFormat = record.pixelFormat;
  return info;
}

ImageFormat FrameOnInfo::getImageFormat() const {
  const FrameInfo& i = info();
  return ImageFormat{i.width, i.height, i.linePitch, i.channelCount, i.pixelFormat};
}

// The copy is a RawFrame whatever the class of the original. It is built from the info alone,
// which holds the image address and not the bytes.
std::shared_ptr<Frame> FrameOnInfo::clone() const { return std::make_shared<RawFrame>(info()); }

}  // namespace NXI
