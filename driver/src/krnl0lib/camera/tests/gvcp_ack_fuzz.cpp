// libFuzzer entry: one received GVCP datagram through every acknowledge and
// event parser of the control channel. The parsers see exactly the received
// bytes (libFuzzer's buffer has that size), so a read past it is reported.
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/gvcp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace QXC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  const GenCpProtocol::GenCpPacket packet{const_cast<uint8_t*>(data), uint32_t(size), uint32_t(size)};
  GevProtocol gev;
  uint8_t out[600];
  int32_t n = 0;
  uint32_t value = 0;
  // The last byte picks the reader's buffer, as different callers pass different ones.
  const int32_t room = size ? int32_t(data[size - 1]) * 2 : 0;
  gev.parseReadMemAck(packet, 5, out, room, &n);
  if (n > room) abort();
  gev.parseWriteMemAck(packet, 5, &n);
  gev.parsePendingAck(packet, 5, &value);
  parseReadRegAck(packet, 5, &value);
  parseWriteRegAck(packet, 5);
  parseActionAck(packet, 5);
  GevDiscoveryInfo info;
  parseDiscoveryAck(packet, &info);
  uint16_t id = 0, flags = 0;
  GenCpEvent* event = nullptr;
  if (gev.parseEvent(packet, &id, &flags, &event) == 0 && event) {
    _Ptr<GenCpEvent> hold(event);
    event->getEventId();
    event->getTimestamp();
    if (event->size() > int32_t(size)) abort();
  }
  return 0;
}
