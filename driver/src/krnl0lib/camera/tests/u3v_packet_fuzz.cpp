// libFuzzer entry: one received USB3 Vision control or event transfer
// through every acknowledge and event parser. The parsers see exactly the
// received bytes, so a read past them is reported.
#include "krnl0lib/camera/u3vprotocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace QXC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  const GenCpProtocol::GenCpPacket packet{const_cast<uint8_t*>(data), uint32_t(size), uint32_t(size)};
  U3VProtocol u3v;
  uint8_t out[1024];
  int32_t n = 0;
  uint32_t value = 0;
  // The last byte picks the reader's buffer, as callers pass different ones.
  const int32_t room = size ? int32_t(data[size - 1]) * 4 : 0;
  u3v.parseReadMemAck(packet, 5, out, room, &n);
  if (n > room) abort();
  u3v.parseWriteMemAck(packet, 5, &n);
  u3v.parsePendingAck(packet, 5, &value);
  uint16_t id = 0, flags = 0;
  GenCpEvent* event = nullptr;
  if (u3v.parseEvent(packet, &id, &flags, &event) == 0 && event) {
    _Ptr<GenCpEvent> hold(event);
    event->getEventId();
    event->getTimestamp();
    if (event->size() > int32_t(size)) abort();
  }
  return 0;
}
