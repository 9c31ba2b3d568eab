// The events a GigE Vision camera sends on its message channel, as the GVCP
// parser makes them: one standard item, one extended item, or several items
// of one EVENT_CMD. Fields are read big-endian from the event's own copy.
#pragma once

#include "krnl0lib/camera/gencp.h"
#include "kvector.h"

namespace QXC {

class GevEvent : public GenCpEvent {
 public:
  using GenCpEvent::GenCpEvent;
  uint32_t getTag() override { return 0x45564547; }  // "GEVE"
  uint16_t getEventId() override;
  uint64_t getTimestamp() override;
  virtual uint16_t getStreamChannel();
  virtual uint64_t getBlockId();
};

class GevEventEx : public GevEvent {
 public:
  using GevEvent::GevEvent;
  uint32_t getTag() override { return 0x58455647; }  // "GVEX"
  uint16_t getEventId() override;
  uint64_t getTimestamp() override;
  uint16_t getStreamChannel() override;
  uint64_t getBlockId() override;
};

class GevMultiEvent : public GenCpEvent {
 public:
  GevMultiEvent() : GenCpEvent(nullptr, 0, false) {}
  uint32_t getTag() override { return 0x454D5647; }  // "GVME"
  uint16_t getEventId() override { return 0; }
  uint64_t getTimestamp() override { return 0; }
  bool isEventData() override { return false; }

  _Vector<_Ptr<GenCpEvent>> items;
};

}  // namespace QXC
