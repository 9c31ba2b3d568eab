// The interval timer and speaker port: reload values by access mode, the
// speaker gate, and the write log in order.
#include "machine/clock.h"
#include "machine/pit_speaker.h"
#include "machine/port_io.h"

#include <gtest/gtest.h>

#include <vector>

namespace machine {
namespace {

struct PortByte {
  uint16_t port;
  uint8_t value;
};

TEST(PitSpeaker, ReloadValueFollowsTheAccessModeOfTheControlWord) {
  struct Case {
    const char* name;
    std::vector<PortByte> writes;
    int channel;
    uint16_t reload;
    uint8_t control;
  };
  const Case cases[] = {
      {"low then high", {{0x43, 0xB6}, {0x42, 0x97}, {0x42, 0x0A}}, 2, 0x0A97, 0xB6},
      {"low only", {{0x43, 0x96}, {0x42, 0x55}}, 2, 0x0055, 0x96},
      {"high only", {{0x43, 0xA6}, {0x42, 0x12}}, 2, 0x1200, 0xA6},
      {"channel 0", {{0x43, 0x34}, {0x40, 0x9C}, {0x40, 0x2E}}, 0, 0x2E9C, 0x34},
      // A new control word restarts the low/high sequence.
      {"restart", {{0x43, 0xB6}, {0x42, 0x11}, {0x43, 0xB6}, {0x42, 0x22}, {0x42, 0x33}}, 2, 0x3322, 0xB6},
      // A latch command keeps the mode.
      {"latch", {{0x43, 0xB6}, {0x43, 0x80}, {0x42, 0x01}, {0x42, 0x02}}, 2, 0x0201, 0xB6},
  };
  for (const Case& c : cases) {
    Clock clock(ClockMode::Virtual, 1'000'000'000);
    PortBus ports;
    PitSpeakerModel pit(clock, ports);
    for (const PortByte& w : c.writes) ports.write(w.port, 1, w.value);
    EXPECT_EQ(pit.reload(c.channel), c.reload) << c.name;
    EXPECT_EQ(pit.controlWord(c.channel), c.control) << c.name;
    EXPECT_EQ(pit.writes().size(), c.writes.size()) << c.name;
  }
}

TEST(PitSpeaker, SoundsOnlyWithGateAndDataAndKeepsTheWriteTimes) {
  Clock clock(ClockMode::Virtual, 1'000'000'000);
  PortBus ports;
  PitSpeakerModel pit(clock, ports);
  ports.write(0x43, 1, 0xB6);
  ports.write(0x42, 1, 0x97);
  ports.write(0x42, 1, 0x0A);
  ports.write(0x61, 1, 0x01);
  EXPECT_FALSE(pit.sounding());
  EXPECT_EQ(pit.toneHz(), 0u);
  ports.write(0x61, 1, 0x03);
  EXPECT_TRUE(pit.sounding());
  EXPECT_EQ(pit.toneHz(), 1193182u / 0x0A97);
  EXPECT_EQ(ports.read(0x61, 1) & 0x03, 0x03u);
  clock.advance(500);
  ports.write(0x61, 1, 0x00);
  EXPECT_FALSE(pit.sounding());
  std::vector<PitSpeakerModel::PortWrite> expected = {
      {0x43, 0xB6, 0}, {0x42, 0x97, 0}, {0x42, 0x0A, 0}, {0x61, 0x01, 0}, {0x61, 0x03, 0}, {0x61, 0x00, 500}};
  EXPECT_EQ(pit.writes(), expected);
  // Reads give the reload value back, low byte first.
  EXPECT_EQ(ports.read(0x42, 1), 0x97u);
  EXPECT_EQ(ports.read(0x42, 1), 0x0Au);
}

}  // namespace
}  // namespace machine
