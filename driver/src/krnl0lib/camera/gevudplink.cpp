/*
 * Exchanges packets with one camera over a UDP socket, using two fixed buffers that circulate
 * through freePackets. A sender takes one with requestPacket and send gives it back, whatever the
 * result; receive keeps one until release returns it. Both use the socket unchecked, so create
 * must have succeeded first.
 */
#include "krnl0lib/camera/gevudplink.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/gevadapter.h"
#include "krnl0lib/sockets/ipprotocol.h"

#include <new>

namespace QXC {
namespace {
constexpr const char* kSource = "src/krnl0lib/camera/gevudplink";
constexpr int32_t kLinkPackets = 256;
}  // namespace

GevUdpLink::~GevUdpLink() {
  // The handler points into this object, so it is removed before the reference to the socket is
  // dropped.
  if (socket) udpSocket()->setRecvHandler(_Delegate<void()>());
  socket.reset();
  while (freePackets.pop(nullptr)) {
  }
}

int32_t GevUdpLink::create(const GevAdapter& adapter) {
  SocketConfig c{};
  c.broadcast = 0;
  c.sendChecksum = 0;
  c.checkReceived = 0;
  c.recvPacketCount = kLinkPackets;
  c.sendPacketCount = kLinkPackets;
  c.mtu = 0;
  c._setLocalAddress(ipv4Address(adapter.ipv4()));
  c.protocol = kProtocolUdp;
  c.port = 0;
  auto* s = new (std::nothrow) UdpSocket(adapter.ip, c);
  if (s == nullptr) return _reportError(QXERROR_NO_MEMORY, "Cannot create camera link, no socket available.", kSource, __LINE__);
  // The local reference holds the socket during create; the member is set only on success, so a
  // failed link keeps no socket.
  _NetRef hold(s);
  const int r = s->create();
  if (r != 0) return _reportError(r, "Cannot create camera link, no socket available.", kSource, __LINE__);
  socket = hold;
  s->linkIndex = 0;
  s->setRecvHandler(_Delegate<void()>(this, &GevUdpLink::_signal));
  freePackets.push(packets[0]);
  freePackets.push(packets[1]);
  return 0;
}

uint8_t* GevUdpLink::requestPacket() {
  uint8_t* p = nullptr;
  return freePackets.pop(&p) ? p : nullptr;
}

// A zero length sends nothing, returns the buffer and counts as success.
bool GevUdpLink::send(uint8_t* buffer, uint32_t length) {
  bool sent = true;
  if (length != 0) {
    int n = 0;
    sent = udpSocket()->sendTo(camera, buffer, int(length), &n) == 0;
  }
  freePackets.push(buffer);
  return sent;
}

bool GevUdpLink::_accept(const SocketAddress& from) {
  return from.port == camera.port && _ipAddressEqual(from.address, camera.address);
}

bool GevEventLink::_accept(const SocketAddress& from) {
  if (!_ipAddressEqual(from.address, camera.address)) return false;
  // Remembering the sender's port makes the next send go back to it.
  camera.port = from.port;
  return true;
}

bool GevUdpLink::receive(uint8_t** buffer, uint32_t* length) {
  uint8_t* p = nullptr;
  if (!freePackets.pop(&p)) return false;
  // Datagrams of strangers are read and dropped until one of the camera's
  // comes or none is left.
  for (;;) {
    SocketAddress from{};
    int n = 0;
    const int r = udpSocket()->recvFrom(&from, p, int(kPacketBytes), &n);
    if (r == QXERROR_NO_MEMORY) {
      // Longer than any answer: taken out of the queue and dropped, so that
      // it does not stand in front of the camera's answers for ever.
      int size = 0;
      // The null read only asks for the size. A 600-byte datagram does not fit the 548-byte
      // packet, so it is read into scratch and the loop goes on.
      if (udpSocket()->recvFrom(nullptr, nullptr, 0, &size) != 0 || size <= 0) break;
      auto* scratch = new (std::nothrow) uint8_t[size_t(size)];
      if (scratch == nullptr) break;
      udpSocket()->recvFrom(nullptr, scratch, size, &n);
      delete[] scratch;
      continue;
    }
    if (r != 0) break;
    if (_accept(from)) {
      *buffer = p;
      *length = uint32_t(n);
      return true;
    }
  }
  // Without this, two calls that find nothing would use up both buffers.
  freePackets.push(p);
  return false;
}

}  // namespace QXC
