// The TCP consumer of an IP layer: the view of an arriving segment, the
// connection table (by local and remote address and port) and the listen
// list, and the dispatch of segments to their connection or to the listen
// sockets of their destination.
#pragma once

#include "kernel/packet.h"
#include "kipaddress.h"
#include "klist.h"
#include "ktree.h"
#include "krnl0lib/network/ip.h"
#include "krnl0lib/sockets/ipprotocol.h"

#include <cstdint>

namespace QXC {

class TcpSocket;

constexpr uint32_t kTcpHeaderBytes = 20;
constexpr uint32_t kTcpViewBytes = 47;
constexpr int kTcpChecksumOffset = 16;

// Header flags.
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;

// The TCP view of one arriving or queued segment, in its packet's view area
// behind the IP view. Words in host order.
class alignas(8) TcpPacket {
 public:
  void* volatile queueLink = nullptr;  // the segment queue's spare node
  IpPacket* ip = nullptr;
  uint16_t destinationPort = 0;
  uint16_t sourcePort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint32_t offsetFlagsWindow = 5u << 28;
  uint32_t checksumUrgent = 0;
  int32_t optionsLength = 0;

  uint32_t headerLength() const { return (offsetFlagsWindow >> 28) * 4; }
  uint8_t flags() const { return uint8_t(offsetFlagsWindow >> 16); }
  uint16_t window() const { return uint16_t(offsetFlagsWindow); }
  uint8_t* header() const { return ip->payload(); }
  uint8_t* options() const { return header() + kTcpHeaderBytes; }
  uint8_t* data() const { return header() + headerLength(); }
  int32_t dataLength() const { return ip->getPayloadLength() - int32_t(headerLength()); }

  // A view in packet's view area (aligned for the queue's word); null with
  // "Packet allocator full" when the area has no room.
  static TcpPacket* allocIn(IpPacket* ip);
};
static_assert(sizeof(TcpPacket) <= kTcpViewBytes);

struct TcpConnectionKey {
  IpAddress localAddress;
  int32_t localPort;
  IpAddress remoteAddress;
  int32_t remotePort;
  bool lessThan(const TcpConnectionKey& other) const;
};

class Tcp : public ProtocolConsumer {
 public:
  Tcp() = default;
  ~Tcp() override;

  int addConsumer(NetConsumer* consumer) override;
  void removeConsumer(NetConsumer* consumer) override;
  void dispatch(IpPacket* view) override;

  // Enters socket under its four addresses and ports; false when the key is
  // another's.
  bool addConnection(TcpSocket* socket);
  // Removes socket's entry (only when it is socket's).
  void removeConnection(TcpSocket* socket);

  static int _create(Ip* ip, SharedNetConsumer** out);

  int32_t protocolNumber = kProtocolTcp;
  _Map<TcpConnectionKey, TcpSocket*> connectionTable;
  _List<TcpSocket*> listenList;
  int32_t listenCount = 0;
  TaskMutex tableMutex;
  // Segments that no connection and no listen socket took.
  volatile uint32_t unmatched = 0;

 private:
  static TcpConnectionKey _keyOf(TcpSocket* socket);
};

// Sequence-number order modulo 2^32.
inline bool _seqBefore(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool _seqAtOrBefore(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

}  // namespace QXC
