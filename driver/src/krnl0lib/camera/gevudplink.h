// The UDP links of an opened GigE Vision camera: the control link, which
// takes only the camera's answers, and the event link, which answers the
// port the camera's events come from. Each owns one UDP socket on the
// adapter's IPv4 interface and two packet buffers.
#pragma once

#include "klockfree.h"
#include "krnl0lib/camera/gencp.h"
#include "krnl0lib/sockets/udpsocket.h"

#include <cstdint>

namespace QXC {

struct GevAdapter;

class GevUdpLink : public GenCpLink {
 public:
  static constexpr uint32_t kPacketBytes = 548;

  explicit GevUdpLink(const SocketAddress& camera) : camera(camera) {}
  ~GevUdpLink() override;

  // A UDP socket with a dynamic port on the adapter's IPv4 address.
  int32_t create(const GevAdapter& adapter);

  uint8_t* requestPacket() override;
  bool send(uint8_t* buffer, uint32_t length) override;
  bool receive(uint8_t** buffer, uint32_t* length) override;
  void release(uint8_t* buffer) override { freePackets.push(buffer); }
  uint32_t getMaxPacketSize() override { return kPacketBytes; }

  UdpSocket* udpSocket() { return static_cast<UdpSocket*>(socket.get()); }

  _NetRef socket;
  SocketAddress camera;
  _LockFreeQueue<uint8_t*> freePackets;
  uint8_t packets[2][kPacketBytes] = {};
  void* owner = nullptr;

 protected:
  // Whether a datagram from from belongs to this link.
  virtual bool _accept(const SocketAddress& from);

 private:
  void _signal() { receiveSignal(); }
};

class GevControlLink : public GevUdpLink {
 public:
  using GevUdpLink::GevUdpLink;
};

class GevEventLink : public GevUdpLink {
 public:
  using GevUdpLink::GevUdpLink;

 protected:
  // Any port of the camera's address; acknowledges go back to it.
  bool _accept(const SocketAddress& from) override;
};

}  // namespace QXC
