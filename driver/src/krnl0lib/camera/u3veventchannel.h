// The event channel of a USB3 Vision camera: U3VE event commands on the
// camera's event endpoint, turned into GenCP events and handed to the
// device's event handler. The camera's events are switched on and off in
// its EIRM.
#pragma once

#include "kptr.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "krnl0lib/camera/gencp.h"
#include "krnl0lib/camera/gentl.h"
#include "krnl0lib/camera/u3vprotocol.h"

#include <cstdint>

namespace QXC {

class U3VDevice;
class U3VEventChannel;


class U3VEventLink : public GenCpLink {
 public:
  explicit U3VEventLink(U3VEventChannel* channel) : owner(channel) {}
  ~U3VEventLink() override;

  // The link only receives.
  uint8_t* requestPacket() override { return nullptr; }
  bool send(uint8_t*, uint32_t) override { return false; }
  bool receive(uint8_t** buffer, uint32_t* length) override;
  void release(uint8_t* buffer) override;
  uint32_t getMaxPacketSize() override { return transferSize; }

  // packetSize: wMaxPacketSize of the event endpoint, -1 when unknown.
  int32_t open(U3VDevice* device, int32_t packetSize);

  U3VEventChannel* owner;
  _Ptr<XhciEndPoint> endpoint;
  uint32_t transferSize = 0;
};

class U3VEventChannel : public GenCpEventChannel {
 public:
  static constexpr int32_t kPackets = 4;

  explicit U3VEventChannel(U3VDevice* device);
  ~U3VEventChannel() override;

  // Writes 1 / 0 to the camera's EI control register.
  int32_t open() override;
  int32_t close() override;
  GenCpProtocol* getProtocol() override { return &protocol; }
  GenCpLink* getLink() override { return link; }

  // Creates the device's event link and channel and opens it.
  static int32_t start(U3VDevice* device, int32_t packetSize);

  U3VDevice* device;
  U3VProtocol protocol;
  U3VEventLink* link = nullptr;  // owned
};

// One camera event as the device's event handler sees it.
class U3VDeviceEvent : public GenTlGenApiEvent {
 public:
  explicit U3VDeviceEvent(GenCpEvent* event) : event(event) {}
  int32_t getType() override { return GenTlU3VDeviceEvent; }
  // The event id as four upper-case hexadecimal digits.
  GenTlText getEventName() override { return GenTlText::format("%04X", unsigned(event->getEventId())); }
  uint64_t getEventId() override { return event->getEventId(); }
  const void* getData() override { return event->bytes(); }
  int32_t getDataSize() override { return event->size(); }

  _Ptr<GenCpEvent> event;
};

}  // namespace QXC
