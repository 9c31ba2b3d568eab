#include "talpa/missing_packet_book.h"

#include <algorithm>

namespace talpa {

void MissingPacketBook::restart(uint64_t streamMissing) {
  std::lock_guard<std::mutex> hold(lock_);
  counted_ = streamMissing;
  missingOf_.clear();
  givenUp_.clear();
}

void MissingPacketBook::bufferDone(const void* buffer, uint64_t streamMissing) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    const uint32_t count = uint32_t(streamMissing - std::min(streamMissing, counted_));
    counted_ = std::max(counted_, streamMissing);
    if (givenUp_.erase(buffer) != 0) return;
    missingOf_[buffer] = count;
  }
  booked_.notify_all();
}

uint32_t MissingPacketBook::take(const void* buffer, std::chrono::microseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  auto it = missingOf_.end();
  booked_.wait_for(hold, limit, [&] { return (it = missingOf_.find(buffer)) != missingOf_.end(); });
  if (it == missingOf_.end()) {
    givenUp_.insert(buffer);
    return 0;
  }
  const uint32_t count = it->second;
  missingOf_.erase(it);
  return count;
}

}  // namespace talpa
