// The switch learns where a source address lives, floods what it does not
// know, drops frames of impossible length, stops calling detached ports,
// loses and reorders unicast frames when asked, and writes what it forwards
// as pcap records.
#include "net/pcap_writer.h"
#include "net/switch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace net {
namespace {

// Keeps a copy of each frame, since the sender's buffer may be gone after the call. It needs no
// lock: these tests transmit from one thread, and deliver runs on that thread.
class Station : public SwitchPort {
 public:
  void deliver(const uint8_t* frame, uint32_t length) override { frames.emplace_back(frame, frame + length); }
  std::vector<std::vector<uint8_t>> frames;
};

// Both addresses start with 0x02 by default, which makes them unicast; a destinationFirst of 0xFF
// sets the group bit. The length must be at least 12, because f[11] is written.
std::vector<uint8_t> frame(uint8_t destinationLast, uint8_t sourceLast, uint32_t length = 60,
                           uint8_t destinationFirst = 0x02) {
  std::vector<uint8_t> f(length, 0);
  f[0] = destinationFirst;
  f[5] = destinationLast;
  f[6] = 0x02;
  f[11] = sourceLast;
  return f;
}

// The percentages are only 0 or 100 and a draw lies between 0 and 99, so the outcome does not
// depend on the seed.
TEST(Switch, ImpairmentLosesAndReordersUnicastFramesOnly) {
  struct Case {
    const char* what;
    int loss, reorder;
    std::vector<uint8_t> tags;  // what station 1 holds after frames tagged 1 to 4
  };
  const Case cases[] = {
      {"a clean link", 0, 0, {1, 2, 3, 4}},
      {"every frame lost", 100, 0, {}},
      {"every other frame held behind the next", 0, 100, {2, 1, 4, 3}},
  };
  for (const Case& c : cases) {
    // A new switch for each case starts with zero counters, no learned addresses and no held
    // frame.
    Switch sw;
    Station s[2];
    const int a = sw.attach(&s[0]), b = sw.attach(&s[1]);
    // Both addresses learned first, so that frames are unicast to one port.
    sw.transmit(b, frame(1, 2).data(), 60);
    sw.transmit(a, frame(2, 1).data(), 60);
    // The second learning frame was already unicast to station 1, so it is cleared before the
    // tagged frames are counted.
    s[1].frames.clear();
    sw.setImpairment(c.loss, c.reorder, 7);
    for (uint8_t tag = 1; tag <= 4; ++tag) {
      std::vector<uint8_t> f = frame(2, 1);
      // Byte 20 lies behind the 14-byte Ethernet header, so the tag does not affect forwarding.
      f[20] = tag;
      sw.transmit(a, f.data(), uint32_t(f.size()));
    }
    std::vector<uint8_t> tags;
    for (const auto& f : s[1].frames) tags.push_back(f[20]);
    EXPECT_EQ(tags, c.tags) << c.what;
    EXPECT_EQ(sw.dropped(), c.loss == 100 ? 4 : 0) << c.what;
    // Broadcasts pass whatever the impairment.
    const size_t before = s[1].frames.size();
    // Four tagged frames make two swapped pairs, so no frame is still held here and the count
    // grows by exactly one.
    sw.transmit(a, frame(0xFF, 1, 60, 0xFF).data(), 60);
    EXPECT_EQ(s[1].frames.size(), before + 1) << c.what;
  }
}

// The cases share one switch and run in order, so the counts add up and later rows rely on
// addresses learned in earlier ones.
TEST(Switch, LearnsFloodsAndDrops) {
  Switch sw;
  Station s[3];
  int port[3];
  for (int i = 0; i < 3; ++i) port[i] = sw.attach(&s[i]);
  struct Case {
    const char* what;
    int from;
    std::vector<uint8_t> f;
    std::vector<size_t> counts;  // frames at stations 0, 1, 2 afterwards
  };
  // Address 1 is learned at port 0 by the first row and address 3 at port 2 by the second, which
  // is why the third reaches station 2 alone. The two frames of bad length leave the counts at 2,
  // 1, 3.
  const Case cases[] = {
      {"unknown destination floods", 0, frame(2, 1), {0, 1, 1}},
      {"reply to a learned address goes to its port only", 2, frame(1, 3), {1, 1, 1}},
      {"now both are known", 0, frame(3, 1), {1, 1, 2}},
      {"group addresses always flood", 1, frame(0xFF, 2, 60, 0xFF), {2, 1, 3}},
      {"shorter than a header", 0, frame(3, 1, 13), {2, 1, 3}},
      {"longer than the largest frame", 0, frame(3, 1, Switch::kMaxFrame + 1), {2, 1, 3}},
      {"a frame to its own port is not sent back", 2, frame(3, 3), {2, 1, 3}},
  };
  for (const Case& c : cases) {
    sw.transmit(port[c.from], c.f.data(), uint32_t(c.f.size()));
    EXPECT_EQ((std::vector<size_t>{s[0].frames.size(), s[1].frames.size(), s[2].frames.size()}), c.counts) << c.what;
  }
  // Address 3 was learned at this port. Once it is forgotten, the next frame to it floods, and
  // station 1 is the only other port left, going from 1 frame to 2.
  sw.detach(port[2]);
  sw.transmit(port[0], frame(3, 1).data(), 60);
  EXPECT_EQ(s[2].frames.size(), 3u) << "a detached port is not called";
  EXPECT_EQ(s[1].frames.size(), 2u) << "its learned address is forgotten: the frame floods";
}

TEST(PcapWriter, WritesTheGlobalHeaderAndOneRecordPerFrame) {
  const std::string path = "/tmp/orvane_pcap_test_" + std::to_string(getpid()) + ".pcap";
  {
    PcapWriter w(path);
    ASSERT_TRUE(w.isOpen());
    auto f = frame(1, 2, 64);
    // This time splits into 3 seconds and 7 microseconds, so the two record fields cannot be
    // mistaken for each other.
    w.write(f.data(), 64, 3'000'007);
  }
  FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  uint8_t bytes[24 + 16 + 64];
  ASSERT_EQ(std::fread(bytes, 1, sizeof bytes, in), sizeof bytes);
  std::fclose(in);
  std::remove(path.c_str());
  // The writer dumps its structures in the host's byte order, so these expected bytes are those of
  // a little-endian host.
  const uint8_t header[24] = {0xD4, 0xC3, 0xB2, 0xA1,  // magic (microseconds)
                              2, 0, 4, 0,              // version 2.4
                              0, 0, 0, 0, 0, 0, 0, 0,  // zone, accuracy
                              0xFF, 0xFF, 0, 0,        // snap length 65535
                              1, 0, 0, 0};             // Ethernet
  EXPECT_EQ(std::memcmp(bytes, header, 24), 0);
  const uint8_t record[16] = {3, 0, 0, 0,    // seconds
                              7, 0, 0, 0,    // microseconds
                              64, 0, 0, 0,   // captured
                              64, 0, 0, 0};  // on the wire
  EXPECT_EQ(std::memcmp(bytes + 24, record, 16), 0);
}

}  // namespace
}  // namespace net
