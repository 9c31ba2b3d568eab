// GVSP datagrams as the IPv4 layer hands them to a stream receiver: packets
// with their IPv4 views, one per fragment, built from the wire bytes; and
// buffers on plain memory, with a receiver that makes them.
#pragma once

#include "kernel/packet.h"
#include "krnl0lib/camera/gevbuffer.h"
#include "krnl0lib/camera/gvspheader.h"
#include "krnl0lib/camera/gvspreceiver.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace QXC {
namespace gvsptest {

using Bytes = std::vector<uint8_t>;

inline void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v); }
inline void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v >> 32)), put32(p + 4, uint32_t(v)); }

// The UDP payload of one stream packet.
struct Gvsp {
  uint64_t block;
  uint8_t format;
  uint32_t id;
  Bytes data;
  bool extended = false;
  uint16_t status = 0;
  uint64_t zoneOffset = 0;

  Bytes bytes() const {
    const bool zone = extended && format == gvsp::kFormatMultiZonePayload;
    Bytes b(size_t(extended ? (zone ? 28 : 20) : 8), 0);
    put16(&b[0], status);
    b[4] = uint8_t((extended ? 0x80 : 0) | format);
    if (extended) {
      put64(&b[8], block);
      put32(&b[16], id);
      if (zone) {
        b[22] = uint8_t(zoneOffset >> 40), b[23] = uint8_t(zoneOffset >> 32);
        put32(&b[24], uint32_t(zoneOffset));
      }
    } else {
      put16(&b[2], uint32_t(block));
      b[5] = uint8_t(id >> 16), b[6] = uint8_t(id >> 8), b[7] = uint8_t(id);
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
};

// Owns the packets of the datagrams it makes.
class DatagramMaker {
 public:
  ~DatagramMaker() {
    for (void* m : memory_) std::free(m);
  }

  // udpPayload in one datagram: fragments of at most fragmentBytes of IP
  // payload (0: one), a first IP header of ipHeaderBytes; udpLengthDelta
  // falsifies the UDP length field.
  IpPacket* make(const Bytes& udpPayload, int32_t linkIndex = 0, uint32_t fragmentBytes = 0,
                 uint32_t ipHeaderBytes = 20, int udpLengthDelta = 0) {
    Bytes ip(8 + udpPayload.size());
    put16(&ip[0], 20202);
    put16(&ip[2], 50000);
    put16(&ip[4], uint32_t(int(ip.size()) + udpLengthDelta));
    if (!udpPayload.empty()) std::memcpy(&ip[8], udpPayload.data(), udpPayload.size());
    if (fragmentBytes == 0) fragmentBytes = uint32_t(ip.size());
    IpPacket* first = nullptr;
    IpPacket** link = &first;
    for (size_t at = 0; at < ip.size() || at == 0; at += fragmentBytes) {
      const uint32_t header = at == 0 ? ipHeaderBytes : 20;
      const uint32_t n = uint32_t(std::min<size_t>(fragmentBytes, ip.size() - at));
      Packet* p = packet();
      p->linkIndex = linkIndex;
      uint8_t* h = p->data + 14;
      std::memset(h, 0, header);
      h[0] = uint8_t(0x40 | header / 4);
      put16(h + 2, header + n);
      h[9] = 17;
      std::memcpy(h + header, &ip[at], n);
      p->length = 14 + header + n;
      auto* view = new (p->allocView(sizeof(Ipv4Packet))) Ipv4Packet(p);
      view->versionIhl = h[0];
      view->totalLength = uint16_t(header + n);
      view->protocol = 17;
      view->payloadOffset = uint16_t(14 + header);
      view->fragmentOffset = int32_t(at);
      for (int i = 0; i < 4; ++i) view->source[i] = uint8_t(sourceIpv4 >> (24 - 8 * i));
      *link = view;
      link = &view->nextView;
      if (ip.size() == 0) break;
    }
    return first;
  }
  // The sender's IPv4 address (host order) of the datagrams made next.
  uint32_t sourceIpv4 = 0;
  IpPacket* make(const Gvsp& g, int32_t linkIndex = 0, uint32_t fragmentBytes = 0) {
    return make(g.bytes(), linkIndex, fragmentBytes);
  }

 private:
  Packet* packet() {
    void* m = std::aligned_alloc(64, kPacketHeaderBytes + 9216);
    memory_.push_back(m);
    auto* p = static_cast<Packet*>(m);
    p->init(m, static_cast<uint8_t*>(m) + kPacketHeaderBytes, nullptr, 0);
    return p;
  }
  std::vector<void*> memory_;
};

// A buffer on heap memory (the mapped memory of a driver is not needed to
// reassemble).
class HeapBuffer : public GevBuffer {
 public:
  explicit HeapBuffer(int32_t bytes) : memory_(size_t(bytes), 0xEE) {
    driverAddress = applicationAddress = memory_.data();
    size = bytes;
    storedIdWords = uint32_t(bytes / 64 + 2 + 63) / 64;
    storedIds = new uint64_t[storedIdWords]();
  }
  ~HeapBuffer() override { driverAddress = nullptr; }
  const uint8_t* bytes() const { return memory_.data(); }

 private:
  Bytes memory_;
};

// The GVSP receiver with heap buffers and no socket.
class HeapReceiver : public GvspReceiver {
 public:
  using GvspReceiver::GvspReceiver;
  int32_t createBuffer(GevBufferBase** out, int32_t size, uint64_t userContext) override {
    auto* b = new HeapBuffer(size);
    b->stream = stream;
    b->userContext = userContext;
    *out = b;
    return 0;
  }
  uint32_t localIpv4() override { return 0xA9FE0001; }
  uint16_t localPort() override { return 50000; }
  int32_t sendDatagram(uint32_t, uint16_t, const void*, int32_t) override { return 0; }
  void releaseLink() override { delete this; }
};

// Image bytes of a block: a ramp that a test can check anywhere.
inline uint8_t imageByte(uint64_t block, size_t at) { return uint8_t(at * 7 + block * 13 + (at >> 8)); }

// A whole block: leader (image, Mono8), payload packets of perPacket bytes
// with ids 1.., trailer; width x height bytes.
inline std::vector<Gvsp> imageBlock(uint64_t block, uint32_t width, uint32_t height, uint32_t perPacket,
                                    bool extended = false) {
  std::vector<Gvsp> out;
  Bytes leader(36, 0);
  put16(&leader[2], gvsp::kPayloadImage);
  put32(&leader[4], 0x11223344);
  put32(&leader[8], 0x55667788);
  put32(&leader[12], 0x01080001);
  put32(&leader[16], width);
  put32(&leader[20], height);
  put32(&leader[24], 3);
  put32(&leader[28], 4);
  put16(&leader[32], 5);
  put16(&leader[34], 6);
  out.push_back({block, gvsp::kFormatLeader, 0, leader, extended});
  const size_t total = size_t(width) * height;
  uint32_t id = 1;
  for (size_t at = 0; at < total; at += perPacket, ++id) {
    Bytes d(std::min<size_t>(perPacket, total - at));
    for (size_t i = 0; i < d.size(); ++i) d[i] = imageByte(block, at + i);
    out.push_back({block, gvsp::kFormatPayload, id, d, extended});
  }
  Bytes trailer(8, 0);
  put16(&trailer[2], gvsp::kPayloadImage);
  put32(&trailer[4], height);
  out.push_back({block, gvsp::kFormatTrailer, id, trailer, extended});
  return out;
}

}  // namespace gvsptest
}  // namespace QXC
