// The events a GigE Vision camera sends on its message channel, as the GVCP
// parser makes them: one standard item, one extended item, or several items
// of one EVENT_CMD. Fields are read big-endian from the event's own copy.
#pragma once

#include "krnl0lib/camera/gencp.h"
#include "krnl0lib/camera/gentl.h"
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

// One item of a camera event, as the device's event handler sees it.
class GevDeviceEvent : public GenTlGenApiEvent {
 public:
  explicit GevDeviceEvent(GevEvent* event) : event(event) {}
  int32_t getType() override { return GenTlGevDeviceEvent; }
  // The event id as four upper-case hexadecimal digits.
  GenTlText getEventName() override;
  uint64_t getEventId() override { return event->getEventId(); }
  const void* getData() override { return event->bytes(); }
  int32_t getDataSize() override { return event->size(); }

  _Ptr<GevEvent> event;
};

// The connection to a device was lost (the transfer code) or came back (0x270F0000).
class GevDeviceError : public GenTlErrorEvent {
 public:
  explicit GevDeviceError(uint32_t code) : code(code) {}
  int32_t getType() override { return GenTlGevDeviceError; }
  int32_t getCode() override { return int32_t(code); }
  GenTlText getMessage() override;

  uint32_t code;
};

// A block of a stream that was not delivered.
class GevStreamEventDroppedBlock : public GenTlErrorEvent {
 public:
  GevStreamEventDroppedBlock(uint32_t code, uint64_t blockId) : code(code), blockId(blockId) {}
  int32_t getType() override { return GenTlGevStreamEventDroppedBlock; }
  int32_t getCode() override { return int32_t(code); }
  GenTlText getMessage() override { return GenTlText("An image was dropped"); }

  uint32_t code;
  uint64_t blockId;
};

}  // namespace QXC
