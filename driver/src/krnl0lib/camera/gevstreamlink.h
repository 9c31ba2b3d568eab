// The GVSP stream socket: a UDP socket whose datagram hook is the GVSP
// receiver, so that stream packets go straight from the network stack's
// receive path into the buffers.
#pragma once

#include "krnl0lib/camera/gevadapter.h"
#include "krnl0lib/camera/gvspreceiver.h"
#include "krnl0lib/sockets/udpsocket.h"

namespace QXC {

class GevStreamLink : public UdpSocket, public GvspReceiver {
 public:
  GevStreamLink(const GevAdapter& adapter, const SocketConfig& config, GevStream* stream);
  ~GevStreamLink() override;

  // The UDP socket, then the buffer pool for the adapter's links.
  int create() override;
  void onDatagram(IpPacket* datagram) override { GvspReceiver::onDatagram(datagram); }
  uint32_t localIpv4() override { return hostOrderOf(config._getLocalAddress()); }
  uint16_t localPort() override { return uint16_t(port); }
  int32_t sendDatagram(uint32_t ipv4, uint16_t toPort, const void* data, int32_t length) override;
  void releaseLink() override { releaseRef(); }

  GevAdapter adapter;
};

}  // namespace QXC
