/*
 * Decodes camera events at fixed offsets, giving 0 for an item too short for its header, and
 * supplies the event names and error texts.
 */
#include "krnl0lib/camera/gevevents.h"

namespace QXC {
namespace {

// Up to eight bytes fit the result: 0x12 0x34 gives 0x1234.
uint64_t be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

uint16_t GevEvent::getEventId() { return dataSize < 16 ? 0 : uint16_t(be(data + 2, 2)); }
uint64_t GevEvent::getTimestamp() { return dataSize < 16 ? 0 : be(data + 8, 8); }
uint16_t GevEvent::getStreamChannel() { return dataSize < 16 ? 0 : uint16_t(be(data + 4, 2)); }
uint64_t GevEvent::getBlockId() { return dataSize < 16 ? 0 : be(data + 6, 2); }

// The extended item has an eight-byte block id at offset 8, which moves the timestamp to 16 and
// the minimum size from 16 to 24.
uint16_t GevEventEx::getEventId() { return dataSize < 24 ? 0 : uint16_t(be(data + 2, 2)); }
uint64_t GevEventEx::getTimestamp() { return dataSize < 24 ? 0 : be(data + 16, 8); }
uint16_t GevEventEx::getStreamChannel() { return dataSize < 24 ? 0 : uint16_t(be(data + 4, 2)); }
uint64_t GevEventEx::getBlockId() { return dataSize < 24 ? 0 : be(data + 8, 8); }

// Event id 0x9A becomes "009A".
GenTlText GevDeviceEvent::getEventName() { return GenTlText::format("%04X", unsigned(event->getEventId())); }

GenTlText GevDeviceError::getMessage() {
  switch (code) {
    case QXERROR_TRANSFER:
      return GenTlText("Connection to device was lost.");
    case 0x270F0000u:
      return GenTlText("Connection to device reestablished.");
    default:
      return GenTlText("An error occurred");
  }
}

}  // namespace QXC
