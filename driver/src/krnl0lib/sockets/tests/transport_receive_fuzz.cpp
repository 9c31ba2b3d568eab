// libFuzzer entry: one received IPv4 payload through the TCP and UDP receive
// parsers: the TCP consumer's header and data-offset checks, the segment
// view, the option reader, and the UDP consumer's port lookup. The first
// input byte picks the protocol; the rest is the transport header and data,
// placed at the end of a frame buffer of exactly that size so that a read
// past the segment is reported.
#include "krnl0lib/sockets/ipprotocol.h"
#include "krnl0lib/sockets/tcpprotocol.h"
#include "krnl0lib/sockets/tcpsocket.h"
#include "krnl0lib/sockets/udpsocket.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using namespace QXC;

namespace {

constexpr size_t kLinkAndIp = 14 + 20;

// Gives the fuzzer the option reader of the segment task.
struct OptionReader : TcpSocket {
  static void read(TcpPacket* segment, int* mss, int* shift) { _readOptions(segment, mss, shift); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > 0xFFFF - 20) return 0;
  const bool tcp = (data[0] & 1) != 0;
  const size_t length = size - 1;
  std::vector<uint8_t> frame(kLinkAndIp + length);
  std::memcpy(frame.data() + kLinkAndIp, data + 1, length);
  alignas(16) uint8_t header[kPacketHeaderBytes];
  auto* packet = reinterpret_cast<Packet*>(header);
  packet->init(header, frame.data(), nullptr, 0);
  packet->refCount = 1;
  void* area = packet->allocView(sizeof(Ipv4Packet));
  if (area == nullptr) abort();
  auto* view = new (area) Ipv4Packet(packet);
  view->protocol = tcp ? kProtocolTcp : kProtocolUdp;
  view->totalLength = uint16_t(20 + length);
  view->payloadOffset = uint16_t(kLinkAndIp);
  const uint8_t source[4] = {169, 254, 1, 2}, destination[4] = {169, 254, 1, 1};
  std::memcpy(view->source, source, 4);
  std::memcpy(view->destination, destination, 4);
  if (tcp) {
    Tcp consumer;
    consumer.dispatch(view);
    // What the segment task reads of a segment the consumer let through.
    if (length >= kTcpHeaderBytes) {
      const uint32_t offset = uint32_t(frame[kLinkAndIp + 12] >> 4) * 4;
      if (offset >= kTcpHeaderBytes && offset <= length) {
        TcpPacket* segment = TcpPacket::allocIn(view);
        if (segment != nullptr) {
          segment->offsetFlagsWindow = uint32_t(frame[kLinkAndIp + 12]) << 24;
          segment->optionsLength = int32_t(offset - kTcpHeaderBytes);
          int mss = 0, shift = 0;
          OptionReader::read(segment, &mss, &shift);
          if (mss < 0 || mss > 0xFFFF || shift < -1 || shift > 0xFF) abort();
          if (segment->dataLength() < 0 || uint32_t(segment->dataLength()) > length) abort();
        }
      }
    }
  } else {
    Udp consumer;
    // As creation on an IPv4 layer of 169.254/16 sets it.
    const uint8_t broadcast[4] = {169, 254, 255, 255};
    consumer.broadcastAddress = IpAddress::fromV4(broadcast);
    consumer.dispatch(view);
  }
  return 0;
}
