/*
 * Turns the stream's running total into a count per buffer: bufferDone books the growth since the
 * highest total so far, and take waits for the booking with its block and removes it.
 */
#include "talpa/missing_packet_book.h"

#include <algorithm>

namespace talpa {

void MissingPacketBook::restart(uint64_t streamMissing) {
  std::lock_guard<std::mutex> hold(lock_);
  counted_ = streamMissing;
  missingOf_.clear();
}

void MissingPacketBook::bufferDone(const void* buffer, uint64_t blockId, uint64_t streamMissing) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // With 12 counted, a total of 15 books 3; a total below 12 books 0 instead of wrapping around.
    const uint32_t count = uint32_t(streamMissing - std::min(streamMissing, counted_));
    counted_ = std::max(counted_, streamMissing);
    missingOf_[buffer] = {blockId, count};
  }
  booked_.notify_all();
}

uint32_t MissingPacketBook::take(const void* buffer, uint64_t blockId, std::chrono::microseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  auto it = missingOf_.end();
  const bool booked = booked_.wait_for(hold, limit, [&] {
    it = missingOf_.find(buffer);
    return it != missingOf_.end() && it->second.first == blockId;
  });
  if (!booked) return 0;
  const uint32_t count = it->second.second;
  missingOf_.erase(it);
  return count;
}

}  // namespace talpa
