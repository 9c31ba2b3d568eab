// A station at the far end of a wire that keeps every frame reaching it
// (models send from their own threads, so it locks).
#pragma once

#include "net/switch.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace net {

struct RecordingStation : SwitchPort {
  void deliver(const uint8_t* f, uint32_t n) override {
    std::lock_guard<std::mutex> guard(lock);
    frames.emplace_back(f, f + n);
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return frames.size();
  }
  std::mutex lock;
  std::vector<std::vector<uint8_t>> frames;
};

}  // namespace net
