// The fuzz entries of both control channels: one received packet through the
// acknowledge and event parsers that every GenCP protocol has.
#pragma once

#include "krnl0lib/camera/gencp.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace QXC {

// The reader's buffer is exactly room bytes, so a write past it is reported;
// a count or an event larger than what arrived aborts.
inline void fuzzGenCpParsers(GenCpProtocol& protocol, const GenCpProtocol::GenCpPacket& packet, int32_t room) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(room)]);
  int32_t n = 0;
  uint32_t value = 0;
  protocol.parseReadMemAck(packet, 5, out.get(), room, &n);
  if (n > room) abort();
  protocol.parseWriteMemAck(packet, 5, &n);
  protocol.parsePendingAck(packet, 5, &value);
  uint16_t id = 0, flags = 0;
  GenCpEvent* event = nullptr;
  if (protocol.parseEvent(packet, &id, &flags, &event) == 0 && event) {
    _Ptr<GenCpEvent> hold(event);
    event->getEventId();
    event->getTimestamp();
    if (event->size() > int32_t(packet.length)) abort();
  }
}

}  // namespace QXC
