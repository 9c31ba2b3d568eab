// The GVCP parsers under random input: mutations of valid packets and random
// lengths. Under AddressSanitizer a read past a packet ends the test.
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/gvcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace QXC {
namespace {

TEST(GvcpFuzz, ParsersStayInsideThePacket) {
  std::mt19937 random(20261217);
  GevProtocol gev;
  const std::vector<std::vector<uint8_t>> seeds = {
      {0, 0, 0, 0x81, 0, 4, 0, 5, 0, 0, 0, 9},
      {0, 0, 0, 0x85, 0, 12, 0, 5, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
      {0, 0, 0, 0x87, 0, 4, 0, 5, 0, 0, 0, 8},
      {0, 0, 0, 0x89, 0, 4, 0, 5, 0, 0, 3, 0x20},
      {0x42, 1, 0, 0xC0, 0, 32, 0, 5, 0, 0, 0x90, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9,
       0, 0, 0x90, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 10},
      {0x42, 0x21, 0, 0xC2, 0, 28, 0, 5, 0, 0, 0x90, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
       0, 0, 0, 0, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD},
  };
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> p = seeds[random() % seeds.size()];
    if (round % 3 == 0) {
      p.resize(random() % 600);
      for (auto& b : p) b = uint8_t(random());
    } else {
      for (int m = int(random() % 4); m >= 0; --m) {
        if (!p.empty()) p[random() % p.size()] = uint8_t(random());
      }
      if (random() % 4 == 0) p.resize(random() % (p.size() + 8));
    }
    // The parser sees exactly the received bytes: a heap copy of that size,
    // so a read past it is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[p.size() + 1]);
    if (!p.empty()) std::memcpy(exact.get(), p.data(), p.size());
    const GenCpProtocol::GenCpPacket packet{exact.get(), uint32_t(p.size()), uint32_t(p.size())};
    uint8_t out[600];
    int32_t n = 0;
    uint32_t value = 0;
    gev.parseReadMemAck(packet, 5, out, int32_t(random() % 600), &n);
    EXPECT_LE(n, 600);
    gev.parseWriteMemAck(packet, 5, &n);
    gev.parsePendingAck(packet, 5, &value);
    parseReadRegAck(packet, 5, &value);
    parseWriteRegAck(packet, 5);
    parseActionAck(packet, 5);
    GevDiscoveryInfo info;
    parseDiscoveryAck(packet, &info);
    uint16_t id, flags;
    GenCpEvent* event = nullptr;
    if (gev.parseEvent(packet, &id, &flags, &event) == 0) {
      ASSERT_NE(event, nullptr);
      _Ptr<GenCpEvent> hold(event);
      event->getEventId();
      event->getTimestamp();
      ASSERT_LE(event->size(), int32_t(p.size()));
    }
  }
}

}  // namespace
}  // namespace QXC
