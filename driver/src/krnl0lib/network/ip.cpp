// The IP base: protocol dispatch and the Internet checksum.
#include "krnl0lib/network/ip.h"

#include "kernel/packet.h"

#include <bit>
#include <cstring>

namespace QXC {

uint32_t _internetSum(const uint8_t* data, size_t length, uint32_t sum) {
  static_assert(std::endian::native == std::endian::little);
  // Eight bytes a step in the machine's byte order: the ones' complement sum
  // of byte-swapped words is the byte-swapped sum (RFC 1071), so the folded
  // sum is swapped back once. It is zero only when every word is, as the
  // word-by-word sum would be, so both fold to the same checksum.
  uint64_t wide = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    wide += (w & 0xFFFFFFFFu) + (w >> 32);
  }
  for (; i + 2 <= length; i += 2) wide += uint32_t(data[i] | data[i + 1] << 8);
  while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
  sum += uint32_t((wide >> 8 | wide << 8) & 0xFFFF);
  if (i < length) sum += uint32_t(data[i] << 8);
  return sum;
}

uint16_t _internetChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

uint32_t _chainPayloadSum(IpPacket* chain, uint32_t sum) {
  // Fragments other than the last carry multiples of 8 bytes, so only the
  // end of the chain can be odd; the carry keeps the sum right regardless.
  bool odd = false;
  uint8_t pending = 0;
  for (IpPacket* v = chain; v != nullptr; v = v->nextView) {
    const uint8_t* p = v->payload();
    size_t n = size_t(v->getPayloadLength());
    size_t i = 0;
    if (odd && n > 0) {
      sum += uint32_t(pending << 8 | p[0]);
      i = 1;
      odd = false;
    }
    sum = _internetSum(p + i, (n - i) & ~size_t(1), sum);
    if ((n - i) & 1) {
      pending = p[n - 1];
      odd = true;
    }
  }
  if (odd) sum += uint32_t(pending << 8);
  return sum;
}

Ip::Ip(uint16_t etherType)
    : EtherTypeConsumer(etherType),
      rawShareMaster(NetShareMaster::create()),
      udpShareMaster(NetShareMaster::create()),
      tcpShareMaster(NetShareMaster::create()) {}

Ip::~Ip() {
  tcpShareMaster->release();
  udpShareMaster->release();
  rawShareMaster->release();
}

void Ip::dispatchProtocol(IpPacket* view) {
  NetShareMaster* share = nullptr;
  if (view->getProtocol() == kProtocolTcp) share = tcpShareMaster;
  if (view->getProtocol() == kProtocolUdp) share = udpShareMaster;
  if (share != nullptr) {
    if (auto* c = static_cast<ProtocolConsumer*>(share->child())) c->dispatch(view);
  }
  if (auto* raw = static_cast<ProtocolConsumer*>(rawShareMaster->child())) raw->dispatch(view);
}

}  // namespace QXC
