// The 8254 interval timer (ports 0x40-0x43) and the speaker control port
// 0x61. Only what the driver touches is modelled: the control word, the
// reload value of each channel written low byte then high byte, channel 2's
// gate and the speaker enable. Every write is kept in order with the clock
// time at which it came, so a test can compare the exact port sequence.
#pragma once

#include "machine/clock.h"
#include "machine/port_io.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace machine {

class PitSpeakerModel {
 public:
  static constexpr uint16_t kChannel0 = 0x40;
  static constexpr uint16_t kControl = 0x43;
  static constexpr uint16_t kSpeaker = 0x61;
  static constexpr uint32_t kInputHz = 1193182;

  struct PortWrite {
    uint16_t port;
    uint8_t value;
    uint64_t time;  // clock time of the write, 100 ns units
    bool operator==(const PortWrite& other) const = default;
  };

  PitSpeakerModel(Clock& clock, PortBus& ports);
  ~PitSpeakerModel();
  PitSpeakerModel(const PitSpeakerModel&) = delete;
  PitSpeakerModel& operator=(const PitSpeakerModel&) = delete;

  std::vector<PortWrite> writes() const;
  void clearWrites();

  // The reload value of channel (0..2) as written; 0 stands for 65536.
  uint16_t reload(int channel) const;
  // The last control word that selected channel.
  uint8_t controlWord(int channel) const;
  // Gate of channel 2 and speaker data both on.
  bool sounding() const;
  // The tone while sounding: the input clock over the reload value, else 0.
  uint32_t toneHz() const;

 private:
  struct Channel {
    uint8_t control = 0;
    uint16_t reload = 0;
    uint16_t latch = 0;
    bool highNext = false;  // low/high access: the next byte is the high one
  };
  uint32_t read(uint16_t port);
  void write(uint16_t port, uint8_t value);

  Clock& clock_;
  PortBus& ports_;
  mutable std::mutex lock_;
  Channel channels_[3];
  uint8_t speaker_ = 0;
  std::vector<PortWrite> writes_;
  PortBus::Token timerToken_;
  PortBus::Token speakerToken_;
};

}  // namespace machine
