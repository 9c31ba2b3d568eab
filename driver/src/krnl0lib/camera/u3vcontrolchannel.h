// The control channel of a USB3 Vision camera: GenCP over its two control
// bulk endpoints, with U3VC packets.
#pragma once

#include "kptr.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "krnl0lib/camera/gencp.h"
#include "krnl0lib/camera/u3vprotocol.h"

#include <cstdint>

namespace QXC {

class U3VDevice;
class U3VControlChannel;


class U3VControlLink : public GenCpLink {
 public:
  static constexpr uint32_t kMaxTransfer = 1024;
  static constexpr int32_t kPackets = 4;

  explicit U3VControlLink(U3VControlChannel* channel) : owner(channel) {}
  ~U3VControlLink() override;

  uint8_t* requestPacket() override;
  bool send(uint8_t* buffer, uint32_t length) override;
  bool receive(uint8_t** buffer, uint32_t* length) override;
  void release(uint8_t* buffer) override;
  uint32_t getMaxPacketSize() override { return kMaxTransfer; }

  // Creates the IN and OUT endpoints and installs the receive handler.
  int32_t open(U3VDevice* device, uint8_t inAddress, uint8_t outAddress);

  // Packets sent whose transmit completion the OUT endpoint has not taken.
  int32_t _packetsOnTheirWay() const;

  U3VControlChannel* owner;
  _Ptr<XhciEndPoint> in;
  _Ptr<XhciEndPoint> out;
  uint32_t maxTransfer = kMaxTransfer;
  int32_t sent = 0;
};

class U3VControlChannel : public GenCpControlChannel {
 public:
  static constexpr int32_t kDefaultCommandTimeout = 3'000'000, kDefaultRetries = 2;

  explicit U3VControlChannel(U3VDevice* device);
  ~U3VControlChannel() override;

  int32_t open() override;
  int32_t getMaxReadLength() override;
  int32_t getMaxWriteLength() override;
  GenCpProtocol* getProtocol() override { return &protocol; }
  GenCpLink* getLink() override { return link; }

  U3VDevice* device;
  U3VProtocol protocol;
  U3VControlLink* link = nullptr;  // owned
};

}  // namespace QXC
