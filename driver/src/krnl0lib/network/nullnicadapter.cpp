/*
 * Sets up an adapter that has no hardware: opening it only assigns a fixed MAC address and picks
 * the frame and buffer sizes.
 */
#include "krnl0lib/network/nullnicadapter.h"

#include <cstring>

namespace QXC {

namespace {
constexpr uint8_t kNullMacAddress[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
}

NullNicAdapter::NullNicAdapter(uint32_t flags, int maxFrame, int buffer)
    : NetworkAdapter(nullptr, flags), maxFrameSize(maxFrame), bufferSize(buffer) {}

NullNicAdapter::~NullNicAdapter() {
  // Closed here because virtual calls still reach this class's overrides.
  if (configured) close();
}

int NullNicAdapter::open() {
  std::memcpy(macAddress, kNullMacAddress, 6);
  const bool jumbo = (openFlags & kOpenFlagJumbo) != 0;
  // Replaces the constructor's sizes.
  maxFrameSize = jumbo ? kJumboMaxFrameSize : 1518;
  bufferSize = jumbo ? kJumboBufferSize : 1536;
  return 0;
}

}  // namespace QXC
