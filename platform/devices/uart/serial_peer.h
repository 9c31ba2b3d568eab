// The far end of a serial line: a device at a fixed rate and format (a PLC,
// a light controller) that sends bytes at line speed, one frame after the
// other on the machine clock, records every frame it receives with its
// parity and framing judgement, and drives its DTR and RTS outputs and a
// break. In nine-bit mode (parity 's' or 'm' set per character) bit 8 of a
// value is sent as the parity bit, and a received value carries the parity
// bit it arrived with in bit 8.
#pragma once

#include "devices/uart/serial_line.h"
#include "machine/clock.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace uart {

class SerialPeer : public SerialEndpoint {
 public:
  struct Format {
    uint32_t baud = 115200;
    char parity = 'n';  // 'n', 'o', 'e', 'm', 's'
    uint8_t dataBits = 8;
    uint8_t stopBits = 1;
    bool nineBit = false;  // bit 8 of a value is the parity bit
  };
  struct Received {
    uint16_t value;  // with the parity bit in bit 8 in nine-bit mode
    bool parityError;
    bool framingError;
    bool breakCondition;
  };

  SerialPeer(machine::Clock& clock, Format format);
  ~SerialPeer() override;
  SerialPeer(const SerialPeer&) = delete;
  SerialPeer& operator=(const SerialPeer&) = delete;

  void connect(SerialEndpoint* uart);
  void setFormat(Format format);
  // Queues values; they leave back to back at line speed.
  void send(const std::vector<uint16_t>& values);
  void send(const uint8_t* bytes, size_t count);
  void sendBreak();
  void setControlLines(uint8_t lines);
  // Transmission of what was queued has ended.
  bool idle();

  std::vector<Received> received();
  size_t receivedCount();
  uint8_t farControlLines();

  // SerialEndpoint.
  void receiveFrame(const SerialFrame& frame) override;
  void controlLines(uint8_t lines) override;

 private:
  uint64_t frameTimeLocked() const;
  void startNextLocked();
  void onSent(SerialFrame frame);

  machine::Clock& clock_;
  std::mutex lock_;
  Format format_;
  SerialEndpoint* uart_ = nullptr;
  std::deque<uint16_t> queue_;
  bool sending_ = false;
  machine::Clock::TimerId timer_ = 0;
  std::vector<Received> received_;
  uint8_t farLines_ = 0;
};

}  // namespace uart
