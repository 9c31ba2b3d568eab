// The virtual wire: a learning Ethernet switch joining the simulated PC's NIC
// models, camera models and bridges to Linux interfaces, with an optional
// capture of every frame it forwards.
#pragma once

#include "net/pcap_writer.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace net {

// One station on the switch.
class SwitchPort {
 public:
  virtual ~SwitchPort() = default;
  // A frame for this station (called on the sender's thread; must not
  // transmit on the same switch from inside).
  virtual void deliver(const uint8_t* frame, uint32_t length) = 0;
};

class Switch {
 public:
  static constexpr uint32_t kMinFrame = 14;
  static constexpr uint32_t kMaxFrame = 16384;

  // The port's number.
  int attach(SwitchPort* port);
  void detach(int port);
  // Forwards a frame from port: to the learned port of its destination, else
  // to every other port. Frames shorter than a header or longer than the
  // largest jumbo frame are dropped.
  void transmit(int fromPort, const uint8_t* frame, uint32_t length);
  void setCapture(PcapWriter* writer) { capture_ = writer; }
  int forwarded() const { return forwarded_; }
  // A lossy, reordering link for unicast frames: each is dropped with
  // lossPercent, or held back behind the next frame with reorderPercent,
  // drawn from a generator seeded with seed (0 0: a clean link again). The
  // capture still shows every frame as it was sent.
  void setImpairment(int lossPercent, int reorderPercent, uint32_t seed);
  int dropped() const { return dropped_; }
  int reordered() const { return reordered_; }

 private:
  std::mutex lock_;
  // Held shared while frames are handed to ports, exclusively by detach, so a
  // detached port is never called again once detach returns.
  std::shared_mutex delivering_;
  std::vector<SwitchPort*> ports_;
  std::map<uint64_t, int> learned_;
  PcapWriter* capture_ = nullptr;
  int forwarded_ = 0;
  int lossPercent_ = 0;
  int reorderPercent_ = 0;
  uint32_t random_ = 1;
  int dropped_ = 0;
  int reordered_ = 0;
  // The frame held back for reordering and its port.
  std::vector<uint8_t> held_;
  SwitchPort* heldFor_ = nullptr;
};

}  // namespace net
