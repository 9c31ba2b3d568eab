// A pluggable SFP module as its two-wire bus sees it: an SFF-8472 EEPROM at
// address 0xA0, read with the random-read sequence (start, 0xA0, offset,
// repeated start, 0xA1, bytes until the host's not-acknowledge, stop). The
// bus lines are open drain: a line is low when either side pulls it.
#pragma once

#include <array>
#include <cstdint>

namespace devices::ixgbe {

using SfpImage = std::array<uint8_t, 256>;

// Module images by kind; the bytes that identify a module are 0
// (identifier), 3 (10G compliance), 6 (1G compliance), 8 (cable technology),
// 37 to 39 (vendor OUI) and 60 (active-cable compliance).
enum class SfpKind { kPassiveDac, kSr10g, kMultiSpeedSr, k1000BaseT, k1000BaseSx, kActiveCable, kNotSfp };
SfpImage sfpImage(SfpKind kind);

class SfpModule {
 public:
  SfpModule() = default;
  explicit SfpModule(const SfpImage& image) : image_(image), present_(true) {}

  // The module's answer to the host's lines: whether it pulls data low.
  // clock and data are the host's outputs after a write.
  void drive(bool clock, bool data);
  bool pullsDataLow() const { return pullData_ || stuckData_; }
  // A module whose data line is stuck low (a hung device).
  void holdDataLow(bool stuck) { stuckData_ = stuck; }
  bool present() const { return present_; }
  const SfpImage& image() const { return image_; }
  int bytesRead() const { return bytesRead_; }

 private:
  enum class State { kIdle, kAddress, kAckAddress, kOffset, kAckOffset, kSend, kHostAck };
  void onRise(bool data);
  void onFall();

  SfpImage image_{};
  bool present_ = false;
  bool stuckData_ = false;
  bool clock_ = true, data_ = true;
  bool pullData_ = false;
  State state_ = State::kIdle;
  int bit_ = 0;
  uint8_t shift_ = 0;
  bool reading_ = false;
  bool hostAcked_ = false;
  uint8_t pointer_ = 0;
  int bytesRead_ = 0;
};

}  // namespace devices::ixgbe
